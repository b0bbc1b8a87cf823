// The daemon's rules that need no mount: its command line, read-only
// options, names at the kernel's edge, the data-folder probe, the volume
// identifier, the inode numbers and which changes of the mount table end it.

#include <gtest/gtest.h>

#include "DaemonLog.h"
#include "DaemonOptions.h"
#include "HalcyraVolume.h"
#include "OwnMount.h"
#include "VolumeNames.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Checks command-line parsing, log text, file names, folder probing, path identifiers, inode
// numbers and mount tracking by calling the functions directly on literals or on files in a
// temporary directory. Each test walks a table of inputs and expected results, and a scoped trace
// names the row, so a failure points at its input. The tests share no state. Only the mount test
// carries an object from row to row: it is found once, then asked again after each rewrite of the
// table file.
TEST(DaemonArguments, TakeAFolderAMountPointAndOnlyHarmlessOptions) {
    struct {
        std::vector<std::string> args;
        // False means the parser must return the variant's other alternative; the two flags below
        // are then not compared.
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
        // Brackets keep argument boundaries visible in a failure: [-o][ro] and [-oro] are
        // different inputs with the same meaning.
        for (const auto& a : c.args) text += "[" + a + "]";
        SCOPED_TRACE(text);
        auto parsed = hc::parseDaemonArguments(c.args);
        // This has to be an ASSERT: std::get below would throw if a row expected to parse did not.
        // A mismatch ends the test, so later rows do not run.
        ASSERT_EQ(std::holds_alternative<hc::DaemonOptions>(parsed), c.ok);
        if (!c.ok) continue;
        const auto& options = std::get<hc::DaemonOptions>(parsed);
        EXPECT_EQ(options.dataFolder, "/data");
        EXPECT_EQ(options.mountPoint, "/mnt");
        // Read-only wins over rw in the same list: "rw,ro" must give true, while "rw" alone gives
        // false.
        EXPECT_EQ(options.readOnly, c.readOnly);
        EXPECT_EQ(options.foreground, c.foreground);
    }
}

// The list is matched by whole, case-sensitive words between commas. Empty pieces are skipped, so
// ",,ro" counts, but "noro", "RO" and "-rdonly" do not. An empty list is not read-only.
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

// More than the query goes: user name, password and fragment are dropped too, while scheme, host,
// port and path stay. A closing quote ends the address and survives, and text with no real address
// passes through unchanged.
TEST(DaemonLog, ErrorTextsLoseTheQueriesOfTheirURLs) {
    struct {
        std::string text, logged;
    } cases[] = {
        {"no address here", "no address here"},
        {"GET https://store.example/b/k?X-Sig=abc&e=1 failed",
         "GET https://store.example/b/k failed"},
        {"at http://user:pw@127.0.0.1:8080/v1/me#frag", "at http://127.0.0.1:8080/v1/me"},
        {"two: https://a.example/x?s=1 and https://b.example/y?t=2",
         "two: https://a.example/x and https://b.example/y"},
        {"\"https://q.example/?token=secret\"", "\"https://q.example/\""},
        {"odd :// alone", "odd :// alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hc::loggableText(c.text), c.logged);
    }
}

TEST(VolumeNames, IllFormedUTF8BecomesReplacementCharacters) {
    struct {
        // A literal is split where a letter follows an escape, because "\xFFb" would be read as
        // one longer hex escape.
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
        // The printed form escapes raw bytes, so ill-formed input stays readable in the failure
        // message.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // The number of replacements matters as well as their place. E2 82 is a valid beginning
        // and yields one, but A0 can't follow ED, so ED A0 80 yields three.
        EXPECT_EQ(hc::repairedUTF8(c.bytes), c.text);
    }
}

// Both names are compared in composed form, so it doesn't matter which side is decomposed: "e"
// followed by CC 81 equals C3 A9 either way round. Case still counts, so "README" does not answer
// for "readme".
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
    // Empty files are enough here: recognition depends on an item of that name being present, not
    // on its contents.
    hctest::writeFile(base / "both" / "drive.sqlite", "");
    hctest::writeFile(base / "both" / "session.json", "");
    fs::create_directories(base / "mirror-only");
    hctest::writeFile(base / "mirror-only" / "drive.sqlite", "");
    fs::create_directories(base / "session-only");
    fs::create_directories(base / "session-only" / "session.json");  // any kind of item
    fs::create_directories(base / "empty");
    // A plain file where a folder is expected must be reported as missing, the same as a path that
    // doesn't exist, and not as an unrecognised folder.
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
    // The literal pins the exact result, so a change to the hashing or to the path clean-up shows
    // up here.
    EXPECT_EQ(hc::volumeIdentifier("/tmp/data"), "C777CF0F-F3CB-5206-97E6-3F958633B314");
    // Each spelling must reduce to /tmp/data before hashing: dot segments, a trailing slash and a
    // doubled leading slash all have to disappear.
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

// The mapping is an exchange, which keeps it one-to-one: item 2 becomes inode 1, the number FUSE
// reserves for the root, so item 1 must take inode 2. Other numbers pass through, including one
// with the top bit set, which a narrower type would damage.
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

// The daemon's disk is the last drive entry at its mount point when it has
// just mounted, and stays mounted while any entry has its device numbers:
// something mounted over it or a bind mount of it elsewhere, made or gone,
// leaves it mounted; only when no entry has them is it gone, whatever now
// sits at its mount point. A table that can't be read tells nothing.
TEST(OwnMount, OnlyTheLastEntryOfItsFileSystemLeavingTheTableEndsIt) {
    // These are lines in the format of /proc/self/mountinfo: mount ID, parent ID, device numbers,
    // root, mount point, options, then file system type and source after the dash.
    const std::string root = "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
    const std::string under = "58 22 0:49 / /mnt/disk rw shared:2 - tmpfs tmpfs rw\n";
    const std::string disk =
        "60 58 0:50 / /mnt/disk rw,nosuid,nodev shared:3 - fuse.HalcyraFS /data "
        "rw,user_id=0,group_id=0\n";
    const std::string over = "61 60 0:51 / /mnt/disk rw shared:4 - tmpfs tmpfs rw\n";
    const std::string bind =
        "62 22 0:50 / /srv/share rw,nosuid,nodev shared:3 - fuse.HalcyraFS /data "
        "rw,user_id=0,group_id=0\n";
    // This has the same mount point, type and source as the first disk; its device is 0:52 instead
    // of 0:50, so matching by path or source would mistake one for the other.
    const std::string another =
        "63 58 0:52 / /mnt/disk rw,nosuid,nodev shared:5 - fuse.HalcyraFS /data "
        "rw,user_id=0,group_id=0\n";
    hctest::TempDir dir;
    const fs::path table = dir / "mountinfo";
    hctest::writeFile(table, root + under + disk);
    // Two entries sit at /mnt/disk, 0:49 and then 0:50; the later one must be chosen.
    std::optional<hc::OwnMount> own = hc::OwnMount::find("/mnt/disk", table.string());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->entry().device, "0:50");
    EXPECT_GE(own->changes(), 0);
    EXPECT_FALSE(hc::OwnMount::find("/srv/share", table.string()));
    // While searching, an unreadable table gives no result, unlike the later check, where it
    // leaves the disk counted as mounted.
    EXPECT_FALSE(hc::OwnMount::find("/mnt/disk", (dir / "missing").string()));

    struct Case {
        const char* what;
        std::optional<std::string> table;  // none: the table can't be read
        bool mounted;
    } cases[] = {
        {"as mounted", root + under + disk, true},
        {"something mounted over it", root + under + disk + over, true},
        {"a bind mount of it elsewhere", root + under + disk + bind, true},
        {"unmounted, its bind mount elsewhere kept", root + under + bind, true},
        {"unreadable", std::nullopt, true},
        {"unmounted", root + under, false},
        {"unmounted, another drive mounted at its point", root + under + another, false},
        {"unmounted with what was mounted over it", root, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the old table first makes the row without one a missing file. The same object
        // is asked each time, so its answer has to come from reading the path again.
        fs::remove(table);
        if (c.table) hctest::writeFile(table, *c.table);
        EXPECT_EQ(own->mounted(), c.mounted);
    }
}

}  // namespace
