/*
 * Checks how settings travel between a DriveSettings value and settings.json: what load accepts,
 * what save, trySave and update write, and that a write is followed by a notification. The fixture
 * points the shared folder at a temporary one, so the store and the tests meet at the same file.
 * Tests either plant text and read it through load, or write through the store and inspect the raw
 * text. A NotifyProbe has to exist before the write whose posts it counts. The DriveSettings tests
 * at the end use no file and check rates, pauses and speed names on plain values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/HCNotify.h"
#include "Session/NotifyProbe.h"
#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "Support/Clock.h"
#include "common/TestSupport.h"

using hc::DriveSettings;
using hc::SettingsStore;
using Speed = DriveSettings::UploadSpeed;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// googletest builds a new fixture object for each test, so a file left by one test is not seen by
// the next. The override is static state that outlives the object, which is why TearDown resets
// it.
class SettingsStoreTest : public ::testing::Test {
  protected:
    hctest::TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this initialiser
    // reads dir.
    fs::path file = dir / "settings.json";
    void SetUp() override { hc::HCPaths::setSharedOverride(dir.path()); }
    void TearDown() override { hc::HCPaths::setSharedOverride(std::nullopt); }
};

// A file holding every field with a value other than its default.
json everythingChanged() {
    // Because no value equals its default, a load that silently fell back to the defaults can't
    // pass for a successful one. There are 15 keys here, three of them optional.
    return json{{"uploadSpeed", "fast"},
                {"gentleMbps", 12.5},
                {"pausedUntil", 1'800'000'000'000},
                {"pauseOnLowDataMode", false},
                {"pauseOnBattery", true},
                {"recentFilesLimitGB", 7.0},
                {"notifyOnUploadDone", false},
                {"nudgeWhenMacIsFull", false},
                {"nudgeThresholdGB", 30.0},
                {"freeUpMinMonths", 6},
                {"freeUpMinSizeMB", 100},
                {"openAtLogin", false},
                {"showUploadingCount", true},
                {"dismissedNudgeAt", 1'700'000'000'000},
                {"autoPauseReason", "Low Data Mode"}};
}

}  // namespace

TEST_F(SettingsStoreTest, AMissingFileGivesTheDefaults) {
    DriveSettings s = SettingsStore::load();
    EXPECT_EQ(s, DriveSettings{});
    EXPECT_EQ(s.uploadSpeed, Speed::gentle);
    EXPECT_EQ(s.gentleMbps, 40.0);
    EXPECT_EQ(s.pausedUntil, std::nullopt);
    EXPECT_TRUE(s.pauseOnLowDataMode);
    EXPECT_FALSE(s.pauseOnBattery);
    EXPECT_EQ(s.recentFilesLimitGB, 50.0);
    EXPECT_TRUE(s.notifyOnUploadDone);
    EXPECT_TRUE(s.nudgeWhenMacIsFull);
    EXPECT_EQ(s.nudgeThresholdGB, 15.0);
    EXPECT_EQ(s.freeUpMinMonths, 3);
    EXPECT_EQ(s.freeUpMinSizeMB, 500);
    EXPECT_TRUE(s.openAtLogin);
    EXPECT_FALSE(s.showUploadingCount);
    EXPECT_EQ(s.dismissedNudgeAt, std::nullopt);
    EXPECT_EQ(s.autoPauseReason, std::nullopt);
    EXPECT_FALSE(s.isPaused());
    // 40 megabits per second is 40,000,000 / 8 = 5,000,000 bytes per second.
    EXPECT_EQ(s.uploadBytesPerSecond(), 5'000'000.0);
}

// One bad or missing required field discards the whole file, so load answers either the file's
// settings or plain defaults, never a mixture. Unknown keys are ignored, and an optional field may
// be null or missing, but not of the wrong type.
TEST_F(SettingsStoreTest, DecodingIsAllOrNothing) {
    const json full = everythingChanged();
    // Works on a copy of full, so the cases don't affect one another. A key that is not there yet
    // is added, as "theme" is.
    auto with = [&](const char* key, json value) {
        json j = full;
        j[key] = std::move(value);
        return j.dump();
    };
    auto without = [&](const char* key) {
        json j = full;
        j.erase(key);
        return j.dump();
    };
    // The number cases are not symmetric: 12 is accepted for the double gentleMbps, but 6.0 is
    // refused for the integer freeUpMinMonths, because it is written as "6.0" and parsed back as a
    // floating-point number.
    struct Case {
        std::string name;
        std::string file;
        bool loads;
    } cases[] = {
        {"everything", full.dump(), true},
        {"extra key", with("theme", "dark"), true},
        {"optional null", with("autoPauseReason", nullptr), true},
        {"optional missing", without("pausedUntil"), true},
        {"whole number as float", with("freeUpMinMonths", 6.0), false},
        {"integer for a double", with("gentleMbps", 12), true},
        {"no showUploadingCount", without("showUploadingCount"), false},
        {"no uploadSpeed", without("uploadSpeed"), false},
        {"unknown speed", with("uploadSpeed", "medium"), false},
        {"speed label", with("uploadSpeed", "Gently"), false},
        {"double as text", with("gentleMbps", "40"), false},
        {"Boolean as number", with("openAtLogin", 1), false},
        {"fractional integer", with("freeUpMinMonths", 3.5), false},
        {"required null", with("pauseOnBattery", nullptr), false},
        {"optional of wrong type", with("pausedUntil", "soon"), false},
        {"reason of wrong type", with("autoPauseReason", 3), false},
        {"not an object", "[1, 2]", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        hctest::writeFile(file, c.file);
        DriveSettings s = SettingsStore::load();
        if (c.loads) {
            // These three fields are left at their changed values by the cases that load, and they
            // differ from the defaults gentle, false and 3.
            EXPECT_EQ(s.uploadSpeed, Speed::fast) << c.name;
            EXPECT_TRUE(s.showUploadingCount) << c.name;
            EXPECT_EQ(s.freeUpMinMonths, 6) << c.name;
            EXPECT_NE(s, DriveSettings{}) << c.name;
        } else {
            EXPECT_EQ(s, DriveSettings{}) << c.name;  // also for the keys the file did hold
        }
    }
    hctest::writeFile(file, full.dump());
    // Encoding the loaded settings again compares all 15 fields at once, including those the loop
    // does not look at.
    EXPECT_EQ(json(SettingsStore::load()), full);
}

TEST_F(SettingsStoreTest, SaveWritesSortedKeysLeavesAbsentOptionalsOutAndPosts) {
    sessiontest::NotifyProbe posts(hc::HCNotify::settings);
    DriveSettings s;
    s.uploadSpeed = Speed::fast;
    s.freeUpMinSizeMB = 750;
    SettingsStore::save(s);
    // One save gives one post, even though two fields changed.
    EXPECT_EQ(posts.settledCount(), 1);

    std::string text = hctest::readFile(file);
    json j = json::parse(text);
    // 15 fields less the three unset optionals leaves 12; they are left out, not written as null.
    EXPECT_EQ(j.size(), 12u);
    for (const char* key : {"pausedUntil", "dismissedNudgeAt", "autoPauseReason"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j["uploadSpeed"], "fast");
    // Keys appear in ascending order in the text.
    std::size_t last = 0;
    // nlohmann's json keeps object keys sorted, so items() walks them in ascending order whatever
    // the file's order was. The positions found in the raw text therefore rise only if the text is
    // sorted too.
    for (const auto& [key, value] : j.items()) {
        std::size_t at = text.find("\"" + key + "\"");
        ASSERT_NE(at, std::string::npos);
        // Holds for the first key as well, since the opening brace puts it after position 0.
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // The keys left out come back as nullopt, so nothing is lost by omitting them.
    EXPECT_EQ(SettingsStore::load(), s);
}

// The planted text is valid JSON but lacks required keys, so it counts as broken. Update then
// starts from the defaults, and the "fast" that the file did hold is gone afterwards: the result
// has the gentle speed with pauseOnBattery set.
TEST_F(SettingsStoreTest, UpdateOnABrokenFileWritesDefaultsWithTheChange) {
    hctest::writeFile(file, R"({"uploadSpeed": "fast", "gentleMbps": 1})");
    sessiontest::NotifyProbe posts(hc::HCNotify::settings);
    int calls = 0;
    SettingsStore::update([&](DriveSettings& s) {
        ++calls;
        s.pauseOnBattery = true;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(posts.settledCount(), 1);
    DriveSettings want;
    want.pauseOnBattery = true;
    EXPECT_EQ(SettingsStore::load(), want);
    EXPECT_EQ(json::parse(hctest::readFile(file)).size(), 12u);
}

TEST_F(SettingsStoreTest, AFailedWriteStillPosts) {
    fs::create_directory(file);  // a folder where the file must go
    sessiontest::NotifyProbe posts(hc::HCNotify::settings);
    DriveSettings s;
    s.openAtLogin = false;
    // save keeps the failure to itself; trySave is the form that reports it.
    EXPECT_NO_THROW(SettingsStore::save(s));
    EXPECT_EQ(posts.settledCount(), 1);
    EXPECT_TRUE(fs::is_directory(file));
    // The folder can't be read as settings, so load gives the defaults and openAtLogin is true
    // again.
    EXPECT_EQ(SettingsStore::load(), DriveSettings{});
}

// nullopt means the write succeeded; a failure comes back as a non-empty text instead of an
// exception. The inner block ends the first probe's life before the second one starts counting.
TEST_F(SettingsStoreTest, TrySaveAnswersWhyTheWriteFailedAndStillPosts) {
    DriveSettings s;
    s.freeUpMinMonths = 6;
    {
        sessiontest::NotifyProbe posts(hc::HCNotify::settings);
        EXPECT_EQ(SettingsStore::trySave(s), std::nullopt);
        EXPECT_EQ(posts.settledCount(), 1);
        EXPECT_EQ(SettingsStore::load(), s);
    }
    // The successful save left a regular file here, and create_directory can't make a folder over
    // it.
    fs::remove(file);
    fs::create_directory(file);  // a folder where the file must go
    sessiontest::NotifyProbe posts(hc::HCNotify::settings);
    const std::optional<std::string> failure = SettingsStore::trySave(s);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
    EXPECT_EQ(posts.settledCount(), 1);
    EXPECT_TRUE(fs::is_directory(file));
}

// The rate is megabits times 1,000,000 / 8, so 0.5 gives 62,500 bytes per second. With the fast
// speed gentleMbps is ignored and there is no rate, even though it is set to 40.
TEST(DriveSettings, UploadRate) {
    struct Case {
        Speed speed;
        double mbps;
        std::optional<double> want;
    } cases[] = {
        {Speed::gentle, 40.0, 5'000'000.0},
        {Speed::gentle, 10.0, 1'250'000.0},
        {Speed::gentle, 0.5, 62'500.0},
        {Speed::fast, 40.0, std::nullopt},
    };
    for (const auto& c : cases) {
        DriveSettings s;
        s.uploadSpeed = c.speed;
        s.gentleMbps = c.mbps;
        EXPECT_EQ(s.uploadBytesPerSecond(), c.want) << c.mbps;
    }
}

// A user pause lasts while pausedUntil is strictly later than now: now + 1 pauses, now itself does
// not. An automatic reason pauses independently of that time, so an expired pausedUntil with "Low
// Data Mode" is paused but not user-paused.
TEST(DriveSettings, Pauses) {
    const std::int64_t now = 1'750'000'000'000;
    struct Case {
        std::optional<std::int64_t> pausedUntil;
        std::optional<std::string> reason;
        bool userPaused;
        bool paused;
    } cases[] = {
        {std::nullopt, std::nullopt, false, false}, {now + 1, std::nullopt, true, true},
        {now, std::nullopt, false, false},          {now - 1, std::nullopt, false, false},
        {std::nullopt, "On battery", false, true},  {now - 1, "Low Data Mode", false, true},
    };
    for (const auto& c : cases) {
        DriveSettings s;
        s.pausedUntil = c.pausedUntil;
        s.autoPauseReason = c.reason;
        EXPECT_EQ(s.isUserPaused(now), c.userPaused);
        EXPECT_EQ(s.isPaused(now), c.paused);
    }
    // The forms without an argument read the system clock.
    DriveSettings s;
    // An hour of margin keeps the pause from running out between this line and the check.
    s.pausedUntil = hc::Clock::nowMs() + 3'600'000;
    EXPECT_TRUE(s.isPaused());
    s.pausedUntil = hc::Clock::nowMs() - 1;
    EXPECT_FALSE(s.isPaused());
}

TEST(DriveSettings, SpeedsInPickerOrderWithLabels) {
    ASSERT_EQ(DriveSettings::allUploadSpeeds.size(), 2u);
    EXPECT_EQ(DriveSettings::allUploadSpeeds[0], Speed::gentle);
    EXPECT_EQ(DriveSettings::allUploadSpeeds[1], Speed::fast);
    EXPECT_EQ(DriveSettings::label(Speed::gentle), "Gently");
    EXPECT_EQ(DriveSettings::label(Speed::fast), "As fast as possible");
    // Raw values, unlike labels, convert back to the speed they came from. The match is
    // case-sensitive, so "Fast" below is unknown.
    for (Speed speed : DriveSettings::allUploadSpeeds)
        EXPECT_EQ(DriveSettings::uploadSpeedFromRaw(DriveSettings::rawValue(speed)), speed);
    EXPECT_EQ(DriveSettings::uploadSpeedFromRaw("Fast"), std::nullopt);
}
