/*
 * Assembles the General settings page and its About rows from switches, menus and labels. Simple
 * preferences are tied to DriveSettings fields through the view's bindings, so their controls need
 * no further code here. The login switch and the server row instead read the AppModel through a
 * small refresh lambda, run once while building and again on each AppModel::changed. The page is
 * built once and afterwards only updated in place.
 */
#include "Settings/Panes/GeneralPane.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Drive/VolumeController.h"
#include "Kit/Label.h"
#include "Kit/PaneKit.h"
#include "Kit/PopUpMenu.h"
#include "Kit/Switch.h"
#include "Model/AppModel.h"
#include "Session/SessionStore.h"
#include "Settings/Panes/StreamingVolumeRow.h"
#include "Settings/SettingsBindings.h"
#include "Settings/SettingsView.h"

namespace hc::app {

namespace {

// A switch without a visible label (the row's title is its label).
Switch* quietSwitch(const QString& name) {
    // The text is set although the row already shows the title, because Qt falls back on a
    // button's text for its accessible name.
    auto* toggle = new Switch;
    toggle->setText(name);
    return toggle;
}

// The server row's symbol: a check when online, else the crossed-out wave.
void showOnline(PaneKit::Symbol& symbol, bool online) {
    // Sets the colour only; the caller picks the icon. The secondary colour is worked out from the
    // symbol's palette at the time of the call, so it is as current as the last refresh.
    if (online)
        symbol.setColor(Brand::accentText);
    else
        symbol.setColor(Brand::secondary(symbol.palette()));
}

}  // namespace

std::vector<std::pair<QString, double>> freeSpaceChoices() {
    std::vector<std::pair<QString, double>> out;
    // The label drops any fraction while the stored value keeps it: 10.0 gives "10 GB", but an
    // added 12.5 would read "12 GB" and still store 12.5. Keep the entries whole.
    for (double gb : {10.0, 15.0, 25.0, 50.0, 100.0}) {
        out.emplace_back(QString::number(static_cast<int>(gb)) + QStringLiteral(" GB"), gb);
    }
    return out;
}

std::vector<std::pair<QString, int64_t>> unopenedChoices() {
    std::vector<std::pair<QString, int64_t>> out;
    // Only 1 takes the singular, so the list reads "1 month", "3 months", "6 months", "12 months".
    // The number beside each label is the count of months itself.
    for (int64_t months : {1, 3, 6, 12}) {
        out.emplace_back(months == 1 ? QStringLiteral("1 month")
                                     : QString::number(months) + QStringLiteral(" months"),
                         months);
    }
    return out;
}

// Needs just the volume controller, not the settings view, so it can be built apart from the rest
// of the pane. The version is read once, here, and must have been set on the application by then.
QWidget* makeStreamingAbout(VolumeController& volume) {
    auto* about = new QWidget;
    auto* layout = new QVBoxLayout(about);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* version = new Label(QCoreApplication::applicationVersion(), 12, QFont::Normal,
                              Label::Tone::secondary);
    version->setObjectName(QStringLiteral("version"));
    layout->addWidget(SettingsView::row(
        QStringLiteral("Halcyra Streaming"),
        QStringLiteral("Mounts your drive as a disk (FUSE) and reads only the parts of a file an "
                       "app asks for, so big videos play right away and never fill your "
                       "computer."),
        true, version));
    layout->addWidget(new StreamingVolumeRow(volume));
    return about;
}

QWidget* makeGeneralPane(SettingsView& view) {
    AppModel& model = view.model();
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Opening at login goes through the model, which also writes or removes
    // the autostart entry.
    auto* login = quietSwitch(QStringLiteral("Open Halcyra when you log in"));
    auto showLogin = [login, &model] {
        // setChecked() emits toggled but not clicked, so the handler below would not run from this
        // refresh in any case. The blocker keeps toggled quiet too, so that showing the stored
        // value never looks like a user's change.
        const QSignalBlocker quiet(login);
        login->setChecked(model.settings().openAtLogin);
    };
    showLogin();
    // Listens to clicked, which comes from the user, and not to toggled, which also follows from
    // code. Using the switch as context object ends both connections with it; the model is
    // captured by reference and must outlive the switch.
    QObject::connect(login, &QAbstractButton::clicked, login,
                     [&model](bool on) { model.setOpenAtLogin(on); });
    QObject::connect(&model, &AppModel::changed, login, showLogin);

    // The shortcut is spelled out as plain text here and again in the row's detail below. Nothing
    // in this pane reads the real key binding, so all the places have to change together.
    auto* hotKey =
        new Label(QStringLiteral("Ctrl+Alt+E"), 12, QFont::Normal, Label::Tone::secondary);
    // The system's monospaced face at the label's size.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont base = BrandFont::system(12);
    // A QFont holds its size in pixels or in points, and the unused one reads as -1. Copying
    // whichever is set keeps the sizes equal: a font set to 12 pixels takes the first branch, one
    // set in points reports -1 pixels and takes the second.
    if (base.pixelSize() > 0)
        mono.setPixelSize(base.pixelSize());
    else
        mono.setPointSizeF(base.pointSizeF());
    hotKey->setFont(mono);

    auto* notify = quietSwitch(QStringLiteral("Notify me when a big upload finishes"));
    bindSwitch(*notify, view.binding(&DriveSettings::notifyOnUploadDone));
    // The third argument to row() is true for the first row of each group in this pane and false
    // for the rows after it. Keep that in step when adding or reordering rows.
    layout->addWidget(SettingsView::group(
        std::nullopt, {SettingsView::row(QStringLiteral("Open Halcyra when you log in"),
                                         std::nullopt, true, login),
                       SettingsView::row(QStringLiteral("Show the panel from anywhere"),
                                         QStringLiteral("Press Ctrl+Alt+E."), false, hotKey),
                       SettingsView::row(QStringLiteral("Notify me when a big upload finishes"),
                                         QStringLiteral("Files over 200 MB."), false, notify)}));

    auto* suggest = quietSwitch(QStringLiteral("Suggest files to move"));
    bindSwitch(*suggest, view.binding(&DriveSettings::nudgeWhenMacIsFull));
    // The widths are fixed, so the longest choices, "100 GB" here and "12 months" in the next
    // menu, have to fit.
    auto* threshold = new PopUpMenu;
    threshold->setFixedWidth(100);
    bindMenu(*threshold, view.binding(&DriveSettings::nudgeThresholdGB), freeSpaceChoices());
    auto* age = new PopUpMenu;
    age->setFixedWidth(110);
    bindMenu(*age, view.binding(&DriveSettings::freeUpMinMonths), unopenedChoices());
    auto* review = new QuietButton(QStringLiteral("Review…"));
    // Only announces the request through the model's events; the pane does not know what opens in
    // answer. The lambda touches nothing but the model, which is why the model can be its context.
    QObject::connect(review, &QAbstractButton::clicked, &model,
                     [&model] { emit model.events().hcShowFreeUp(); });
    layout->addWidget(SettingsView::group(
        QStringLiteral("When your computer gets full"),
        {SettingsView::row(QStringLiteral("Suggest files to move"),
                           QStringLiteral("Halcyra looks for big files you haven't opened in a "
                                          "while."),
                           true, suggest),
         SettingsView::row(QStringLiteral("When free space drops below"), std::nullopt, false,
                           threshold),
         SettingsView::row(QStringLiteral("Unopened for at least"), std::nullopt, false, age),
         SettingsView::row(QStringLiteral("Free Up Space now"),
                           QStringLiteral("See what could move today."), false, review)}));

    // The server: the session's address as stored, else the default one.
    auto* online = new PaneKit::Symbol(QStringLiteral("checkmark.circle.fill"), 14);
    // The empty detail is a placeholder that showServer() fills before the pane is returned.
    auto* server = SettingsView::row(QStringLiteral("Connected to"), QString(), true, online);
    auto showServer = [server, online, &model] {
        // Signing in or out can change the address, so it is looked up on each refresh. Without a
        // session the default server is named.
        server->setDetail(QString::fromStdString(model.session() ? model.session()->serverURL
                                                                 : SessionStore::defaultServer()));
        // Icon and colour are set together on every change, so the two cannot disagree about the
        // online state.
        online->setName(model.online() ? QStringLiteral("checkmark.circle.fill")
                                       : QStringLiteral("wifi.slash"));
        showOnline(*online, model.online());
    };
    showServer();
    QObject::connect(&model, &AppModel::changed, server, showServer);
    layout->addWidget(SettingsView::group(QStringLiteral("Server"), {server}));

    // makeStreamingAbout() returns one widget holding two rows, so the group receives it as a
    // single entry.
    layout->addWidget(
        SettingsView::group(QStringLiteral("About"), {makeStreamingAbout(model.volume())}));
    // The pane has no parent yet; whoever calls this takes ownership.
    return pane;
}

}  // namespace hc::app
