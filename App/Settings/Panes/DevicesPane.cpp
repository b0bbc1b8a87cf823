/*
 * Shows the account's devices as a list that follows the model. On AppModel::changed the model's
 * list is compared with a copy of the one last drawn, and the rows are replaced only if they
 * differ. A row's Sign Out button passes the device's id to the model and doesn't touch the row;
 * the row goes when a new list arrives without it. Errors go to the view's message line.
 */
#include "Settings/Panes/DevicesPane.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/PaneKit.h"
#include "Model/AppModel.h"
#include "Model/TimeText.h"
#include "Settings/Panes/PaneActions.h"
#include "Settings/SettingsLayout.h"
#include "Settings/SettingsView.h"

namespace hc::app {

namespace {

// One device: symbol, name and last activity, and Sign Out for the others.
// Every row after the first draws a hairline over its top edge.
QWidget* deviceRow(SettingsView& view, const Device& device, bool first) {
    auto* row = new PaneKit::ListRow(first, 10, QMargins(12, 8, 12, 8));
    row->setObjectName(QString::fromStdString(device.id));
    auto* symbolFrame = new QWidget;
    // A fixed width for the symbol's column lets the names start at the same place whatever the
    // symbol's own width.
    symbolFrame->setFixedWidth(26);
    auto* symbolLayout = new QHBoxLayout(symbolFrame);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    symbolLayout->addWidget(new PaneKit::Symbol(deviceSymbol(device.platform), 16), 0,
                            Qt::AlignCenter);
    row->line()->addWidget(symbolFrame);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto* name = new Label(deviceTitle(device), 13);
    name->setWrapping(true);
    lines->addWidget(name);
    lines->addWidget(
        new Label(lastActiveText(device, view.model().now(), view.model().timeOptions()), 11.5,
                  QFont::Normal, Label::Tone::secondary));
    row->line()->addLayout(lines, 1);
    // This computer gets no button here; it is signed out through makeAccountPane, which asks
    // first.
    if (!device.current) {
        auto* signOut = new QuietButton(QStringLiteral("Sign Out"));
        AppModel& model = view.model();
        auto report = PaneActions::toMessageLine(view);
        // The device is captured by value because the parameter refers into the model's list,
        // which may have been replaced by the time of the click or the answer. The view is the
        // context, and the button's own end also ends the connection.
        QObject::connect(signOut, &QAbstractButton::clicked, &view, [&model, device, report] {
            model.signOutDevice(device.id, [device, report](auto error) {
                // A refusal or a network failure is told; the refetched
                // list keeps the device.
                if (error) {
                    // The name is part of the text since the message line stands apart from the
                    // rows, as in "Couldn't sign out Office: " followed by the error.
                    report(QStringLiteral("Couldn't sign out ") +
                           QString::fromStdString(device.name) + QStringLiteral(": ") +
                           QString::fromStdString(*error));
                }
            });
        });
        row->line()->addWidget(signOut, 0, Qt::AlignVCenter);
    }
    return row;
}

}  // namespace

QString deviceSymbol(const std::string& platform) {
    // Compared in lower case, so "macOS" and "MAC" both give the laptop. Whatever lacks "mac", an
    // empty platform included, gives the desktop.
    return QString::fromStdString(platform).toLower().contains(QStringLiteral("mac"))
               ? QStringLiteral("laptopcomputer")
               : QStringLiteral("desktopcomputer");
}

// For the current device "host" becomes "host (this computer)" and "host (development)" becomes
// "host (development, this computer)", with the closing bracket cut off and set again at the end.
// A name that ends in a bracket but has no " (" gets a bracket of its own.
QString deviceTitle(const Device& device) {
    const QString name = QString::fromStdString(device.name);
    if (!device.current) return name;
    // A name that ends in a note of its own, as "host (development)", takes
    // this one inside the same brackets.
    if (name.endsWith(')') && name.contains(QStringLiteral(" (")))
        return name.chopped(1) + QStringLiteral(", this computer)");
    return name + QStringLiteral(" (this computer)");
}

// The present time is passed in rather than read here, so the caller decides which clock the text
// is measured against.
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
    // Starts without rows; rebuild below fills its layout.
    auto* group = SettingsView::group(std::nullopt);
    layout->addWidget(group);
    layout->addWidget(
        new Label(QStringLiteral("A new computer needs your recovery key once to open your files."),
                  12, QFont::Normal, Label::Tone::secondary));
    layout->addStretch(1);

    // The rows follow the model's list; rebuilt only when it changes.
    auto shown = std::make_shared<std::optional<std::vector<Device>>>();
    // The remembered list starts as no value, which differs even from an empty list, so the first
    // call always draws. It is shared because the connection keeps its own copy of this lambda.
    auto rebuild = [&view, &model, group, shown] {
        // The signal also comes for changes that have nothing to do with devices. Without this
        // test each of them would replace the rows, and a button could vanish under the pointer or
        // lose the keyboard focus.
        if (*shown == model.devices()) return;
        *shown = model.devices();
        QVBoxLayout* box = group->boxLayout();
        // The old rows, or the loading text, must go first, or the new ones would be added beneath
        // them.
        clearLayout(box);
        // An empty list is taken as not loaded yet.
        if (model.devices().empty()) {
            box->addWidget(PaneKit::emptyListText(QStringLiteral("Loading…")));
            return;
        }
        // Set anew for each rebuild, so that whichever device now leads the list is the one
        // without a hairline.
        bool first = true;
        for (const Device& device : model.devices()) {
            box->addWidget(deviceRow(view, device, first));
            first = false;
        }
    };
    // Draws what the model holds already; the connection below covers only later changes.
    rebuild();
    // The group is the context, so no rebuild runs on its layout after it is destroyed.
    QObject::connect(&model, &AppModel::changed, group, rebuild);
    return pane;
}

}  // namespace hc::app
