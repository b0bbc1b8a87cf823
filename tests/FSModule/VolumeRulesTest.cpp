// The daemon's rules that need no mount: its command line, read-only
// options, names at the kernel's edge, the data-folder probe, the volume
// identifier and the inode numbers.

#include <gtest/gtest.h>

#include "DaemonOptions.h"
#include "HalcyraVolume.h"
#include "VolumeNames.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(DaemonArguments, TakeAFolderAMountPointAndOnlyHarmlessOptions) {
    struct {
        std::vector<std::string> args;
        bool ok;
        bool readOnly;
        bool foreground;
    } cases[] = {
        {{"/data", "/mnt"}, true, false, false},
        {{"/data", "/mnt", "-f"}, true, false, true},
        {{"-f", "/data", "/mnt", "-o", "ro"}, true, true, true},
        {{"/data", "/mnt", "-oro"}, true, true, false},
        {{"/data", "/mnt", "-o", "rw"}, true, false, false},
        {{"/data", "/mnt", "-o", "rw,ro"}, true, true, false},
        {{"/data", "/mnt", "-r"}, true, true, false},
        {{"/data", "/mnt", "--rdonly"}, true, true, false},
        {{"/data", "/mnt", "-o", "rdonly,"}, true, true, false},
        {{"/data", "/mnt", "-o", ",,ro"}, true, true, false},
        {{"/data", "/mnt", "-o", "allow_other"}, false, false, false},
        {{"/data", "/mnt", "-o", "ro,allow_root"}, false, false, false},
        {{"/data", "/mnt", "-o", "RO"}, false, false, false},
        {{"/data", "/mnt", "-o"}, false, false, false},
        {{"/data", "/mnt", "-d"}, false, false, false},
        {{"/data"}, false, false, false},
        {{"/data", "/mnt", "/more"}, false, false, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& a : c.args) text += "[" + a + "]";
        SCOPED_TRACE(text);
        auto parsed = hc::parseDaemonArguments(c.args);
        ASSERT_EQ(std::holds_alternative<hc::DaemonOptions>(parsed), c.ok);
        if (!c.ok) continue;
        const auto& options = std::get<hc::DaemonOptions>(parsed);
        EXPECT_EQ(options.dataFolder, "/data");
        EXPECT_EQ(options.mountPoint, "/mnt");
        EXPECT_EQ(options.readOnly, c.readOnly);
        EXPECT_EQ(options.foreground, c.foreground);
    }
}

TEST(DaemonArguments, ReadOnlyOptionListsMatchExactly) {
    struct {
        std::vector<std::string> options;
        bool readOnly;
    } cases[] = {
        {{"-o", "rw,ro"}, true}, {{"ro"}, true},       {{"rdonly,"}, true}, {{",,ro"}, true},
        {{"-r"}, true},          {{"--rdonly"}, true}, {{"-R"}, false},     {{"RO"}, false},
        {{"-rdonly"}, false},    {{"noro"}, false},    {{}, false},         {{"rw"}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& o : c.options) text += "[" + o + "]";
        SCOPED_TRACE(text);
        EXPECT_EQ(hc::isReadOnlyOptionList(c.options), c.readOnly);
    }
}

TEST(VolumeNames, IllFormedUTF8BecomesReplacementCharacters) {
    struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                     // one broken sequence, one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two bad bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(hc::repairedUTF8(c.bytes), c.text);
    }
}

TEST(VolumeNames, LookupsAnswerEqualNFCFormsOnly) {
    struct {
        std::string asked, stored;
        bool answers;
    } cases[] = {
        {"Caf\xC3\xA9", "Caf\xC3\xA9", true},
        {"Cafe\xCC\x81", "Caf\xC3\xA9", true},
        {"Caf\xC3\xA9", "Cafe\xCC\x81", true},
        {"caf\xC3\xA9", "Caf\xC3\xA9", false},
        {"README", "readme", false},
        {"\xC3\x85", "A\xCC\x8A", true},     // Å, and A with a ring above
        {"\xE2\x84\xAB", "\xC3\x85", true},  // the Ångström sign is Å in NFC
        {".", ".", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.asked) + " / " + testing::PrintToString(c.stored));
        EXPECT_EQ(hc::lookupAnswers(c.asked, c.stored), c.answers);
    }
}

TEST(VolumeNames, TheProbeRecognisesADataFolderByItsFiles) {
    hctest::TempDir base;
    fs::create_directories(base / "both");
    hctest::writeFile(base / "both" / "drive.sqlite", "");
    hctest::writeFile(base / "both" / "session.json", "");
    fs::create_directories(base / "mirror-only");
    hctest::writeFile(base / "mirror-only" / "drive.sqlite", "");
    fs::create_directories(base / "session-only");
    fs::create_directories(base / "session-only" / "session.json");  // any kind of item
    fs::create_directories(base / "empty");
    hctest::writeFile(base / "file", "");
    struct {
        std::string name;
        hc::DataFolderKind kind;
    } cases[] = {
        {"both", hc::DataFolderKind::recognised},
        {"mirror-only", hc::DataFolderKind::recognised},
        {"session-only", hc::DataFolderKind::recognised},
        {"empty", hc::DataFolderKind::notRecognised},
        {"file", hc::DataFolderKind::missing},
        {"absent", hc::DataFolderKind::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hc::probeDataFolder(base / c.name), c.kind);
    }
}

TEST(VolumeNames, TheIdentifierHashesTheStandardizedPath) {
    EXPECT_EQ(hc::volumeIdentifier("/tmp/data"), "C777CF0F-F3CB-5206-97E6-3F958633B314");
    for (const char* same : {"/tmp/./data", "/tmp/data/", "/tmp/x/../data", "//tmp/data"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(hc::volumeIdentifier(same), "C777CF0F-F3CB-5206-97E6-3F958633B314");
    }
    // A link is not resolved: its path names another identifier.
    hctest::TempDir base;
    fs::create_directories(base / "target");
    fs::create_directory_symlink(base / "target", base / "link");
    EXPECT_NE(hc::volumeIdentifier(base / "link"), hc::volumeIdentifier(base / "target"));
    EXPECT_EQ(hc::standardizedPath(base / "link" / "."), base / "link");
}

TEST(VolumeInodes, TheRootSwapsWithInodeOne) {
    struct {
        uint64_t item, inode;
    } cases[] = {{2, 1}, {1, 2}, {16, 16}, {0x8000000000000010ull, 0x8000000000000010ull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(hc::HalcyraVolume::inodeOf(c.item), c.inode);
        EXPECT_EQ(hc::HalcyraVolume::itemOf(c.inode), c.item);
    }
}

}  // namespace
