// Free Up Space against the development service, with the Trash in the
// test program's temporary XDG_DATA_HOME.

#include <QStandardPaths>

#include "common/TestSupport.h"
#include "FreeUp/FreeUpController.h"
#include "FreeUpFixture.h"

using namespace freeuptest;
using Kind = FreeUpController::PhaseKind;

namespace {

// Each test starts with an empty Trash and drives the controller through scanned() and moved(),
// which turn its signal-based scan and move into calls that return when the work has ended.
class FreeUp : public FreeUpTest {
  protected:
    void SetUp() override {
        FreeUpTest::SetUp();
        // The Trash lies in the test program's data folder, not in the test's own temporary home,
        // so items left by an earlier test would upset the checks that list its entries.
        fs::remove_all(trashFolder());
    }
    // The signal is connected before scan() is called, so a finish raised during the call isn't
    // missed. The slot writes to a local variable and must be disconnected before this returns.
    void scanned(FreeUpController& c) {
        bool done = false;
        auto k = QObject::connect(&c, &FreeUpController::scanFinished, [&] { done = true; });
        c.scan();
        EXPECT_TRUE(waitFor([&] { return done; }));
        QObject::disconnect(k);
    }
    // moveFinished arrives after a failed move too, so a return from here says nothing about
    // success and callers check phase(). The long wait leaves room for the uploads that come
    // before the trashing.
    void moved(FreeUpController& c) {
        bool done = false;
        auto k = QObject::connect(&c, &FreeUpController::moveFinished, [&] { done = true; });
        c.move();
        EXPECT_TRUE(waitFor([&] { return done; }, std::chrono::seconds(60)));
        QObject::disconnect(k);
    }
    // Keeps the controller's order, so comparing with a vector checks the sorting as well as the
    // names.
    std::vector<std::string> names(const FreeUpController& c) {
        std::vector<std::string> out;
        for (const auto& x : c.candidates()) out.push_back(x.name);
        return out;
    }
};

}  // namespace

TEST_F(FreeUp, MoveUploadsTrashesAndUndoPutsBack) {
    const fs::path downloads = home / "Downloads";
    writeFile(downloads / "Interview.mov", std::string(9000, 'v'));
    writeFile(downloads / "Shoot" / "a.raw", "raw a");
    writeFile(downloads / "Shoot" / ".DS_Store", "left out, not a reason to keep");
    writeFile(downloads / "Setup.dmg", "disk image");
    for (const char* p : {"Interview.mov", "Shoot/a.raw", "Shoot/.DS_Store", "Setup.dmg"}) {
        age(downloads / p);
    }
    // Creating entries in a folder renews its modification time, so the folder can only be aged
    // once its files are written.
    age(downloads / "Shoot");
    AppModel& m = readyOver(downloads);
    // Puts a suggestion in place, so that its absence after the move shows that the move cleared
    // it.
    m.setNudge(FreeUpSummary{});
    // A file of the same name already on the drive: the upload is numbered.
    const auto folder = m.engine()->ensureFolder("From This Computer/Downloads");
    // Written straight into home, outside the scanned Downloads, so that it doesn't become a
    // candidate itself.
    writeFile(home / "Interview.mov", "older");
    m.engine()->uploadAvoidingConflicts(
        {.file = home / "Interview.mov", .parentId = folder.id, .name = "Interview.mov"});

    FreeUpController c(m);
    scanned(c);
    ASSERT_EQ(c.phase().kind, Kind::ready);
    // Candidates are top-level items: Interview.mov, Setup.dmg and Shoot, whose two files count as
    // one.
    ASSERT_EQ(c.candidates().size(), 3u);
    // Disk images are offered, not ticked.
    EXPECT_EQ(c.selected(), (std::set<std::string>{(downloads / "Interview.mov").string(),
                                                   (downloads / "Shoot").string()}));
    // Read before the move, because the move empties the selection this sum is made from.
    const int64_t selectedBytes = c.selectedBytes();

    moved(c);
    ASSERT_EQ(c.phase().kind, Kind::done) << c.phase().text;
    EXPECT_EQ(c.movedBytes(), selectedBytes);
    EXPECT_EQ(names(c), std::vector<std::string>{"Setup.dmg"});
    EXPECT_TRUE(c.selected().empty());
    EXPECT_FALSE(m.nudge());
    EXPECT_EQ(contentOnDrive("From This Computer/Downloads/Interview 2.mov"),
              std::string(9000, 'v'));
    EXPECT_EQ(contentOnDrive("From This Computer/Downloads/Shoot/a.raw"), "raw a");
    // The .DS_Store is not uploaded, yet Shoot still goes to the Trash. A link inside a folder
    // does hold the folder back, as a later test shows.
    EXPECT_FALSE(onDrive("From This Computer/Downloads/Shoot/.DS_Store"));
    // The originals are in the Trash, each with its description.
    EXPECT_FALSE(fs::exists(downloads / "Interview.mov"));
    EXPECT_FALSE(fs::exists(downloads / "Shoot"));
    ASSERT_EQ(c.trashed().size(), 2u);
    for (const auto& pair : c.trashed()) {
        SCOPED_TRACE(pair.original);
        // A freedesktop Trash keeps the item itself under files and its record under info, named
        // after the item with .trashinfo added.
        EXPECT_EQ(pair.inTrash.parent_path(), trashFolder() / "files");
        EXPECT_TRUE(fs::exists(pair.inTrash));
        EXPECT_TRUE(
            fs::exists(trashFolder() / "info" / (pair.inTrash.filename().string() + ".trashinfo")));
    }
    // One notification covers the whole move, though two items went to the Trash.
    ASSERT_EQ(notifications->sent.size(), 1u);
    EXPECT_EQ(notifications->sent[0].first, "Space freed");
    EXPECT_NE(notifications->sent[0].second.find("The originals are in the Trash."),
              std::string::npos);
    EXPECT_NE(c.doneText().find("The originals are in the Trash"), std::string::npos);

    // Something now stands where Shoot was: that one stays in the Trash.
    writeFile(downloads / "Shoot", "a new file in the way");
    fs::path shootInTrash;
    // The item's name in the Trash is looked up through its original path, as it need not equal
    // the original name. This has to happen before undo() drops entries from trashed().
    for (const auto& pair : c.trashed()) {
        if (pair.original == downloads / "Shoot") shootInTrash = pair.inTrash;
    }
    // Each item is put back on its own: Interview.mov returns although Shoot is blocked, and the
    // blocked pair stays in trashed() for another try.
    c.undo();
    EXPECT_EQ(readFile(downloads / "Interview.mov"), std::string(9000, 'v'));
    // Directory order is unspecified, so looking at the first entry only works because Shoot's
    // record should be the one left.
    EXPECT_EQ(fs::directory_iterator(trashFolder() / "info")->path().filename(),
              shootInTrash.filename().string() + ".trashinfo");
    ASSERT_EQ(c.trashed().size(), 1u);
    EXPECT_EQ(c.trashed()[0].inTrash, shootInTrash);
    EXPECT_EQ(c.undoNote(), "1 item couldn't be put back; it's still in the Trash.");
    // Once the way is clear, it comes back too; the drive keeps its copies.
    fs::remove(downloads / "Shoot");
    // A second undo() takes up what trashed() still lists and clears the note of the first.
    c.undo();
    EXPECT_EQ(readFile(downloads / "Shoot" / "a.raw"), "raw a");
    EXPECT_TRUE(c.trashed().empty());
    EXPECT_FALSE(c.undoNote());
    EXPECT_TRUE(fs::is_empty(trashFolder() / "info"));
    EXPECT_TRUE(onDrive("From This Computer/Downloads/Shoot/a.raw"));
    ASSERT_TRUE(waitFor([&] { return c.phase().kind == Kind::ready; }));
}

// A move that stops halfway must keep what it finished. With big.bin done and small.bin missing,
// the retry has to take up small.bin alone, without a new scan.
TEST_F(FreeUp, ARetryAfterAFailureGoesOnWithTheRest) {
    const fs::path docs = home / "Documents";
    writeFile(docs / "big.bin", std::string(9000, 'b'));
    writeFile(docs / "small.bin", std::string(10, 's'));
    age(docs / "big.bin");
    age(docs / "small.bin");
    AppModel& m = readyOver(docs);
    FreeUpController c(m);
    scanned(c);
    // The order matters for the rest of the test: the larger big.bin is moved before small.bin
    // fails.
    ASSERT_EQ(names(c), (std::vector<std::string>{"big.bin", "small.bin"}));

    // The second item vanishes between the scan and the move.
    fs::rename(docs / "small.bin", home / "aside.bin");
    moved(c);
    EXPECT_EQ(c.phase(), (FreeUpController::Phase{Kind::failed, hctest::systemText(ENOENT)}));
    // The first item is done and gone from the list and the selection.
    EXPECT_EQ(names(c), std::vector<std::string>{"small.bin"});
    EXPECT_EQ(c.selected(), std::set<std::string>{(docs / "small.bin").string()});
    EXPECT_EQ(c.trashed().size(), 1u);
    // A failed move sends no notification, even though one original already reached the Trash.
    EXPECT_TRUE(notifications->sent.empty());

    fs::rename(home / "aside.bin", docs / "small.bin");
    moved(c);
    ASSERT_EQ(c.phase().kind, Kind::done) << c.phase().text;
    // The list grows across moves: one original from the failed move and one from the retry.
    EXPECT_EQ(c.trashed().size(), 2u);
    EXPECT_EQ(namesOnDrive("From This Computer/Documents"),
              (std::vector<std::string>{"big.bin", "small.bin"}));
    // Put back gathers the originals of both moves.
    c.undo();
    EXPECT_EQ(readFile(docs / "big.bin"), std::string(9000, 'b'));
    EXPECT_EQ(readFile(docs / "small.bin"), std::string(10, 's'));
    EXPECT_TRUE(c.trashed().empty());
}

// The link costs the folder its place in the Trash, not its upload: a.txt reaches the drive, the
// original stays, and the move still ends as done.
TEST_F(FreeUp, AFolderHoldingALinkStaysOnThisComputer) {
    const fs::path desktop = home / "Desktop";
    writeFile(desktop / "Linked" / "a.txt", "a");
    fs::create_symlink(desktop / "Linked" / "a.txt", desktop / "Linked" / "shortcut");
    age(desktop / "Linked" / "a.txt");
    age(desktop / "Linked");
    AppModel& m = readyOver(desktop);
    FreeUpController c(m);
    scanned(c);
    ASSERT_EQ(names(c), std::vector<std::string>{"Linked"});

    moved(c);
    ASSERT_EQ(c.phase().kind, Kind::done) << c.phase().text;
    EXPECT_EQ(c.keptOnMac(), std::vector<std::string>{"Linked"});
    EXPECT_TRUE(c.trashed().empty());
    // Bytes count as moved only when the original leaves, so the uploaded single byte of a.txt
    // adds nothing.
    EXPECT_EQ(c.movedBytes(), 0);
    EXPECT_TRUE(c.candidates().empty());
    EXPECT_TRUE(fs::exists(desktop / "Linked" / "a.txt"));
    EXPECT_TRUE(onDrive("From This Computer/Desktop/Linked/a.txt"));
    // Nothing went to the Trash: no notification, no Trash sentence.
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(notifications->sent.empty());
    EXPECT_EQ(c.doneText().find("Trash"), std::string::npos);
}

TEST_F(FreeUp, SelectionRulesAndSignedOut) {
    AppModel& m = build();
    const std::vector<FreeUpCandidate> preset = {
        {"/h/a.DMG", "a.DMG", false, 5, distantPast, "Downloads"},
        {"/h/b.dmg", "b.dmg", false, 7, distantPast, "Downloads"},
        {"/h/c.xip", "c.xip", false, 11, distantPast, "Downloads"},
        {"/h/d.zip", "d.zip", false, 13, distantPast, "Downloads"},
    };
    // A preset list takes the place of a scan: the controller starts in the ready phase, and the
    // paths need not exist on disk.
    FreeUpController c(m, preset);
    EXPECT_EQ(c.phase().kind, Kind::ready);
    // The preset's suffix test is exact: capitals stay ticked, and zip is not excluded.
    EXPECT_EQ(c.selected(), (std::set<std::string>{"/h/a.DMG", "/h/d.zip"}));
    // A path that no candidate has adds nothing to the sum, which stays at 5 + 13 = 18 for a.DMG
    // and d.zip.
    c.select("/h/nowhere", true);
    EXPECT_EQ(c.selectedBytes(), 18);
    // Signed out: nothing moves, whatever is selected.
    c.move();
    EXPECT_EQ(c.phase(), (FreeUpController::Phase{Kind::failed, "Sign in first."}));
    EXPECT_EQ(c.candidates().size(), 4u);
}
