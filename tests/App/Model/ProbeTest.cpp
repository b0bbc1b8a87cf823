// The Linux probes over files the test lays out.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "Model/Probes.h"
#include "common/TestSupport.h"

using namespace hc::app;
namespace fs = std::filesystem;

// Checks the power and disk probes against real files and volumes: each probe takes its path as an
// argument, so a test can point it at a temporary folder or at a path that doesn't exist. An
// unreadable path must give a plain answer, not on battery or all zeros, rather than an error.
TEST(SysfsPowerProbe, OnBatteryOnlyWhenDischargingWithoutMains) {
    // supply name -> attribute -> value
    using Tree = std::map<std::string, std::map<std::string, std::string>>;
    struct Case {
        const char* name;
        Tree tree;
        bool onBattery;
    };
    // Some values end in a newline and others don't, because sysfs attributes normally do; both
    // forms must compare equal. One discharging battery is enough, as with BAT1 beside an Unknown
    // BAT0, but any online supply outweighs it.
    const std::vector<Case> cases = {
        {"discharging, mains offline",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}},
          {"AC", {{"type", "Mains"}, {"online", "0"}}}},
         true},
        {"discharging, no mains supply at all",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging\n"}}}},
         true},
        {"discharging, mains online",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}},
          {"AC", {{"type", "Mains"}, {"online", "1\n"}}}},
         false},
        {"discharging, USB-C power online",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}},
          {"ucsi-source-psy", {{"type", "USB"}, {"online", "1"}}}},
         false},
        {"charging",
         {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}},
          {"AC", {{"type", "Mains"}, {"online", "0"}}}},
         false},
        {"full, no mains", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, false},
        {"second battery discharging",
         {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}},
          {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}}}},
         true},
        {"desktop without supplies", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so supplies from the previous one can't affect the result.
        hctest::TempDir root;
        for (const auto& [supply, attributes] : c.tree) {
            fs::create_directories(root / supply);
            for (const auto& [name, value] : attributes)
                hctest::writeFile(root / supply / name, value);
        }
        EXPECT_EQ(SysfsPowerProbe(root.path()).onBattery(), c.onBattery);
    }
    EXPECT_FALSE(SysfsPowerProbe("/nonexistent/power_supply").onBattery());
}

TEST(StatvfsDiskProbe, ReadsTheVolumeAndGivesZerosWhenItCannot) {
    hctest::TempDir dir;
    const DiskInfo info = StatvfsDiskProbe(dir.path()).current();
    const fs::space_info space = fs::space(dir.path());
    EXPECT_EQ(info.total, static_cast<int64_t>(space.capacity));
    // Free space can change between two readings, so it is only bounded, while the total is
    // compared exactly.
    EXPECT_GT(info.free, 0);
    EXPECT_LE(info.free, info.total);
    EXPECT_EQ(StatvfsDiskProbe("/nonexistent/volume").current(), DiskInfo{});
}
