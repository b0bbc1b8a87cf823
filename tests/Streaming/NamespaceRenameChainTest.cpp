// New files saved over files of the service (a temporary file renamed onto
// the name), then renamed, replaced or removed again, also while uploads are
// on their way: the service ends with what the disk shows, and a name the
// disk no longer shows never comes back.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

#include "NamespaceFixture.h"

using drivetest::errnoOf;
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
    // Closes a file open for writing and returns once the service holds
    // its upload's start (see holdNextUpload) until letGo().
    void closeHoldingStart(ItemID id) {
        const int started = uploadsStarted();
        holdNextUpload();
        drive->close(id, false, false);
        ASSERT_TRUE(eventually([&] { return uploadsStarted() > started; }));
    }
    // Closes a file open for writing and returns once the service holds
    // its upload's completion (for a second and a half).
    void closeHoldingCompletion(ItemID id) {
        const int completed = completesAsked();
        delayNext("POST", completePath, 1500);
        drive->close(id, false, false);
        ASSERT_TRUE(eventually([&] { return completesAsked() > completed; }));
    }
    // The folder holds `name` alone, with `text`, on the service and on the disk.
    void expectAlone(ItemID dir, const std::string& name, const std::string& text) {
        const std::vector<std::string> expected{name};
        EXPECT_EQ(remoteNames(nodeOf(dir)), expected);
        EXPECT_EQ(names(dir), expected);
        EXPECT_EQ(remoteText(dir, name), text);
        EXPECT_EQ(contentOf(dir, name), text);
    }
    // The names under the folder in Recently Deleted (after a sync).
    std::vector<std::string> trashedNames(ItemID dir) {
        drive->engine()->sync();
        std::vector<std::string> out;
        for (const hc::LocalNode& n : drive->mirror()->children(nodeOf(dir), true))
            if (n.isDeleted()) out.push_back(n.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string contentOf(ItemID dir, const std::string& name) {
        try {
            return text(drive->read(drive->lookup(name, dir).id, 0, 1 << 20));
        } catch (const std::exception& e) {
            return std::string("<") + e.what() + ">";
        }
    }
    // Holds the next upload's start on the service until letGo(), so that
    // what the case does next happens while it runs.
    void holdNextUpload() {
        held_.push_back("start-" + std::to_string(++holds_));
        control().script({.path = "/v1/uploads", .method = "POST", .hold = held_.back()});
    }
    // Lets every upload held by holdNextUpload go on.
    void letGo() {
        for (const std::string& name : held_) control().release(name);
        held_.clear();
    }
    // Lets held uploads go on, then waits for every upload to end.
    bool uploadsEnd() {
        letGo();
        return drive->waitForUploads(30);
    }
    static constexpr const char* completePath = "/v1/uploads/[^/]+/complete";
    // How many requests of the method to a path matching `path` the
    // service received so far.
    int asked(const std::string& method, const char* path) {
        const std::regex pattern(path);
        int count = 0;
        for (const auto& r : control().requests()) {
            const std::string target = r.value("target", "");
            if (r.value("method", "") == method &&
                std::regex_match(target.substr(0, target.find('?')), pattern))
                ++count;
        }
        return count;
    }
    // How many requests to complete an upload the service received so far.
    int completesAsked() { return asked("POST", completePath); }
    static constexpr const char* nodePath = "/v1/nodes/[^/]+";

    // Closes the new file `a.txt` of `dir` and brings its upload to where
    // the service made its node under "a 2.txt" (another device took a.txt
    // first) with the answer lost, the repeated completion held for three
    // seconds, and a sync has listed the node.
    void listUnderNumberedNameWhileCompleting(ItemID dir, ItemID file) {
        closeHoldingStart(file);
        uploadFile(nodeOf(dir), "a.txt", "another device's");
        const int completed = completesAsked();
        control().script({.path = completePath, .method = "POST", .delayMs = 1});
        control().script({.path = completePath, .method = "POST", .dropAfter = 0});
        control().script({.path = completePath, .method = "POST", .delayMs = 3000});
        letGo();
        ASSERT_TRUE(eventually([&] { return completesAsked() >= completed + 3; }));
        drive->engine()->sync();
        ASSERT_TRUE(drive->mirror()->child(nodeOf(dir), "a 2.txt").has_value());
    }

  private:
    int downloads_ = 0;
    int holds_ = 0;
    std::vector<std::string> held_;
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
        ASSERT_TRUE(uploadsEnd());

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
    // Replaced once the service holds the upload's start.
    closeHoldingStart(gone);
    EXPECT_EQ(rename(kept, dir, "gone.txt", gone), "gone.txt");
    letGo();
    drive->shutdown(2);
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());

    drive = restart();
    recoverAndUpload(*drive);
    const ItemID again = drive->lookup("replaced", root).id;
    EXPECT_EQ(remoteNames(nodeOf(again)), std::vector<std::string>{"gone.txt"});
    EXPECT_EQ(remoteText(again, "gone.txt"), "kept");
}

// The outbox runner claims a file's last edit (left there by a failed
// upload) from the manifest it read, and the file is replaced on the disk
// and let go of by the kernel before the runner looks for it. The
// replacement marked the claimed snapshot withdrawn; the runner, finding no
// item, must go by that mark: the edit is dropped, and the replaced file's
// node stays in Recently Deleted instead of coming back with the edit.
TEST_F(NamespaceRenameChain, AnEditTheRunnerClaimsAsItsFileIsReplacedAndForgottenStaysGone) {
    // Holds the first upload the runner claims once armed, until let go.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        std::optional<std::string> claimed;
        bool go = false;
    };
    auto hold = std::make_shared<Hold>();
    drive->stop();
    drive = makeDrive({.files = files, .runnerClaimed = [hold](const std::string& id) {
                           std::unique_lock guard(hold->mutex);
                           if (!hold->armed || hold->claimed) return;
                           hold->claimed = id;
                           hold->changed.notify_all();
                           hold->changed.wait(guard, [&] { return hold->go; });
                       }});
    // The runner goes on at the latest as the test ends, also after a failure.
    struct LetGo {
        std::shared_ptr<Hold> hold;
        void operator()() const {
            std::lock_guard guard(hold->mutex);
            hold->go = true;
            hold->changed.notify_all();
        }
        ~LetGo() { (*this)(); }
    } letRunnerGo{hold};

    const ItemID dir = folder("claimed");
    const ItemID gone = remoteIn(dir, "gone.txt", "replaced");
    const ItemID kept = remoteIn(dir, "kept.txt", "kept");
    // The edit's own upload fails: the snapshot waits for the runner.
    control().script({.path = "/v1/uploads", .method = "POST", .times = 1'000'000, .status = 503});
    drive->open(gone, false, true);
    drive->write(gone, 0, "EDIT");
    drive->close(gone, false, false);
    const std::vector<std::string> waiting = namesIn(drive->outboxDir(), ".json");
    ASSERT_EQ(waiting.size(), 1u);
    {
        std::lock_guard guard(hold->mutex);
        hold->armed = true;
    }
    // Until the item's own upload has failed, the runner leaves the snapshot to it.
    ASSERT_TRUE(eventually([&] {
        drive->kickOutbox();
        std::lock_guard guard(hold->mutex);
        return hold->claimed.has_value();
    }));
    EXPECT_EQ(*hold->claimed + ".json", waiting[0]);

    control().clearFaults();
    EXPECT_EQ(rename(kept, dir, "gone.txt", gone), "gone.txt");
    drive->reclaim(gone);
    letRunnerGo();
    ASSERT_TRUE(uploadsEnd());

    expectAlone(dir, "gone.txt", "kept");
    EXPECT_EQ(trashedNames(dir), std::vector<std::string>{"gone.txt"});
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
}

// New file D is renamed onto the name of new file A while A's first upload
// completes (held on the service) and D's first upload runs. The rename is a
// step of both files' chains: it comes after A's completion and adoption, so
// D takes over the node A's upload made, and D's own first upload, started
// under d.txt, is discarded: D's next snapshot takes its bytes to that node.
// The service ends with D at a.txt, as the disk shows, and nothing of D
// under d.txt, not even in Recently Deleted.
TEST_F(NamespaceRenameChain, ARenameOntoAFileWhoseUploadCompletesComesAfterThatCompletion) {
    const ItemID dir = folder("carried");
    const ItemID a = openFile("a.txt", dir, "from a");
    const ItemID d = openFile("d.txt", dir, "from d");

    // A's commit is held.
    const int completed = completesAsked();
    delayNext("POST", completePath, 1000);
    drive->close(a, false, false);
    ASSERT_TRUE(eventually([&] { return completesAsked() > completed; }));

    // D's upload starts under d.txt and is held: the rename waits for A's
    // chain, so it lands after A's completion and before D's last check.
    // D then commits after A.
    closeHoldingStart(d);
    EXPECT_EQ(rename(d, dir, "a.txt", a), "a.txt");
    // A was bound to its node before the rename replaced it, and D's upload
    // had not asked to complete yet.
    EXPECT_TRUE(drive->item(a)->backing().isRemote());
    EXPECT_EQ(completesAsked(), completed + 1);
    ASSERT_TRUE(uploadsEnd());
    expectAlone(dir, "a.txt", "from d");
    EXPECT_EQ(trashedNames(dir), std::vector<std::string>{});
}

// A file of the service renamed onto the name of a new file whose first
// upload is completing: the rename waits for that completion and its
// adoption, then replaces the node the upload made, which goes to Recently
// Deleted under its own name. No numbered copy of the new file is made.
TEST_F(NamespaceRenameChain, ARenameOntoANewFileWaitsForItsCompletionThenReplacesItsNode) {
    const ItemID dir = folder("ordered");
    const ItemID moving = remoteIn(dir, "r.txt", "from r");
    const ItemID target = openFile("a.txt", dir, "from a");
    closeHoldingCompletion(target);
    EXPECT_EQ(rename(moving, dir, "a.txt", target), "a.txt");
    EXPECT_TRUE(drive->item(target)->backing().isRemote());
    ASSERT_TRUE(uploadsEnd());
    expectAlone(dir, "a.txt", "from r");
    EXPECT_EQ(trashedNames(dir), std::vector<std::string>{"a.txt"});
}

// A file removed while its first upload completes: the trash is the file's
// next step, after the upload bound it to its node, so that node goes to
// Recently Deleted and nothing of the file stays live on the service.
TEST_F(NamespaceRenameChain, AFileRemovedWhileItsFirstUploadCompletesEndsInRecentlyDeleted) {
    const ItemID dir = folder("removed");
    const ItemID id = openFile("gone.txt", dir, "bytes");
    closeHoldingCompletion(id);
    drive->remove(id, "gone.txt", dir);
    EXPECT_TRUE(drive->item(id)->backing().isRemote());
    ASSERT_TRUE(uploadsEnd());

    EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{});
    EXPECT_EQ(trashedNames(dir), std::vector<std::string>{"gone.txt"});
    EXPECT_EQ(names(dir), std::vector<std::string>{});
}

// A new file removed while its first upload sends its parts is only
// forgotten: the upload is discarded before it completes, so no node of it
// ever takes the name, which a file made there since holds alone; nothing
// goes to Recently Deleted.
TEST_F(NamespaceRenameChain, ANewFileRemovedWhileItUploadsNeverReachesTheService) {
    const ItemID dir = folder("forgotten");
    const ItemID gone = openFile("d.txt", dir, "removed");
    closeHoldingStart(gone);
    drive->remove(gone, "d.txt", dir);
    closedFile("d.txt", dir, "kept");
    ASSERT_TRUE(uploadsEnd());

    expectAlone(dir, "d.txt", "kept");
    EXPECT_EQ(trashedNames(dir), std::vector<std::string>{});
}

// A file of the service moved to another folder under another name while the
// upload of its edit runs. While the upload completes, the move is the file's
// next step. While it sends its parts, the move reaches the service at once;
// the completion, made in the folder the upload started in, puts the node
// back there, and the same step moves it to the new place again, the disk
// listing the file at the new place only meanwhile. Either way the service
// ends with the new version at the new place, and nothing moves it back.
TEST_F(NamespaceRenameChain, AMoveWhileAVersionUploadsEndsAtTheNewPlaceWithTheNewVersion) {
    struct Case {
        std::string label;
        bool sendingParts;  // else completing
    };
    for (const Case& c : {Case{"completing", false}, Case{"sending parts", true}}) {
        SCOPED_TRACE(c.label);
        const ItemID from = folder("from, " + c.label);
        const ItemID to = folder("to, " + c.label);
        const ItemID id = remoteIn(from, "v.txt", "old");
        drive->open(id, false, true);
        drive->write(id, 0, "new");
        if (c.sendingParts) {
            closeHoldingStart(id);
        } else {
            closeHoldingCompletion(id);
        }
        EXPECT_EQ(drive->rename(id, from, "v.txt", "w.txt", to), "w.txt");
        if (c.sendingParts) {
            // The step's move back to the new place is held on the service.
            const int moves = asked("PATCH", nodePath);
            delayNext("PATCH", nodePath, 1500);
            letGo();
            ASSERT_TRUE(eventually([&] { return asked("PATCH", nodePath) > moves; }));
            EXPECT_EQ(names(to), std::vector<std::string>{"w.txt"});
            EXPECT_EQ(names(from), std::vector<std::string>{});
            EXPECT_EQ(drive->lookup("w.txt", to).id, id);
        }
        ASSERT_TRUE(uploadsEnd());

        EXPECT_EQ(remoteNames(nodeOf(from)), std::vector<std::string>{});
        EXPECT_EQ(names(from), std::vector<std::string>{});
        expectAlone(to, "w.txt", "new");
    }
}

// A file renamed while its first upload runs onto a name that another device
// gives a file of its own meanwhile: the completion asks for the new name,
// finds it taken, and neither it nor the move that follows in the same step
// replaces that file; both files' bytes stay on the service.
TEST_F(NamespaceRenameChain, ARenameMadeDuringTheUploadNeverReplacesAnotherDevicesFile) {
    const ItemID dir = folder("taken");
    const int started = uploadsStarted();
    const int completed = completesAsked();
    holdNextUpload();
    delayNext("POST", completePath, 1500);
    const ItemID file = closedFile("d.txt", dir, "from d");
    ASSERT_TRUE(eventually([&] { return uploadsStarted() > started; }));
    EXPECT_EQ(rename(file, dir, "x.txt"), "x.txt");
    letGo();
    // The other device's file takes the name while the service holds the
    // upload's commit.
    ASSERT_TRUE(eventually([&] { return completesAsked() > completed; }));
    uploadFile(nodeOf(dir), "x.txt", "another device's");
    ASSERT_TRUE(uploadsEnd());

    const std::vector<std::string> expected{"d.txt", "x.txt"};
    EXPECT_EQ(remoteNames(nodeOf(dir)), expected);
    EXPECT_EQ(remoteText(dir, "x.txt"), "another device's");
    EXPECT_EQ(remoteText(dir, "d.txt"), "from d");
}

// A file that no longer wants the node its first upload is making: the
// upload never leaves a node under the name it started with, which a file
// made there meanwhile holds alone on the service and on the disk. Saved
// over a file of the service, its later snapshot takes the bytes to that
// node and the first upload is discarded; removed, the node it stood for
// goes to Recently Deleted and its upload is discarded; replaced by a file
// that carries its node on, its edit's upload is discarded; renamed to a
// local-only name, its upload completes under that name and goes to
// Recently Deleted; moved into a local-only folder, its upload is discarded.
TEST_F(NamespaceRenameChain, AFileThatNoLongerWantsItsUploadLeavesNoNodeUnderItsOldName) {
    struct Case {
        std::string label;
        // Starts from "old.txt" on the service (item `old`) and "p.tmp"
        // holding "from p" (item `p`, open for writing).
        std::function<void(ItemID dir, ItemID old, ItemID p)> steps;
        // Made once the steps are done, holding "again", while the upload
        // they left runs.
        std::string reused;
        std::vector<std::string> disk;
        std::vector<std::string> service;
        std::vector<std::string> trashed;
        // A name of `service` and the text the service ends with there.
        std::optional<std::pair<std::string, std::string>> saved;
    };
    const std::vector<Case> cases = {
        {"saved over a file of the service while its first upload runs",
         [&](ItemID dir, ItemID old, ItemID p) {
             closeHoldingStart(p);
             EXPECT_EQ(rename(p, dir, "old.txt", old), "old.txt");
         },
         "p.tmp",
         {"old.txt", "p.tmp"},
         {"old.txt", "p.tmp"},
         {},
         std::pair<std::string, std::string>{"old.txt", "from p"}},
        {"saved over a file of the service, then removed, while its first upload runs",
         [&](ItemID dir, ItemID old, ItemID p) {
             closeHoldingStart(p);
             EXPECT_EQ(rename(p, dir, "old.txt", old), "old.txt");
             drive->remove(p, "old.txt", dir);
         },
         "p.tmp",
         {"p.tmp"},
         {"p.tmp"},
         {"old.txt"},
         std::nullopt},
        {"saved over a file of the service, then removed while the node's version uploads",
         [&](ItemID dir, ItemID old, ItemID p) {
             EXPECT_EQ(rename(p, dir, "old.txt", old), "old.txt");
             closeHoldingStart(p);
             drive->remove(p, "old.txt", dir);
         },
         "old.txt",
         {"old.txt"},
         {"old.txt"},
         {"old.txt"},
         std::nullopt},
        {"a file of the service replaced while its edit uploads, the new file renamed on",
         [&](ItemID dir, ItemID old, ItemID p) {
             drive->open(old, false, true);
             drive->write(old, 0, "EDIT");
             closeHoldingStart(old);
             EXPECT_EQ(rename(p, dir, "old.txt", old), "old.txt");
             EXPECT_EQ(rename(p, dir, "moved.txt"), "moved.txt");
             drive->close(p, false, false);
         },
         "old.txt",
         {"moved.txt", "old.txt"},
         {"moved.txt", "old.txt"},
         {},
         std::pair<std::string, std::string>{"moved.txt", "from p"}},
        {"renamed to a local-only name while its first upload runs",
         [&](ItemID dir, ItemID, ItemID p) {
             closeHoldingStart(p);
             EXPECT_EQ(rename(p, dir, "._p"), "._p");
         },
         "p.tmp",
         {"._p", "old.txt", "p.tmp"},
         {"old.txt", "p.tmp"},
         {"._p"},
         std::nullopt},
        {"moved into a local-only folder while its first upload runs",
         [&](ItemID dir, ItemID, ItemID p) {
             closeHoldingStart(p);
             const ItemID stash = drive->createDirectory("._stash", dir).id;
             EXPECT_EQ(drive->rename(p, dir, "p.tmp", "p.tmp", stash), "p.tmp");
         },
         "p.tmp",
         {"._stash", "old.txt", "p.tmp"},
         {"old.txt", "p.tmp"},
         {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ItemID dir = folder(c.label);
        const ItemID old = remoteIn(dir, "old.txt", "the service's");
        const ItemID p = openFile("p.tmp", dir, "from p");
        c.steps(dir, old, p);
        closedFile(c.reused, dir, "again");
        ASSERT_TRUE(uploadsEnd());

        EXPECT_EQ(names(dir), c.disk);
        EXPECT_EQ(remoteNames(nodeOf(dir)), c.service);
        EXPECT_EQ(trashedNames(dir), c.trashed);
        EXPECT_EQ(remoteText(dir, c.reused), "again");
        EXPECT_EQ(contentOf(dir, c.reused), "again");
        if (c.saved) {
            EXPECT_EQ(remoteText(dir, c.saved->first), c.saved->second);
        }
    }
}

// A node that reaches the mirror before the answer of its completion: the
// service made it under a numbered name (another device took the name
// first), the answer was lost and the repeated request is held while a
// sync lists the node. Lookups and listings take it for the uploading
// file's own at once: no second item stands for it, and the disk lists the
// file only where it stands until the completion's step is over.
TEST_F(NamespaceRenameChain, ANodeListedBeforeItsCompletionAnswersIsTheUploadingFilesOwn) {
    const ItemID dir = folder("listed early");
    const ItemID file = openFile("a.txt", dir, "from a");
    ASSERT_NO_FATAL_FAILURE(listUnderNumberedNameWhileCompleting(dir, file));

    EXPECT_EQ(names(dir), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(drive->lookup("a.txt", dir).id, file);
    try {
        drive->lookup("a 2.txt", dir);
        ADD_FAILURE() << "a 2.txt was found while its completion ran";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }

    ASSERT_TRUE(uploadsEnd());
    const std::vector<std::string> both{"a 2.txt", "a.txt"};
    EXPECT_EQ(names(dir), both);
    EXPECT_EQ(remoteNames(nodeOf(dir)), both);
    EXPECT_EQ(drive->lookup("a 2.txt", dir).id, file);
    EXPECT_NE(drive->lookup("a.txt", dir).id, file);
    EXPECT_EQ(contentOf(dir, "a 2.txt"), "from a");
    EXPECT_EQ(contentOf(dir, "a.txt"), "another device's");
}

// A file created under the name that the uploading file's node is listed
// under in the mirror while its completion runs: the disk shows no such
// file yet, so the create answers once the completion's step is over, and
// then as the lookup does: the node is the uploading file's, which now
// holds the name, so an open that creates takes that file.
TEST_F(NamespaceRenameChain, ACreateUnderTheNameOfANodeBeingCompletedAgreesWithTheLookup) {
    const ItemID dir = folder("created meanwhile");
    const ItemID file = openFile("a.txt", dir, "from a");
    ASSERT_NO_FATAL_FAILURE(listUnderNumberedNameWhileCompleting(dir, file));
    EXPECT_EQ(errnoOf([&] { drive->createFile("a 2.txt", dir); }), EEXIST);
    ItemID found = 0;
    EXPECT_EQ(errnoOf([&] { found = drive->lookup("a 2.txt", dir).id; }), 0)
        << "the create found the name taken, the lookup found nothing";
    EXPECT_EQ(found, file);

    ASSERT_TRUE(uploadsEnd());
    const std::vector<std::string> both{"a 2.txt", "a.txt"};
    EXPECT_EQ(names(dir), both);
    EXPECT_EQ(remoteNames(nodeOf(dir)), both);
    EXPECT_EQ(contentOf(dir, "a 2.txt"), "from a");
}

}  // namespace
