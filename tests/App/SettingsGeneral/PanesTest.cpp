// The General, Uploads, Account and Devices panes over a real model signed in
// to the development service: what they show, what their controls write to
// "settings.json", and what their buttons do on the service.

#include <gtest/gtest.h>

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

#include <fstream>

#include <nlohmann/json.hpp>

#include "App/Support/Harness.h"
#include "Brand/Buttons.h"
#include "Kit/PaneKit.h"
#include "Kit/PopUpMenu.h"
#include "Kit/SegmentedControl.h"
#include "Kit/Switch.h"
#include "Model/ModelFixture.h"
#include "Model/TimeText.h"
#include "Settings/Panes/AccountPane.h"
#include "Settings/Panes/DevicesPane.h"
#include "Settings/Panes/GeneralPane.h"
#include "Settings/Panes/StreamingVolumeRow.h"
#include "Settings/SettingsLayout.h"
#include "Settings/SettingsView.h"
#include "Support/ByteFormat.h"

namespace {

using namespace modeltest;
namespace fs = std::filesystem;
using hctest::app::findByText;

// Each call opens the file again, so a check made right after a click sees what is on disk at that
// moment. A missing file comes back as JSON null. Looking up a key in that null gives another
// null, so a comparison with an expected value fails in the normal way instead of throwing.
nlohmann::json settingsFile(const fs::path& data) {
    std::ifstream in(data / "settings.json");
    if (!in) return nullptr;
    // The last argument turns parse exceptions off: malformed text gives a discarded value instead
    // of ending the test here.
    return nlohmann::json::parse(in, nullptr, false);
}

// The row whose title is `title`, anywhere in `root`.
SettingsRow* rowTitled(QWidget& root, const QString& title) {
    // Rows that exist but aren't on show are passed over, so a null result also proves that a row
    // has left the pane. With two rows of the same title the first one in child order wins.
    for (SettingsRow* row : root.findChildren<SettingsRow*>()) {
        if (row->title() == title && hctest::app::onShow(root, *row)) return row;
    }
    return nullptr;
}

// Null has two meanings: no row of that title is on show, or its control is of another type than
// T. Tests use the first to check that a row has gone, and asking for the exact type also checks
// which kind of control the row has.
template <class T>
T* trailing(QWidget& root, const QString& title) {
    SettingsRow* row = rowTitled(root, title);
    return row ? qobject_cast<T*>(row->trailing()) : nullptr;
}

// A test first calls build() or ready() to get a model and then show(), which dereferences that
// model. build() alone leaves the model unstarted and signed out, which is enough for panes that
// only touch settings. ready() is for tests that need an account on the service.
class Panes : public ModelTest {
  protected:
    // Qt needs its application object before the first widget is made, so this comes ahead of the
    // base set-up.
    void SetUp() override {
        hctest::app::application();
        ModelTest::SetUp();
    }
    void TearDown() override {
        // The view was built on *model, so it has to go before the base class takes the model
        // down.
        view.reset();
        ModelTest::TearDown();
    }
    // Replaces the view of an earlier call. The returned reference, and each control looked up
    // through it, holds only until the next show() or view.reset(). The short settle gives work
    // queued by showing the window time to run before the first check.
    SettingsView& show(SettingsPane pane) {
        view = std::make_unique<SettingsView>(*model, pane);
        view->resize(SettingsView::windowSize);
        view->show();
        settle(std::chrono::milliseconds(20));
        return *view;
    }
    // A model started over a signed-in folder, its first sync done.
    AppModel& ready() {
        // The session is stored before the model is built and started, so that the model comes up
        // signed in.
        storeSession(signIn(true));
        build().start();
        // ASSERT_TRUE can't be used in a function that returns a value. A sync that never ends is
        // therefore recorded as a failure here and the test goes on.
        EXPECT_TRUE(waitFor([&] { return model->firstSyncDone(); }));
        return *model;
    }
    std::unique_ptr<SettingsView> view;
};

// ---- General ----

TEST_F(Panes, GeneralDefaultsAndBindings) {
    // The model is built but not started: these controls act on local settings and need no
    // session.
    build();
    SettingsView& v = show(SettingsPane::general);
    auto* notify = trailing<Switch>(v, "Notify me when a big upload finishes");
    auto* suggest = trailing<Switch>(v, "Suggest files to move");
    auto* login = trailing<Switch>(v, "Open Halcyra when you log in");
    auto* threshold = trailing<PopUpMenu>(v, "When free space drops below");
    auto* age = trailing<PopUpMenu>(v, "Unopened for at least");
    // The lookups give null for a missing row or a wrong control type, so the test stops here
    // before dereferencing one.
    ASSERT_TRUE(notify && suggest && login && threshold && age);
    // No settings file: everything at its default.
    EXPECT_TRUE(notify->isChecked());
    EXPECT_TRUE(suggest->isChecked());
    EXPECT_TRUE(login->isChecked());
    EXPECT_EQ(threshold->shownTitle(), "15 GB");
    EXPECT_EQ(age->shownTitle(), "3 months");
    EXPECT_EQ(threshold->width(), 100);
    EXPECT_EQ(age->width(), 110);
    QStringList titles;
    for (int i = 0; i < age->count(); ++i) titles << age->itemText(i);
    EXPECT_EQ(titles, (QStringList{"1 month", "3 months", "6 months", "12 months"}));

    // Each control writes the whole settings file.
    notify->click();
    EXPECT_EQ(settingsFile(data.path())["notifyOnUploadDone"], false);
    // The argument is a position in the menu, not a value: 3 is the fourth item, which stores 50
    // and shows "50 GB".
    threshold->pick(3);
    // The JSON library compares numbers by value, so this holds whether the file has 50 or 50.0.
    EXPECT_EQ(settingsFile(data.path())["nudgeThresholdGB"], 50.0);
    // Item 0 is "1 month" in the list checked above, and it is stored as the bare number 1.
    age->pick(0);
    EXPECT_EQ(settingsFile(data.path())["freeUpMinMonths"], 1);
    // Turning suggestions off leaves both menus enabled and as they were.
    suggest->click();
    // This key belongs to the "Suggest files to move" switch.
    EXPECT_EQ(settingsFile(data.path())["nudgeWhenMacIsFull"], false);
    EXPECT_TRUE(threshold->isEnabled());
    EXPECT_EQ(threshold->shownTitle(), "50 GB");
    // Login goes through the model, which also writes the setting.
    login->click();
    // Both copies are checked, the one on disk and the one the model holds, since a change to just
    // one of them would leave the two apart.
    EXPECT_EQ(settingsFile(data.path())["openAtLogin"], false);
    EXPECT_FALSE(model->settings().openAtLogin);
}

TEST_F(Panes, GeneralMenusShowNoChoiceForAValueNotOffered) {
    // Values written by hand that the menus do not offer.
    DriveSettings stored;
    // The age menu offers 1, 3, 6 and 12 months, so a stored 2 matches no item; 20 GB is likewise
    // missing from the threshold menu.
    stored.nudgeThresholdGB = 20;
    stored.freeUpMinMonths = 2;
    // Saved before build(), so that the model reads these values and not the defaults.
    SettingsStore::save(stored);
    build();
    SettingsView& v = show(SettingsPane::general);
    auto* threshold = trailing<PopUpMenu>(v, "When free space drops below");
    auto* age = trailing<PopUpMenu>(v, "Unopened for at least");
    ASSERT_TRUE(threshold && age);
    EXPECT_EQ(threshold->shownTitle(), "");
    // An empty title alone could also be an item without text; the empty value shows that no item
    // is chosen at all.
    EXPECT_FALSE(threshold->value().has_value());
    EXPECT_EQ(age->shownTitle(), "");
    // Nothing was written back.
    EXPECT_EQ(settingsFile(data.path())["nudgeThresholdGB"], 20);
}

TEST_F(Panes, GeneralServerRowAboutAndReview) {
    build();
    SettingsView& v = show(SettingsPane::general);
    SettingsRow* server = rowTitled(v, "Connected to");
    ASSERT_TRUE(server);
    // Signed out: the configured server.
    EXPECT_EQ(server->detail(), QString::fromStdString(serverURL()));
    // The same symbol object is kept through both changes of the online state below, so these
    // checks also show that the row is updated in place.
    auto* symbol = qobject_cast<PaneKit::Symbol*>(server->trailing());
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->name(), "checkmark.circle.fill");
    model->setOnline(false);
    EXPECT_EQ(symbol->name(), "wifi.slash");
    // Going offline changes only the symbol; the title keeps its wording.
    EXPECT_EQ(server->title(), "Connected to");
    model->setOnline(true);
    EXPECT_EQ(symbol->name(), "checkmark.circle.fill");

    // About: the streaming row and the volume row of the model's controller.
    SettingsRow* about = rowTitled(v, "Halcyra Streaming");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->detail(),
              "Mounts your drive as a disk (FUSE) and reads only the parts of a file an app asks "
              "for, so big videos play right away and never fill your computer.");
    auto rows = v.findChildren<StreamingVolumeRow*>();
    // Checked before rows[0] is read, and it also rules out a second volume row in the pane.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->shown().status, "Not mounted");
    EXPECT_TRUE(findByText(v, "Ctrl+Alt+E"));
    EXPECT_EQ(rowTitled(v, "Show the panel from anywhere")->detail(), "Press Ctrl+Alt+E.");

    // The spy has to be connected before the click, as it records only signals sent after it was
    // made.
    QSignalSpy freeUp(&events, &AppEvents::hcShowFreeUp);
    auto* review = trailing<QuietButton>(v, "Free Up Space now");
    ASSERT_TRUE(review);
    review->click();
    EXPECT_EQ(freeUp.size(), 1);
}

// ---- Uploads ----

TEST_F(Panes, UploadsSpeedAndLimitRows) {
    build();
    SettingsView& v = show(SettingsPane::uploads);
    auto* speed = trailing<SegmentedControl>(v, "Upload speed");
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->titles(), (QStringList{"Gentle", "As fast as possible"}));
    // Segment 0 is "Gentle", the default, and segment 1 is "As fast as possible".
    EXPECT_EQ(speed->currentIndex(), 0);
    EXPECT_EQ(rowTitled(v, "Upload speed")->detail(),
              "Leaves room for video calls and everyone else on your Wi-Fi.");
    auto* limit = trailing<PopUpMenu>(v, "Gentle speed limit");
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->shownTitle(), "40 Mbps");
    EXPECT_TRUE(trailing<Switch>(v, "Pause when Low Data Mode is on")->isChecked());
    EXPECT_FALSE(trailing<Switch>(v, "Pause on battery power")->isChecked());

    // The fifth item, 150 Mbps. It differs from the default of 40, so the checks at the end can
    // tell a kept value from one that was reset.
    limit->pick(4);
    EXPECT_EQ(settingsFile(data.path())["gentleMbps"], 150.0);
    // Fast: the limit row goes, its value stays, and comes back with Gentle.
    emit speed->activated(1);
    EXPECT_EQ(settingsFile(data.path())["uploadSpeed"], "fast");
    // Null here means that the row is no longer on show, whether it was hidden or removed.
    EXPECT_EQ(rowTitled(v, "Gentle speed limit"), nullptr);
    EXPECT_EQ(rowTitled(v, "Upload speed")->detail(), "Uses as much of your connection as it can.");
    emit speed->activated(0);
    ASSERT_TRUE(rowTitled(v, "Gentle speed limit"));
    // The menu is looked up again instead of using `limit`, so the check doesn't depend on whether
    // the pane hid the old row or built a new one.
    EXPECT_EQ(trailing<PopUpMenu>(v, "Gentle speed limit")->shownTitle(), "150 Mbps");
    EXPECT_EQ(settingsFile(data.path())["gentleMbps"], 150.0);
}

TEST_F(Panes, UploadsPauseMenuResumeAndClear) {
    AppModel& m = ready();
    SettingsView& v = show(SettingsPane::uploads);
    // The row's title doubles as the status: it reads "Uploads are running" only while nothing is
    // paused, and rowTitled() relies on that text.
    EXPECT_TRUE(rowTitled(v, "Uploads are running"));
    auto* pause = trailing<QuietButton>(v, "Uploads are running");
    ASSERT_TRUE(pause);
    // The menu is a child of the button, so it can be read and used without opening it on screen.
    auto* menu = pause->findChild<QMenu*>();
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    EXPECT_EQ(items, (QStringList{"For 1 Hour", "Until Tomorrow"}));
    // Triggering the action runs its handler before the call returns, so the pause can be checked
    // on the next line without waiting.
    menu->actions()[0]->trigger();
    EXPECT_TRUE(m.settings().isUserPaused());

    // Paused: the model's status line and Resume.
    SettingsRow* now = rowTitled(v, QString::fromStdString(m.statusLine()));
    ASSERT_TRUE(now);
    // While paused, the row's control is of another class: PrimaryButton in place of the
    // QuietButton that held the menu.
    auto* resume = qobject_cast<PrimaryButton*>(now->trailing());
    ASSERT_TRUE(resume);
    resume->click();
    EXPECT_FALSE(m.settings().isPaused());
    EXPECT_TRUE(rowTitled(v, "Uploads are running"));

    // Clear deletes the finished rows only.
    for (auto [id, state] : {std::pair{"t-done", TransferRecord::State::done},
                             std::pair{"t-failed", TransferRecord::State::failed},
                             std::pair{"t-queued", TransferRecord::State::queued}}) {
        TransferRecord t;
        t.id = id;
        t.name = std::string(id) + ".txt";
        t.total = 10;
        t.state = state;
        // The rows go straight into the mirror, so no real upload has to run, fail or wait for
        // this test.
        m.mirror()->upsertTransfer(t, false);
    }
    trailing<QuietButton>(v, "Finished uploads")->click();
    std::vector<std::string> left;
    for (const TransferRecord& t : m.mirror()->transfers(false, 100)) left.push_back(t.id);
    // A failed upload counts as finished too: of the three rows written above, both "t-done" and
    // "t-failed" go and only the queued one stays.
    EXPECT_EQ(left, std::vector<std::string>{"t-queued"});
}

// ---- Account ----

TEST(AccountTexts, SignOutMessageByUnfinishedUploads) {
    // These functions need neither a model nor a window, so the test runs without the fixture.
    EXPECT_EQ(hc::app::signOutTitle(), "Sign out of Halcyra on this computer?");
    EXPECT_EQ(hc::app::signOutMessage(0),
              "You'll need your recovery key to use your files on this computer again.");
    // Shared by all counts above zero. Only the start changes: "hasn't" for 1 and "haven't" from 2
    // upwards.
    const QString tail =
        " finished. Changes made in Files are kept in a folder on this computer; files you "
        "dropped on the menu bar stay where they were. You'll need your recovery key to sign in "
        "again.";
    EXPECT_EQ(hc::app::signOutMessage(1), "1 upload hasn't" + tail);
    EXPECT_EQ(hc::app::signOutMessage(2), "2 uploads haven't" + tail);
    // Large counts are written without a thousands separator.
    EXPECT_EQ(hc::app::signOutMessage(1200), "1200 uploads haven't" + tail);
    // No account: zero of zero.
    EXPECT_EQ(hc::app::usageText(std::nullopt, std::nullopt),
              QString::fromStdString(hc::ByteFormat::shortText(0)) + " of " +
                  QString::fromStdString(hc::ByteFormat::shortText(0)));
}

TEST_F(Panes, AccountSignsOutForReal) {
    AppModel& m = ready();
    // The end of the first sync doesn't by itself promise that the account has arrived, and
    // m.account() is dereferenced below.
    ASSERT_TRUE(waitFor([&] { return m.account().has_value(); }));
    SettingsView& v = show(SettingsPane::account);
    auto* usage = v.findChild<Label*>("usage");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->text(), usageText(m.account()->usedBytes, m.account()->quotaBytes));

    // Dismissing the confirmation changes nothing.
    trailing<QuietButton>(v, "Sign out of this computer")->click();
    auto* dialog = v.findChild<QMessageBox*>("signOutConfirmation");
    ASSERT_TRUE(dialog);
    // The number in the message has to agree with the model's own list of transfers.
    EXPECT_EQ(dialog->informativeText(), signOutMessage(m.transfers().size()));
    dialog->reject();
    settle(std::chrono::milliseconds(20));
    EXPECT_FALSE(v.confirmSignOut());
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);

    // Signing out tells the service: the old token stops working.
    const std::string token = m.session()->token;
    trailing<QuietButton>(v, "Sign out of this computer")->click();
    // Looked up anew, as the dialog dismissed above may already have been deleted.
    dialog = v.findChild<QMessageBox*>("signOutConfirmation");
    ASSERT_TRUE(dialog);
    QPushButton* confirm = nullptr;
    // The button is found by its text; if the text is not there, `confirm` stays null and the test
    // stops before the click.
    for (QAbstractButton* b : dialog->buttons()) {
        if (b->text() == "Sign Out") confirm = qobject_cast<QPushButton*>(b);
    }
    ASSERT_TRUE(confirm);
    confirm->click();
    ASSERT_TRUE(waitFor([&] { return m.phase() == AppModel::Phase::signedOut; }));
    // The session has to be gone from storage as well as from the running model, or the next start
    // would find it.
    EXPECT_FALSE(SessionStore::load().has_value());
    // A fresh client with the old token asks the service directly, so the result doesn't depend on
    // what the model believes.
    EXPECT_THROW(APIClient::make(serverURL(), token)->devices(), std::exception);
    // The label found before signing out is still the one in use, and it now shows zero of zero.
    EXPECT_EQ(usage->text(), usageText(std::nullopt, std::nullopt));

    // Signed out, the pane offers the way back in, not a second sign-out.
    // (trailing() finds only rows on show.)
    EXPECT_EQ(trailing<QuietButton>(v, "Sign out of this computer"), nullptr);
    auto* in = trailing<QuietButton>(v, "Not signed in on this computer");
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->isVisibleTo(&v));
    EXPECT_EQ(in->text(), "Sign In…");
    QSignalSpy onboarding(&events, &AppEvents::hcShowOnboarding);
    in->click();
    EXPECT_EQ(onboarding.size(), 1);
}

// ---- Devices ----

TEST(DeviceTexts, SymbolTitleAndRelativeTimes) {
    // Upper and lower case make no difference, while an empty text gets the desktop symbol like
    // any other platform.
    for (const char* mac : {"macOS", "MACOS", "MacBook"}) {
        EXPECT_EQ(hc::app::deviceSymbol(mac), "laptopcomputer") << mac;
    }
    for (const char* other : {"iPadOS", "Windows", "", "Linux"}) {
        EXPECT_EQ(hc::app::deviceSymbol(other), "desktopcomputer") << other;
    }
    struct TitleCase {
        const char* name;
        bool current;
        const char* title;
    };
    // A name that already ends in a bracketed part takes the mark inside it, so "Mac (2)" becomes
    // "Mac (2, this computer)". The closing bracket alone isn't enough: "smiley :)" has no opening
    // one and gets brackets of its own.
    const TitleCase titles[] = {
        {"Ada's laptop", false, "Ada's laptop"},
        {"Ada's laptop", true, "Ada's laptop (this computer)"},
        {"box (development)", false, "box (development)"},
        {"box (development)", true, "box (development, this computer)"},
        {"Mac (2)", true, "Mac (2, this computer)"},
        {"smiley :)", true, "smiley :) (this computer)"},
    };
    for (const TitleCase& t : titles) {
        SCOPED_TRACE(t.name);
        Device d;
        d.name = t.name;
        d.current = t.current;
        EXPECT_EQ(hc::app::deviceTitle(d), t.title);
    }

    // 2026-12-16 12:00 UTC.
    const int64_t now = 1797422400000;
    const int64_t second = 1000, minute = 60 * second, hour = 60 * minute, day = 24 * hour;
    // Language and time zone are fixed so that the wording doesn't depend on the machine running
    // the test.
    const hc::app::TimeTextOptions en{"en_US", "UTC"};
    // Larger units count in whole steps: 15 days are two full weeks and give "2 weeks ago". A
    // single day, week, month or year is worded, as in "yesterday", while a single minute keeps
    // its number. Moments after `now` are worded as future.
    struct Case {
        int64_t moment;
        const char* text;
    } cases[] = {
        {now, "now"},
        {now - 30 * second, "30 seconds ago"},
        {now - minute, "1 minute ago"},
        {now - 5 * minute, "5 minutes ago"},
        {now - 3 * hour, "3 hours ago"},
        {now - day, "yesterday"},
        {now - 3 * day, "3 days ago"},
        {now - 7 * day, "last week"},
        {now - 15 * day, "2 weeks ago"},
        {now - 40 * day, "last month"},
        {now - 400 * day, "last year"},
        {now + day, "tomorrow"},
        {now + 2 * day, "in 2 days"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hc::app::relativeTimeText(c.moment, now, en), c.text);
    }
    Device d;
    d.lastSeenAt = now - 3 * hour;
    EXPECT_EQ(hc::app::lastActiveText(d, now, en), "Last active 3 hours ago");
}

TEST_F(Panes, DevicesListThisAndAnotherAndSignTheOtherOut) {
    AppModel& m = ready();
    SettingsView& v = show(SettingsPane::devices);
    EXPECT_TRUE(findByText(v, "A new computer needs your recovery key once to open your files."));
    // Another device of the same account.
    const hctest::DevAccount other =
        hctest::signInWithCode(serverURL(), m.session()->email, "Other box", "Windows");
    // The second sign-in happened on the service without the model taking part, so the model has
    // to load its list again to see two devices.
    m.loadSettingsData();
    ASSERT_TRUE(waitFor([&] { return m.devices().size() == 2; }));
    settle(std::chrono::milliseconds(20));
    // The loading text must go once the list is there, not stay above it.
    EXPECT_EQ(findByText(v, "Loading…"), nullptr);
    QWidget* mine = findByText(v, "Test device (this computer)");
    QWidget* theirs = findByText(v, "Other box");
    ASSERT_TRUE(mine && theirs);
    // Sign Out only on the other device's row.
    auto buttons = v.findChildren<QuietButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), "Sign Out");
    // Ties the button to the right device: it must lie within the same parent widget as the "Other
    // box" title.
    EXPECT_TRUE(theirs->parentWidget()->isAncestorOf(buttons[0]));

    buttons[0]->click();
    // Nothing is reloaded by hand here: the sign-out itself has to bring the model's list down to
    // one.
    ASSERT_TRUE(waitFor([&] { return m.devices().size() == 1; }));
    EXPECT_FALSE(v.message().has_value());
    // The other device's token no longer works on the service.
    EXPECT_THROW(APIClient::make(serverURL(), other.token)->devices(), std::exception);
}

TEST_F(Panes, DevicesShowLoadingAndAFailedSignOut) {
    // An unstarted model has no device list yet, which keeps the pane in its loading state.
    build();
    SettingsView& v = show(SettingsPane::devices);
    EXPECT_TRUE(findByText(v, "Loading…"));

    AppModel& m = ready();
    view.reset();
    hctest::signInWithCode(serverURL(), m.session()->email, "Other box", "Windows");
    m.loadSettingsData();
    ASSERT_TRUE(waitFor([&] { return m.devices().size() == 2; }));
    SettingsView& again = show(SettingsPane::devices);
    auto buttons = again.findChildren<QuietButton*>();
    ASSERT_EQ(buttons.size(), 1);
    // The fault has to be in place before the click. It matches only DELETE requests for a device,
    // so loading the list is unaffected.
    hctest::ScriptedFault refuse;
    refuse.path = "/v1/devices/.*";
    refuse.method = "DELETE";
    refuse.status = 503;
    control().script(refuse);
    buttons[0]->click();
    ASSERT_TRUE(waitFor([&] { return again.message().has_value(); }));
    // Only the start is compared, because the reason after the colon depends on the error.
    EXPECT_TRUE(again.message()->startsWith("Couldn't sign out Other box: "));
    // A refused sign-out must leave the device in the list, since its session is still good.
    EXPECT_EQ(m.devices().size(), 2u);
}

}  // namespace
