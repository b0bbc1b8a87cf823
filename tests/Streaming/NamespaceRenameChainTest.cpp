// New files saved over files of the service (a temporary file renamed onto
// the name), then renamed, replaced or removed again, also while uploads are
// on their way: the service ends with what the disk shows, and a name the
// disk no longer shows never comes back.

#include "NamespaceFixture.h"

using namespace namespacetest;
namespace fs = std::filesystem;

namespace {

class NamespaceRenameChain : public NamespaceTest {
  protected:
    std::string rename(ItemID id, ItemID dir, const std::string& to,
                       std::optional<ItemID> over = std::nullopt) {
        return drive->rename(id, dir, drive->item(id)->name(), to, dir, over);
    }
    ItemID remoteIn(ItemID dir, const std::string& name, const std::string& bytes) {
        uploadFile(nodeOf(dir), name, bytes);
        sync();
        return drive->lookup(name, dir).id;
    }
    // The service's content of `name` in the folder.
    std::string remoteText(ItemID dir, const std::string& name) {
        drive->engine()->sync();
        auto node = drive->mirror()->child(nodeOf(dir), name);
        if (!node) return "<missing>";
        const fs::path into = data / ("remote-" + std::to_string(++downloads_));
        drive->engine()->download(*node, into);
        return hctest::readFile(into);
    }
    std::string contentOf(ItemID dir, const std::string& name) {
        try {
            return text(drive->read(drive->lookup(name, dir).id, 0, 1 << 20));
        } catch (const std::exception& e) {
            return std::string("<") + e.what() + ">";
        }
    }
    // Holds the next upload on the service for a moment, so that what the
    // case does next happens while it runs.
    void holdNextUpload() { delayNext("POST", "/v1/uploads", 700); }

  private:
    int downloads_ = 0;
};

TEST_F(NamespaceRenameChain, TheServiceEndsWithWhatTheDiskShows) {
    struct Case {
        std::string label;
        // Starts from "old.txt" on the service (item `old`) in `dir`.
        std::function<void(ItemID dir, ItemID old)> steps;
        // The names the service and the listing end with; the first holds `bytes`.
        std::vector<std::string> expected;
        std::string bytes;
    };
    // A new file "p.tmp" holding "from p", saved over `old` and still open.
    const auto saveP = [&](ItemID dir, ItemID old) {
        const ItemID p = openFile("p.tmp", dir, "from p");
        EXPECT_EQ(rename(p, dir, "old.txt", old), "old.txt");
        return p;
    };
    // `p` saved over `old` and closed (its upload held on the service when
    // `held`), then a new file "q.tmp" holding "from q" saved over `p`: q,
    // still open.
    const auto saveTwice = [&](ItemID dir, ItemID old, bool held) {
        const ItemID p = saveP(dir, old);
        if (held) holdNextUpload();
        drive->close(p, false, false);
        const ItemID q = openFile("q.tmp", dir, "from q");
        EXPECT_EQ(rename(q, dir, "old.txt", p), "old.txt");
        return q;
    };
    const std::vector<Case> cases = {
        {"saved over, then renamed on to a free name",
         [&](ItemID dir, ItemID old) {
             const ItemID p = saveP(dir, old);
             EXPECT_EQ(rename(p, dir, "new.txt"), "new.txt");
             drive->close(p, false, false);
         },
         {"new.txt"},
         "from p"},
        {"saved over, then removed",
         [&](ItemID dir, ItemID old) {
             const ItemID p = saveP(dir, old);
             drive->close(p, false, false);
             drive->remove(p, "old.txt", dir);
         },
         {},
         ""},
        {"saved over twice",
         [&](ItemID dir, ItemID old) { drive->close(saveTwice(dir, old, false), false, false); },
         {"old.txt"},
         "from q"},
        {"saved over twice, the first upload still running",
         [&](ItemID dir, ItemID old) { drive->close(saveTwice(dir, old, true), false, false); },
         {"old.txt"},
         "from q"},
        {"saved over twice, then renamed on",
         [&](ItemID dir, ItemID old) {
             const ItemID q = saveTwice(dir, old, false);
             EXPECT_EQ(rename(q, dir, "last.txt"), "last.txt");
             drive->close(q, false, false);
         },
         {"last.txt"},
         "from q"},
        {"saved over while its own first upload runs",
         [&](ItemID dir, ItemID old) {
             holdNextUpload();
             const ItemID q = closedFile("q.txt", dir, "from q");
             EXPECT_EQ(rename(q, dir, "old.txt", old), "old.txt");
         },
         {"old.txt"},
         "from q"},
        {"an edited file renamed while its upload runs, then saved over",
         [&](ItemID dir, ItemID old) {
             drive->open(old, false, true);
             drive->write(old, 0, "EDIT");
             holdNextUpload();
             drive->close(old, false, false);
             EXPECT_EQ(rename(old, dir, "moved.txt"), "moved.txt");
             const ItemID q = closedFile("q.tmp", dir, "from q");
             EXPECT_EQ(rename(q, dir, "moved.txt", old), "moved.txt");
         },
         {"moved.txt"},
         "from q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ItemID dir = folder(c.label);
        const ItemID old = remoteIn(dir, "old.txt", "the service's");
        c.steps(dir, old);
        ASSERT_TRUE(drive->waitForUploads(30));

        EXPECT_EQ(remoteNames(nodeOf(dir)), c.expected);
        EXPECT_EQ(names(dir), c.expected);
        if (c.expected.empty()) continue;
        EXPECT_EQ(remoteText(dir, c.expected[0]), c.bytes);
        EXPECT_EQ(contentOf(dir, c.expected[0]), c.bytes);
    }
}

// A file replaced on the disk while the upload of its last edit runs: the
// upload fails on the service, and the edit is dropped rather than kept for a
// later run, which would bring the replaced file back.
TEST_F(NamespaceRenameChain, AFileReplacedWhileItsUploadRunsStaysGoneAfterARestart) {
    const ItemID dir = folder("replaced");
    const ItemID gone = remoteIn(dir, "gone.txt", "replaced");
    const ItemID kept = remoteIn(dir, "kept.txt", "kept");
    drive->open(gone, false, true);
    drive->write(gone, 0, "EDIT");
    const int before = uploadsStarted();
    holdNextUpload();
    drive->close(gone, false, false);
    // Replaced once the service holds the upload's start.
    ASSERT_TRUE(eventually([&] { return uploadsStarted() > before; }));
    EXPECT_EQ(rename(kept, dir, "gone.txt", gone), "gone.txt");
    drive->shutdown(2);
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());

    drive = restart();
    recoverAndUpload(*drive);
    const ItemID again = drive->lookup("replaced", root).id;
    EXPECT_EQ(remoteNames(nodeOf(again)), std::vector<std::string>{"gone.txt"});
    EXPECT_EQ(remoteText(again, "gone.txt"), "kept");
}

}  // namespace
