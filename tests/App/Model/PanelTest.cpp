// The panel's state and status line, the upload estimate, the time texts and
// pausing, with a fixed clock in Europe/Berlin and British English.

#include <ctime>

#include "ModelFixture.h"

using namespace modeltest;

namespace {

// ms since 1970 of a UTC wall time.
int64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC whatever the process's time zone, so the expected values
    // don't depend on the machine.
    return static_cast<int64_t>(timegm(&t)) * 1000;
}

// Decimal, to match the texts: 100 * GB is shown as "100 GB" and 1000 bytes as "1 KB".
constexpr int64_t GB = 1000000000;

TransferRecord upload(int64_t total, int64_t done) {
    TransferRecord t;
    // The id comes from the two sizes, so uploads in one list need different numbers to be told
    // apart.
    t.id = "u" + std::to_string(total) + "-" + std::to_string(done);
    t.total = total;
    t.done = done;
    t.state = TransferRecord::State::active;
    return t;
}

Account account(int64_t quota, int64_t used) {
    Account a;
    a.id = "acct";
    a.quotaBytes = quota;
    a.usedBytes = used;
    return a;
}

}  // namespace

class ModelPanel : public ModelTest {
  protected:
    // 2026-12-16 10:00 in Berlin (CET, UTC+1).
    int64_t clock = utc(2026, 12, 16, 9, 0);

    // Each call replaces the model, so references from an earlier call dangle. Pass false where
    // the test needs changes from the network probe to reach the model.
    AppModel& fixed(bool snapshot = true) {
        AppModelServices s = services();
        // Captures the fixture, not the value: a test that changes `clock` later moves the time of
        // a model already built.
        s.now = [this] { return clock; };
        model = std::make_unique<AppModel>(snapshot, s);
        return *model;
    }
};

// Where several conditions hold, the cases fix which one wins: offline, then a user pause, an
// automatic pause, loading, nearly full and uploading. Empty or synced is what remains.
TEST_F(ModelPanel, TheFirstRuleThatHoldsDecidesStateAndLine) {
    using P = AppModel::PanelState;
    using Ph = AppModel::Phase;
    struct Case {
        const char* name;
        // Changes the model directly but the settings only in a copy, which the loop installs
        // afterwards.
        std::function<void(AppModel&, DriveSettings&)> setUp;
        P state;
        std::string line;
    };
    const int64_t later = utc(2026, 12, 16, 12, 30);  // 13:30 in Berlin
    // Nearly full means strictly less than 5% free: of 100 GB, 5 GB free is still fine and one
    // byte less is not. A quota of 20 with 19 used also sits exactly on the limit. In the
    // INT64_MAX and INT64_MIN case quota minus used is 2^64 - 1, which a signed 64-bit subtraction
    // cannot hold.
    const std::vector<Case> cases = {
        {"offline and paused",
         [&](AppModel& m, DriveSettings& s) {
             m.setOnline(false);
             s.pausedUntil = later;
         },
         P::offline, "Waiting for the internet"},
        {"paused before the first sync",
         [&](AppModel& m, DriveSettings& s) {
             // Without the pause this phase would read as loading, since the first sync is not
             // done.
             m.setPhase(Ph::ready);
             s.pausedUntil = later;
         },
         P::paused, "Paused until 13:30"},
        {"a pause that has ended",
         [&](AppModel& m, DriveSettings& s) {
             m.setFirstSyncDone(true);
             m.setFileCount(3);
             // One millisecond in the past: the value is still set but no longer counts.
             s.pausedUntil = clock - 1;
         },
         P::synced, "Up to date"},
        {"automatic pause", [&](AppModel&, DriveSettings& s) { s.autoPauseReason = "on battery"; },
         P::paused, "Paused: on battery"},
        {"user pause and automatic pause",
         [&](AppModel&, DriveSettings& s) {
             s.autoPauseReason = "on battery";
             s.pausedUntil = later;
         },
         P::paused, "Paused until 13:30"},
        {"ready, first sync running",
         [&](AppModel& m, DriveSettings&) {
             m.setPhase(Ph::ready);
             // Only 1% is free, which alone would be nearly full; reading the file list comes
             // first.
             m.setAccount(account(100 * GB, 99 * GB));
         },
         P::loading, "Reading your file list"},
        {"96 of 100 GB used",
         [&](AppModel& m, DriveSettings&) {
             m.setAccount(account(100 * GB, 96 * GB));
             m.setTransfers({upload(10, 0)});
         },
         P::full, "Nearly full. Uploads stop at 100 GB"},
        {"94 of 100 GB used, one upload",
         [&](AppModel& m, DriveSettings&) {
             // 6 GB free is above the 5 GB limit, so the upload shows, with 2,500,000 - 1,000,000
             // = 1.5 MB to go.
             m.setAccount(account(100 * GB, 94 * GB));
             m.setTransfers({upload(2500000, 1000000)});
         },
         P::uploading, "Uploading 1 file, 1.5 MB to go"},
        {"exactly 5% left",
         [&](AppModel& m, DriveSettings&) { m.setAccount(account(100 * GB, 95 * GB)); }, P::synced,
         "Up to date"},
        {"one byte less than 5% left",
         [&](AppModel& m, DriveSettings&) { m.setAccount(account(100 * GB, 95 * GB + 1)); },
         P::full, "Nearly full. Uploads stop at 100 GB"},
        {"5% of a quota that 0.05 does not hit exactly",
         [&](AppModel& m, DriveSettings&) { m.setAccount(account(20, 19)); }, P::synced,
         "Up to date"},
        {"used above the quota",
         [&](AppModel& m, DriveSettings&) { m.setAccount(account(1000, 5000)); }, P::full,
         "Nearly full. Uploads stop at 1 KB"},
        {"used near the top of the range",
         [&](AppModel& m, DriveSettings&) { m.setAccount(account(INT64_MAX, INT64_MIN)); },
         P::synced, "Up to date"},
        {"no quota",
         [&](AppModel& m, DriveSettings&) {
             // A quota of zero means there is no limit to approach, although 5000 bytes used is
             // more than zero.
             m.setAccount(account(0, 5000));
             m.setFirstSyncDone(true);
         },
         P::empty, "Nothing here yet"},
        {"two uploads",
         [&](AppModel& m, DriveSettings&) {
             // The second record has done more than its total. It adds nothing instead of -1000,
             // so 1 KB remains, but it still counts as one of the two files.
             m.setTransfers({upload(1000, 0), upload(1000, 2000)});
         },
         P::uploading, "Uploading 2 files, 1 KB to go"},
        {"signed out, never synced",
         [&](AppModel& m, DriveSettings&) { m.setPhase(Ph::signedOut); }, P::synced, "Up to date"},
        {"synced, no files", [&](AppModel& m, DriveSettings&) { m.setFirstSyncDone(true); },
         P::empty, "Nothing here yet"},
        {"synced with files",
         [&](AppModel& m, DriveSettings&) {
             m.setFirstSyncDone(true);
             m.setFileCount(1);
         },
         P::synced, "Up to date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case, so nothing set by the one before carries over.
        AppModel& m = fixed();
        DriveSettings s;
        c.setUp(m, s);
        m.setSettings(s);
        EXPECT_EQ(m.panelState(), c.state);
        EXPECT_EQ(m.statusLine(), c.line);
    }
}

TEST_F(ModelPanel, UploadEstimate) {
    using Speed = DriveSettings::UploadSpeed;
    struct Case {
        const char* name;
        Speed speed;
        double gentleMbps;
        int64_t remaining;
        std::optional<std::string> eta;
    };
    // 10 Mbps is 1,250,000 bytes a second, so 9 GB takes 7200 s, or 2 hours. Exactly 3600 s is
    // still told in minutes, and 150 s is cut to 2 minutes. The gentle rate matters only at gentle
    // speed: zero or less gives no estimate there, but the fast case ignores it. The LL keeps 4.5
    // billion from overflowing int.
    const std::vector<Case> cases = {
        {"nothing left", Speed::fast, 40, 0, std::nullopt},
        {"30 MB fast", Speed::fast, 40, 30000000, "under a minute"},
        {"9 GB gently at 10 Mbps", Speed::gentle, 10, 9 * GB, "about 2 hours"},
        {"hours and minutes", Speed::gentle, 10, 9 * GB + 1250000 * 60 * 25,
         "about 2 hours, 25 minutes"},
        {"an hour exactly is minutes", Speed::gentle, 10, 1250000LL * 3600, "about 60 minutes"},
        {"minutes", Speed::gentle, 10, 1250000 * 150, "about 2 minutes"},
        {"rate zero", Speed::gentle, 0, 9 * GB, std::nullopt},
        {"rate below zero", Speed::gentle, -5, 9 * GB, std::nullopt},
        {"rate zero, fast", Speed::fast, 0, 30000000, "under a minute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModel& m = fixed();
        DriveSettings s;
        s.uploadSpeed = c.speed;
        s.gentleMbps = c.gentleMbps;
        m.setSettings(s);
        // The 7 bytes already done show that the remainder is total minus done and not the total.
        // With nothing left, no transfer is set at all.
        if (c.remaining > 0) m.setTransfers({upload(c.remaining + 7, 7)});
        EXPECT_EQ(m.uploadRemaining(), c.remaining);
        EXPECT_EQ(m.uploadETA(), c.eta);
    }
}

TEST_F(ModelPanel, TimeStrings) {
    AppModel& m = fixed();
    struct Case {
        const char* name;
        int64_t moment;
        std::string text;
    };
    // Days are calendar days in Berlin, not spans of 24 hours. 23:05 UTC on the 15th is already
    // 00:05 on the 16th there, hence today; 22:59 UTC on the 17th is still tomorrow, and a minute
    // later it is the 18th.
    for (const Case& c : {
             Case{"later today", utc(2026, 12, 16, 21, 45), "22:45"},
             Case{"earlier today", utc(2026, 12, 15, 23, 5), "00:05"},
             Case{"tomorrow", utc(2026, 12, 17, 8, 0), "tomorrow at 09:00"},
             Case{"tomorrow just before midnight", utc(2026, 12, 17, 22, 59), "tomorrow at 23:59"},
             Case{"the day after", utc(2026, 12, 17, 23, 0), "18 Dec 2026, 00:00"},
             Case{"next year", utc(2027, 3, 1, 8, 0), "1 Mar 2027, 09:00"},
             Case{"yesterday", utc(2026, 12, 15, 8, 0), "yesterday, 09:00"},
             Case{"the day before", utc(2026, 12, 14, 8, 0), "14 Dec 2026, 09:00"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m.timeString(c.moment), c.text);
    }
}

TEST_F(ModelPanel, PauseUntilTomorrowEndsAtNineOfTheNextCalendarDay) {
    struct Case {
        const char* name;
        int64_t now;
        int64_t end;
    };
    // Nine in Berlin is 08:00 UTC in winter and 07:00 UTC in summer. The days around the clock
    // changes show why adding 24 hours is not enough: from 23:30 on 28 March it lands on 00:30 of
    // the 30th, skipping a day, and from 00:30 on 25 October it lands on 23:30 of the same day.
    const std::vector<Case> cases = {
        {"23:30", utc(2026, 12, 16, 22, 30), utc(2026, 12, 17, 8, 0)},
        {"08:00, never the same day", utc(2026, 12, 16, 7, 0), utc(2026, 12, 17, 8, 0)},
        {"00:05", utc(2026, 12, 15, 23, 5), utc(2026, 12, 17, 8, 0)},
        {"before the 23-hour day", utc(2026, 3, 28, 22, 30), utc(2026, 3, 29, 7, 0)},
        {"start of the 23-hour day", utc(2026, 3, 28, 23, 30), utc(2026, 3, 30, 7, 0)},
        {"before the 25-hour day", utc(2026, 10, 24, 21, 30), utc(2026, 10, 25, 8, 0)},
        {"start of the 25-hour day", utc(2026, 10, 24, 22, 30), utc(2026, 10, 26, 8, 0)},
        {"end of the 25-hour day", utc(2026, 10, 25, 22, 30), utc(2026, 10, 26, 8, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock = c.now;
        AppModel& m = fixed();
        // No duration means until tomorrow; a number is taken as seconds.
        m.pause(std::nullopt);
        EXPECT_EQ(m.settings().pausedUntil, std::optional<int64_t>(c.end));
        EXPECT_EQ(SettingsStore::load().pausedUntil, std::optional<int64_t>(c.end));
        EXPECT_EQ(m.panelState(), AppModel::PanelState::paused);
        EXPECT_EQ(m.statusLine(), "Paused until tomorrow at 09:00");
    }
}

TEST_F(ModelPanel, PauseForAnHourAndResume) {
    AppModel& m = fixed();
    m.pause(3600);
    EXPECT_EQ(m.settings().pausedUntil, std::optional<int64_t>(clock + 3600000));
    EXPECT_EQ(SettingsStore::load().pausedUntil, m.settings().pausedUntil);
    EXPECT_EQ(m.statusLine(), "Paused until 11:00");
    // Time passes: the pause ends by itself, nothing is cleared.
    clock += 3600000 + 1;
    EXPECT_EQ(m.panelState(), AppModel::PanelState::synced);
    // The expired value stays stored; only resume() clears it, in the model and in the saved
    // settings.
    EXPECT_TRUE(m.settings().pausedUntil);

    m.pause(60);
    m.resume();
    EXPECT_FALSE(m.settings().pausedUntil);
    EXPECT_FALSE(SettingsStore::load().pausedUntil);
    EXPECT_EQ(m.statusLine(), "Up to date");
}

TEST_F(ModelPanel, AutomaticPauseForMeteredNetworkAndBattery) {
    AppModel& m = fixed(false);
    DriveSettings s;
    s.pauseOnBattery = true;
    s.pauseOnLowDataMode = true;
    m.setSettings(s);

    power->battery = true;
    // The battery is read when asked, so each change to the fake needs this call. The network fake
    // reports its changes itself, and those are waited for.
    m.checkBattery();
    EXPECT_EQ(m.statusLine(), "Paused: on battery");
    EXPECT_EQ(SettingsStore::load().autoPauseReason, std::optional<std::string>("on battery"));

    // Both apply: Low Data Mode wins.
    network->set({true, true});
    ASSERT_TRUE(waitFor([&] { return m.lowDataMode(); }));
    EXPECT_EQ(m.statusLine(), "Paused: Low Data Mode is on");

    // A user pause is named over the automatic one; resuming pauses again at once.
    m.pause(3600);
    EXPECT_EQ(m.statusLine(), "Paused until 11:00");
    // Clears only the user's pause; the automatic reason is still in force and shows again.
    m.resume();
    EXPECT_FALSE(m.settings().pausedUntil);
    EXPECT_EQ(m.statusLine(), "Paused: Low Data Mode is on");

    network->set({true, false});
    ASSERT_TRUE(waitFor([&] { return !m.lowDataMode(); }));
    // The battery still applies, so it takes over as the reason without another checkBattery().
    EXPECT_EQ(m.statusLine(), "Paused: on battery");
    power->battery = false;
    m.checkBattery();
    EXPECT_FALSE(m.settings().autoPauseReason);
    EXPECT_FALSE(SettingsStore::load().autoPauseReason);
    EXPECT_EQ(m.panelState(), AppModel::PanelState::synced);

    // Choices turned off in Settings: neither source pauses.
    s = m.settings();
    s.pauseOnBattery = false;
    s.pauseOnLowDataMode = false;
    // Saved through the store, so the model learns of it by notification. The wait below matters:
    // checkBattery() would otherwise still work with the old choices.
    SettingsStore::save(s);
    ASSERT_TRUE(waitFor([&] { return m.settings() == s; }));
    power->battery = true;
    m.checkBattery();
    network->set({true, true});
    // Low Data Mode is still detected; only the pausing is switched off.
    ASSERT_TRUE(waitFor([&] { return m.lowDataMode(); }));
    EXPECT_FALSE(m.settings().autoPauseReason);
}
