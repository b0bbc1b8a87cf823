// The settings files in the data folder are the owner's alone, whatever the
// umask, also when an older file was readable to others.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "Streaming/StreamingSettings.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(OwnerOnlyFiles, SettingsFilesAreWrittenOwnerOnly) {
    struct Case {
        const char* name;
        std::function<void()> save;
    } cases[] = {
        {"settings.json", [] { hc::SettingsStore::save(hc::DriveSettings{}); }},
        {"streaming.json", [] { hc::StreamingSettingsStore::save(hc::StreamingSettings{}); }},
    };
    // Under this mask a file created with the usual 0666 ends up as 0644, so a save that leaves
    // the mode to the umask fails the test.
    const mode_t oldMask = umask(022);
    for (const auto& c : cases) {
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (before ? " over a file readable to all" : ""));
            hctest::TempDir dir;
            hc::HCPaths::setSharedOverride(dir.path());
            const fs::path file = dir / c.name;
            if (before) {
                hctest::writeFile(file, "{}");
                // chmod ignores the umask, so the old file really is 0644, and a save that kept
                // the old mode would show up.
                chmod(file.c_str(), 0644);
            }
            c.save();
            // Ends the override before the temporary folder it points to is deleted.
            hc::HCPaths::setSharedOverride(std::nullopt);
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            // The wider mask also catches set-user-ID, set-group-ID and sticky bits.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
    umask(oldMask);
}

}  // namespace
