#include "Settings/Panes/DevicesPane.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "AppStreaming/Views/StreamingViewParts.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Model/AppModel.h"
#include "Model/TimeText.h"
#include "Motion/AppClock.h"
#include "Settings/Controls/TextLabel.h"
#include "Settings/SettingsLayout.h"
#include "Settings/SettingsView.h"

namespace hc::app {

namespace {

// One device: symbol, name and last activity, and Sign Out for the others.
// Every row after the first draws a hairline over its top edge.
class DeviceRow : public QWidget {
  public:
    DeviceRow(SettingsView& view, const Device& device, bool first) : first_(first) {
        setObjectName(QString::fromStdString(device.id));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(10);
        auto* symbolFrame = new QWidget;
        symbolFrame->setFixedWidth(26);
        auto* symbolLayout = new QHBoxLayout(symbolFrame);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(new SymbolView(deviceSymbol(device.platform), 16), 0,
                                Qt::AlignCenter);
        layout->addWidget(symbolFrame);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        auto* name = new TextLabel(deviceTitle(device), 13);
        name->setWrapping(true);
        lines->addWidget(name);
        lines->addWidget(
            new TextLabel(lastActiveText(device, AppClock::nowMs(), view.model().timeOptions()),
                          11.5, QFont::Normal, TextLabel::Tone::secondary));
        layout->addLayout(lines, 1);
        if (!device.current) {
            auto* signOut = new QuietButton(QStringLiteral("Sign Out"));
            AppModel& model = view.model();
            QObject::connect(signOut, &QAbstractButton::clicked, &view, [&view, &model, device] {
                model.signOutDevice(device.id, [&view, device](auto error) {
                    // A refusal or a network failure is told;
                    // the refetched list keeps the device.
                    if (error) {
                        view.setMessage(QStringLiteral("Couldn't sign out ") +
                                        QString::fromStdString(device.name) + QStringLiteral(": ") +
                                        QString::fromStdString(*error));
                    }
                });
            });
            layout->addWidget(signOut, 0, Qt::AlignVCenter);
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (first_) return;
        QPainter painter(this);
        painter.fillRect(QRectF(12, 0, width() - 24, 1), Brand::hairline.in(palette()));
    }

  private:
    bool first_;
};

}  // namespace

QString deviceSymbol(const std::string& platform) {
    return QString::fromStdString(platform).toLower().contains(QStringLiteral("mac"))
               ? QStringLiteral("laptopcomputer")
               : QStringLiteral("desktopcomputer");
}

QString deviceTitle(const Device& device) {
    return QString::fromStdString(device.name) +
           (device.current ? QStringLiteral(" (this computer)") : QString());
}

QString lastActiveText(const Device& device, int64_t nowMs, const TimeTextOptions& options) {
    return QStringLiteral("Last active ") +
           QString::fromStdString(relativeTimeText(device.lastSeenAt, nowMs, options));
}

QWidget* makeDevicesPane(SettingsView& view) {
    AppModel& model = view.model();
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* group = SettingsView::group(std::nullopt);
    layout->addWidget(group);
    layout->addWidget(new TextLabel(
        QStringLiteral("A new computer needs your recovery key once to open your files."), 12,
        QFont::Normal, TextLabel::Tone::secondary));
    layout->addStretch(1);

    // The rows follow the model's list; rebuilt only when it changes.
    auto shown = std::make_shared<std::optional<std::vector<Device>>>();
    auto rebuild = [&view, &model, group, shown] {
        if (*shown == model.devices()) return;
        *shown = model.devices();
        QVBoxLayout* box = group->boxLayout();
        while (QLayoutItem* item = box->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (model.devices().empty()) {
            auto* loading = new TextLabel(QStringLiteral("Loading…"), 12.5, QFont::Normal,
                                          TextLabel::Tone::secondary);
            loading->setContentsMargins(12, 12, 12, 12);
            box->addWidget(loading);
            return;
        }
        bool first = true;
        for (const Device& device : model.devices()) {
            box->addWidget(new DeviceRow(view, device, first));
            first = false;
        }
    };
    rebuild();
    QObject::connect(&model, &AppModel::changed, group, rebuild);
    return pane;
}

}  // namespace hc::app
