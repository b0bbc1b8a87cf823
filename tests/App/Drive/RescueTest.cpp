// Moving the files the daemon had not uploaded into Downloads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Drive/UnuploadedRescue.h"
#include "common/TestSupport.h"

namespace streamingtest {
namespace {

namespace fs = std::filesystem;
using hc::app::UnuploadedRescue;

// These tests lay out manifest and content pairs in a temporary outbox and staging folder, run the
// rescue, and compare what each folder holds afterwards. Most of the rules sit in one table: which
// files are moved, what they are called in the rescue folder, and what may stay behind. Separate
// tests cover missing folders, a rescue folder that can't be made, and the message shown to the
// user. Folders are compared as maps from name to content, so the order of listing doesn't matter.
struct Pair {
    std::string folder;                  // "outbox" or "staging"
    std::string base;                    // file names <base>.json and <base>.data
    std::string manifest;                // the manifest's text
    std::optional<std::string> content;  // none: no .data file
};

std::string manifest(const std::string& name, bool nodeId = false) {
    return std::string("{\"id\":\"x\",\"parentId\":\"root\",\"mtime\":1,\"name\":") + "\"" + name +
           "\"" + (nodeId ? ",\"nodeId\":\"n1\"" : "") + "}";
}

// Lists one level only, with a subfolder shown as "(folder)". A missing folder sets the error code
// and gives an empty map, so callers needn't check that it exists.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory()) {
            files[it->path().filename().string()] = "(folder)";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        files[it->path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
}

class RescueTest : public ::testing::Test {
  protected:
    // Built anew for each call from paths alone; the folders needn't exist yet.
    UnuploadedRescue rescue() const {
        return {dir / "outbox", dir / "staging", dir / "Downloads" / UnuploadedRescue::folderName};
    }
    void write(const Pair& p) {
        fs::create_directories(dir / p.folder);
        std::ofstream(dir / p.folder / (p.base + ".json")) << p.manifest;
        // Without content no .data file is written, which gives the case of a manifest standing
        // alone.
        if (p.content) std::ofstream(dir / p.folder / (p.base + ".data")) << *p.content;
    }
    hctest::TempDir dir;
};

TEST_F(RescueTest, Cases) {
    struct Case {
        std::string name;
        std::vector<Pair> pairs;
        std::map<std::string, std::string> before;    // already in the rescue folder
        std::map<std::string, std::string> rescued;   // the rescue folder afterwards
        // These files are also put into the outbox before the run, so a case here means "was there
        // and was left alone".
        std::map<std::string, std::string> leftOver;  // outbox and staging afterwards
        size_t moved;
    };
    // Two files of one name become "Notes.txt" and "Notes 2.txt", while a staged new file is
    // dropped if its name was already rescued. Files that share a name within one folder also
    // share their content, because the order in which a directory is read isn't fixed and either
    // may come first. In the hostile names each slash becomes a colon, control characters vanish,
    // and ".." or an empty name becomes "Untitled".
    const std::vector<Case> cases = {
        {"one outbox file",
         {{"outbox", "a", manifest("Notes.txt"), "v1"}},
         {},
         {{"Notes.txt", "v1"}},
         {},
         1},
        {"same name twice, then a staged new file of that name",
         {{"outbox", "a", manifest("Notes.txt"), "one"},
          {"outbox", "b", manifest("Notes.txt"), "one"},
          {"staging", "c", manifest("Notes.txt"), "staged"}},
         {},
         {{"Notes.txt", "one"}, {"Notes 2.txt", "one"}},
         {},
         2},
        {"staged change of an existing item",
         {{"staging", "a", manifest("Report.pdf", true), "x"}},
         {},
         {},
         {},
         0},
        {"two staged new files of one name",
         {{"staging", "a", manifest("Draft", false), "d"},
          {"staging", "b", manifest("Draft", false), "d"}},
         {},
         {{"Draft", "d"}},
         {},
         1},
        {"a name already in the rescue folder",
         {{"outbox", "a", manifest("Notes.txt"), "new"}},
         {{"Notes.txt", "old"}},
         {{"Notes.txt", "old"}, {"Notes 2.txt", "new"}},
         {},
         1},
        {"a manifest without its content",
         {{"outbox", "a", manifest("Gone.txt"), std::nullopt}},
         {},
         {},
         {},
         0},
        {"manifests that don't decode keep their content under its own name",
         {{"outbox", "a", "not json", "kept"},
          {"outbox", "b", "{\"nodeId\":\"n\"}", "kept too"},
          {"staging", "c", "{\"name\":42}", "staged"}},
         {},
         {{"a.data", "kept"}, {"b.data", "kept too"}, {"c.data", "staged"}},
         {},
         3},
        {"hostile names stay inside the rescue folder",
         {{"outbox", "a", manifest("../../escape.txt"), "1"},
          {"outbox", "b", manifest("/etc/passwd"), "2"},
          {"outbox", "c", manifest(".."), "u"},
          {"outbox", "d", manifest(""), "u"},
          {"outbox", "e", manifest("a\\u0001b\\nc"), "5"}},
         {},
         {{"..:..:escape.txt", "1"},
          {":etc:passwd", "2"},
          {"Untitled", "u"},
          {"Untitled 2", "u"},
          {"abc", "5"}},
         {},
         5},
        {"other files are passed over",
         {{"outbox", "a", manifest("A"), "a"}},
         {},
         {{"A", "a"}},
         {{"stray.tmp", "s"}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one temporary folder, so whatever the previous case left has to go
        // first.
        fs::remove_all(dir / "outbox");
        fs::remove_all(dir / "staging");
        fs::remove_all(dir / "Downloads");
        for (const Pair& p : c.pairs) write(p);
        for (const auto& [name, text] : c.leftOver) {
            fs::create_directories(dir / "outbox");
            std::ofstream(dir / "outbox" / name) << text;
        }
        for (const auto& [name, text] : c.before) {
            fs::create_directories(rescue().rescueFolder);
            std::ofstream(rescue().rescueFolder / name) << text;
        }
        std::vector<fs::path> moved = rescue().run();
        // Counts the files moved in this run only; one that was in the rescue folder before, such
        // as the old "Notes.txt", isn't included.
        EXPECT_EQ(moved.size(), c.moved);
        for (const fs::path& m : moved) EXPECT_EQ(m.parent_path(), rescue().rescueFolder);
        EXPECT_EQ(contentsOf(rescue().rescueFolder), c.rescued);
        // Nothing was written beside the rescue folder.
        EXPECT_LE(contentsOf(dir / "Downloads").size(), 1u);
        std::map<std::string, std::string> left = contentsOf(dir / "outbox");
        // Outbox and staging are checked together, so a pair that was dropped and not rescued must
        // be gone from both.
        left.merge(contentsOf(dir / "staging"));
        EXPECT_EQ(left, c.leftOver);
        // The rescue folder is made only when something goes into it; a run that rescues nothing
        // leaves no empty folder in Downloads.
        EXPECT_EQ(fs::exists(rescue().rescueFolder), !c.rescued.empty());
    }
}

TEST_F(RescueTest, MissingFoldersRescueNothing) {
    EXPECT_TRUE(rescue().run().empty());
    EXPECT_FALSE(fs::exists(dir / "Downloads"));
}

TEST_F(RescueTest, ContentIsKeptWhenTheMoveFails) {
    write({"outbox", "a", manifest("Notes.txt"), "keep me"});
    // Downloads is a file: the rescue folder can't be made.
    std::ofstream(dir / "Downloads") << "in the way";
    // A failed move is reported by an empty result and not by an exception.
    EXPECT_TRUE(rescue().run().empty());
    EXPECT_TRUE(fs::exists(dir / "outbox" / "a.data"));
    // The manifest must stay along with the content, since it holds the file's name for a later
    // attempt.
    EXPECT_TRUE(fs::exists(dir / "outbox" / "a.json"));
}

// One file is named by the last part of its path, here with the number it got in the rescue
// folder; several are only counted. The paths don't exist, so the text is made from the strings
// alone.
TEST(RescueMessage, Texts) {
    EXPECT_EQ(UnuploadedRescue::message({"/d/Halcyra (not uploaded)/Notes 2.txt"}),
              "\u201cNotes 2.txt\u201d hadn't uploaded. It's in Downloads \u203a Halcyra (not "
              "uploaded).");
    EXPECT_EQ(UnuploadedRescue::message({"/d/a", "/d/b", "/d/c"}),
              "3 files hadn't uploaded. They're in Downloads \u203a Halcyra (not uploaded).");
}

}  // namespace
}  // namespace streamingtest
