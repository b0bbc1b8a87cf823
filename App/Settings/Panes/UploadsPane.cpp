/*
 * Builds the pane as a tree of widgets wired to the model; there is no pane class, and what must
 * be remembered lives in the connected lambdas. Bindings carry the stored settings to and from the
 * controls. Two lambdas, showSpeed and showNow, cover what the bindings do not: the detail text,
 * whether the limit row is visible, and the Resume or Pause control. Each runs once while the pane
 * is built and again on AppModel::changed.
 */
#include "Settings/Panes/UploadsPane.h"

#include <QEvent>
#include <QMenu>
#include <QVBoxLayout>

#include "Brand/Buttons.h"
#include "Kit/PopUpMenu.h"
#include "Kit/SegmentedControl.h"
#include "Kit/Switch.h"
#include "Model/AppModel.h"
#include "Settings/SettingsBindings.h"
#include "Settings/SettingsLayout.h"
#include "Settings/SettingsView.h"

namespace hc::app {

namespace {

using Speed = DriveSettings::UploadSpeed;

QString speedDetail(Speed speed) {
    return speed == Speed::gentle
               ? QStringLiteral("Leaves room for video calls and everyone else on your Wi-Fi.")
               : QStringLiteral("Uses as much of your connection as it can.");
}

// Callers pass the same words as the title of the switch's row, so the two strings have to be
// changed together.
Switch* quietSwitch(const QString& name) {
    auto* toggle = new Switch;
    toggle->setText(name);
    return toggle;
}

// Runs `action` each time `widget` comes on screen.
class ShowWatcher : public QObject {
  public:
    // The watcher is a child of the widget it watches, so it is deleted with it and the creator
    // need not keep a pointer.
    ShowWatcher(QWidget* widget, std::function<void()> action)
        : QObject(widget), action_(std::move(action)) {
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) action_();
        // False lets the event go on to the widget, which is then shown as usual.
        return false;
    }

  private:
    std::function<void()> action_;
};

}  // namespace

std::vector<std::pair<QString, double>> gentleLimitChoices() {
    std::vector<std::pair<QString, double>> out;
    for (double mbps : {10.0, 20.0, 40.0, 80.0, 150.0}) {
        // The title drops any fraction while the value keeps it: 10.0 reads "10 Mbps", but a
        // choice of 2.5 would read "2 Mbps". The values are doubles because bindMenu() takes the
        // choices in the same type as the bound field.
        out.emplace_back(QString::number(static_cast<int>(mbps)) + QStringLiteral(" Mbps"), mbps);
    }
    return out;
}

QWidget* makeUploadsPane(SettingsView& view) {
    AppModel& model = view.model();
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // ---- speed and automatic pauses ----
    auto* speed =
        new SegmentedControl({QStringLiteral("Gentle"), QStringLiteral("As fast as possible")});
    speed->setFixedWidth(260);
    // Segment i stands for the i-th entry of allUploadSpeeds, so the two titles above must follow
    // that array's order; otherwise a click would store the other speed.
    bindSegments(*speed, view.binding(&DriveSettings::uploadSpeed),
                 std::vector<Speed>(DriveSettings::allUploadSpeeds.begin(),
                                    DriveSettings::allUploadSpeeds.end()));
    // The empty detail is a placeholder; showSpeed() fills it before the pane is returned.
    auto* speedRow = SettingsView::row(QStringLiteral("Upload speed"), QString(), true, speed);
    auto* limit = new PopUpMenu;
    limit->setFixedWidth(110);
    bindMenu(*limit, view.binding(&DriveSettings::gentleMbps), gentleLimitChoices());
    auto* limitRow =
        SettingsView::row(QStringLiteral("Gentle speed limit"), std::nullopt, false, limit);
    auto* lowData = quietSwitch(QStringLiteral("Pause when Low Data Mode is on"));
    bindSwitch(*lowData, view.binding(&DriveSettings::pauseOnLowDataMode));
    auto* battery = quietSwitch(QStringLiteral("Pause on battery power"));
    bindSwitch(*battery, view.binding(&DriveSettings::pauseOnBattery));
    auto* speeds = SettingsView::group(
        std::nullopt,
        {speedRow, limitRow,
         SettingsView::row(QStringLiteral("Pause when Low Data Mode is on"),
                           QStringLiteral("Useful on a phone hotspot."), false, lowData),
         SettingsView::row(QStringLiteral("Pause on battery power"), std::nullopt, false,
                           battery)});
    layout->addWidget(speeds);
    // The gentle limit has a meaning only at the gentle speed, so its row is hidden at the other
    // one.
    auto showSpeed = [&model, speedRow, limitRow, speeds] {
        const Speed now = model.settings().uploadSpeed;
        speedRow->setDetail(speedDetail(now));
        limitRow->setVisible(now == Speed::gentle);
        // Must follow setVisible(), because the numbering skips rows by their hidden flag.
        renumberRows(*speeds);
    };
    showSpeed();
    // The group is the receiver, so the connection ends when the group goes and the captured row
    // pointers are not used after that.
    QObject::connect(&model, &AppModel::changed, speeds, showSpeed);

    // ---- right now ----
    auto* now = SettingsView::row(QString(), std::nullopt, true);
    auto* clear = new QuietButton(QStringLiteral("Clear"));
    // Without a mirror the click does nothing.
    QObject::connect(clear, &QAbstractButton::clicked, &model, [&model] {
        // Deletes the done and failed rows and tells every process.
        if (model.mirror()) model.mirror()->clearFinishedTransfers();
    });
    layout->addWidget(SettingsView::group(
        QStringLiteral("Right now"),
        {now, SettingsView::row(QStringLiteral("Finished uploads"),
                                QStringLiteral("Clears the list in the menu bar panel."), false,
                                clear)}));
    // The trailing control changes between Resume and the Pause menu only
    // when the paused state does, so a menu that is open stays open.
    auto paused = std::make_shared<std::optional<bool>>();
    // The connection below stores its own copy of this lambda, so the last state sits behind a
    // shared pointer that both copies see. It starts empty, which equals neither true nor false,
    // so the first call gets past the early return and builds a control.
    auto showNow = [&model, now, paused] {
        const bool isPaused = model.settings().isPaused(model.now());
        // Set before the early return, since the status line can change while the pause itself
        // goes on.
        now->setTitle(isPaused ? QString::fromStdString(model.statusLine())
                               : QStringLiteral("Uploads are running"));
        if (*paused == isPaused) return;
        *paused = isPaused;
        if (isPaused) {
            auto* resume = new PrimaryButton(QStringLiteral("Resume"));
            QObject::connect(resume, &QAbstractButton::clicked, &model,
                             [&model] { model.resume(); });
            now->setTrailing(resume);
        } else {
            auto* pause = new QuietButton(QStringLiteral("Pause"));
            // As a child of the button, the menu is deleted along with it when setTrailing()
            // replaces the button.
            auto* menu = new QMenu(pause);
            // The length is in seconds, 60 × 60 = 3600 for one hour. The entry after it passes no
            // length at all.
            menu->addAction(QStringLiteral("For 1 Hour"), &model, [&model] { model.pause(3600); });
            menu->addAction(QStringLiteral("Until Tomorrow"), &model,
                            [&model] { model.pause(std::nullopt); });
            QObject::connect(pause, &QAbstractButton::clicked, pause, [pause, menu] {
                // Opens with its top left corner at the button's bottom left one; popup() returns
                // at once instead of waiting for a choice.
                menu->popup(pause->mapToGlobal(QPoint(0, pause->height())));
            });
            // Lets code that holds only the button reach its menu, stored as a plain QObject
            // pointer.
            pause->setProperty("menu", QVariant::fromValue(static_cast<QObject*>(menu)));
            now->setTrailing(pause);
        }
    };
    showNow();
    QObject::connect(&model, &AppModel::changed, now, showNow);

    // Each time the pane comes on screen the automatic pause is brought in
    // line with the switches and the network and power state.
    new ShowWatcher(pane, [&model] { model.applyAutoPause(true); });
    return pane;
}

}  // namespace hc::app
