/*
 * Checks how the cache limit is stored in streaming.json, turned into bytes and announced when it
 * is written. The fixture redirects the shared folder, so the tests can plant or inspect the file
 * that load, save and update use. An unusable file or value gives the 10 GB default, whereas an
 * odd but numeric value is kept and is bounded only when converted to bytes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "Session/NotifyProbe.h"
#include "Storage/HCPaths.h"
#include "Streaming/StreamingSettings.h"
#include "common/TestSupport.h"

using hc::StreamingSettings;
using hc::StreamingSettingsStore;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Resetting the override in TearDown also happens after a failed assertion, so later tests don't
// inherit a removed folder.
class StreamingSettingsTest : public ::testing::Test {
  protected:
    hctest::TempDir dir;
    fs::path file = dir / "streaming.json";
    void SetUp() override { hc::HCPaths::setSharedOverride(dir.path()); }
    void TearDown() override { hc::HCPaths::setSharedOverride(std::nullopt); }
};

}  // namespace

TEST_F(StreamingSettingsTest, NoFileMeansTenGigabytes) {
    EXPECT_EQ(StreamingSettingsStore::file(), file);
    StreamingSettings s = StreamingSettingsStore::load();
    EXPECT_EQ(s, StreamingSettings{});
    EXPECT_EQ(s.cacheLimitGB, 10.0);
    EXPECT_EQ(s.cacheLimitBytes(), 10'000'000'000);
    // Loading must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(file));
}

// cacheLimitGB keeps the stored number, while cacheLimitBytes bounds it: 0.5, 0 and -3 all give at
// least 1,000,000,000 bytes, and 1e300 stops at the largest 64-bit value instead of overflowing.
// Fractions of a byte are dropped: 1.2345678909 GB is 1,234,567,890.9 bytes and becomes
// 1,234,567,890.
TEST_F(StreamingSettingsTest, StoredValuesAndTheBytesTheyGive) {
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string file;
        double gb;
        std::int64_t bytes;
    } cases[] = {
        {R"({"cacheLimitGB": 25})", 25.0, 25'000'000'000},
        {R"({"cacheLimitGB": 0.5})", 0.5, 1'000'000'000},
        {R"({"cacheLimitGB": 0})", 0.0, 1'000'000'000},
        {R"({"cacheLimitGB": -3})", -3.0, 1'000'000'000},
        {R"({"cacheLimitGB": 250})", 250.0, 250'000'000'000},  // not clamped
        {R"({"cacheLimitGB": 1.2345678909})", 1.2345678909, 1'234'567'890},
        {R"({"cacheLimitGB": 1e300})", 1e300, max64},
        {R"({"cacheLimitGB": "12"})", 10.0, 10'000'000'000},
        {R"({"cacheLimitGB": null})", 10.0, 10'000'000'000},
        {R"({"cacheLimitGB": true})", 10.0, 10'000'000'000},
        {R"({"limit": 12})", 10.0, 10'000'000'000},
        {R"(12)", 10.0, 10'000'000'000},
        {"not json", 10.0, 10'000'000'000},
    };
    for (const auto& c : cases) {
        hctest::writeFile(file, c.file);
        StreamingSettings s = StreamingSettingsStore::load();
        EXPECT_EQ(s.cacheLimitGB, c.gb) << c.file;
        EXPECT_EQ(s.cacheLimitBytes(), c.bytes) << c.file;
    }
    // Both ends belong to the range. Load does not apply it, as the stored 250 and 0.5 above show.
    EXPECT_TRUE(StreamingSettings::cacheLimitRange.contains(1.0));
    EXPECT_TRUE(StreamingSettings::cacheLimitRange.contains(200.0));
    EXPECT_FALSE(StreamingSettings::cacheLimitRange.contains(250.0));
    EXPECT_FALSE(StreamingSettings::cacheLimitRange.contains(0.5));
}

TEST_F(StreamingSettingsTest, UpdateWritesTheFileAndPostsOnce) {
    sessiontest::NotifyProbe posts(hc::StreamingPaths::settingsChanged);
    int calls = 0;
    StreamingSettingsStore::update([&](StreamingSettings& s) {
        ++calls;
        // The callback receives the loaded settings, which are the defaults while there is no
        // file.
        EXPECT_EQ(s.cacheLimitGB, 10.0);
        s.cacheLimitGB = 25;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(posts.settledCount(), 1);
    // json compares numbers by value, so it makes no difference whether the file says 25 or 25.0.
    EXPECT_EQ(json::parse(hctest::readFile(file)), json({{"cacheLimitGB", 25}}));
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitBytes(), 25'000'000'000);

    StreamingSettingsStore::save(StreamingSettings{});
    // The probe's count is cumulative: one post from update and one from save.
    EXPECT_EQ(posts.settledCount(), 2);
    EXPECT_EQ(json::parse(hctest::readFile(file)), json({{"cacheLimitGB", 10}}));
}

TEST_F(StreamingSettingsTest, AFailedWriteStillPosts) {
    fs::create_directory(file);
    sessiontest::NotifyProbe posts(hc::StreamingPaths::settingsChanged);
    EXPECT_NO_THROW(StreamingSettingsStore::save(StreamingSettings{42.0}));
    EXPECT_EQ(posts.settledCount(), 1);
    // The 42 was not stored anywhere, so load falls back to the default.
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, 10.0);
}
