// The Free Up Space window's view: its grids, texts, list, selection and Move
// button over sample candidates, and its moving, done and failed panes over a
// real controller against the development service.

#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>

#include "common/TestSupport.h"
#include "App/Support/Harness.h"
#include "App/Support/Input.h"
#include "App/Support/Printers.h"
#include "Brand/Buttons.h"
#include "FreeUp/FreeUpFixture.h"
#include "FreeUp/FreeUpSpaceView.h"
#include "FreeUp/LastOpened.h"
#include "Kit/IconLabel.h"
#include "Kit/TintedCheckBox.h"
#include "Shell/ShellWindow.h"
#include "Support/ByteFormat.h"

using namespace freeuptest;
using Kind = FreeUpController::PhaseKind;
using Pane = FreeUpSpaceView::Pane;
using std::chrono::sys_days;

namespace {

// Checks the Free Up Space view in three steps: its cell and text calculations with plain numbers,
// its widgets over fixed candidates and a snapshot model, and whole moves of real files. Passing
// candidates to the view skips the scan; without them it starts in the scanning pane and the list
// follows later. Widgets are rendered before their geometry is read. A real move runs while
// waitFor() lets events through, so those tests wait for a pane or a phase before checking texts
// and files. Sizes are decimal, a GB being 1,000,000,000 bytes.
constexpr int64_t GB = 1'000'000'000;

// Noon UTC keeps the calendar day the same in zones from twelve hours behind to just under twelve
// ahead.
FreeUpTime day(std::chrono::year_month_day date) {
    return sys_days(date) + std::chrono::hours(12);
}

std::vector<FreeUpCandidate> samples() {
    using namespace std::chrono;
    return {
        {"/home/u/Movies/Wedding_Film_Final.mov", "Wedding_Film_Final.mov", false, 48 * GB,
         day(2025y / March / 4), "Movies"},
        {"/home/u/Documents/Old Projects", "Old Projects", true, 21 * GB, distantPast, "Documents"},
        {"/home/u/Movies/Interview_Broll_4K.mov", "Interview_Broll_4K.mov", false, 12 * GB,
         day(2025y / July / 30), "Movies"},
        {"/home/u/Downloads/Xcode_26.1.xip", "Xcode_26.1.xip", false, 8 * GB, day(2025y / May / 1),
         "Downloads"},
        {"/home/u/Downloads/Setup.dmg", "Setup.dmg", false, 1'500'000'000,
         day(2024y / December / 24), "Downloads"},
    };
}

int count(const QVector<CellState>& cells, CellState state) {
    return static_cast<int>(std::count(cells.begin(), cells.end(), state));
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

class FreeUpWindow : public FreeUpTest {
  protected:
    void SetUp() override {
        FreeUpTest::SetUp();
        // Qt needs its application object before the first widget is created.
        hctest::app::application();
        // Starts with an empty Trash, so nothing an earlier test moved there can affect this one.
        fs::remove_all(trashFolder());
    }
    // A snapshot model with a 500 GB disk (400 GB used) and a 1 TB account
    // with 400 GB used.
    AppModel& sample(AppModel::Phase phase = AppModel::Phase::ready) {
        // These figures make a computer cell 20 GB (500 / 25) and a drive cell 10 GB (1000 / 100).
        // They leave 100 GB free on the disk and 600 GB in the account, from which the expected
        // texts below follow.
        AppModel& m = build(true);
        m.setPhase(phase);
        m.setDisk({500 * GB, 100 * GB});
        m.setAccount(Account{"a", "anna@example.com", 1000 * GB, 400 * GB, 0, true});
        return m;
    }
    // The long limit is for panes that appear after real uploads; the wait ends as soon as the
    // pane is there.
    static bool waitForPane(FreeUpSpaceView& view, Pane pane) {
        return waitFor([&] { return view.pane() == pane; }, std::chrono::seconds(60));
    }
};

TEST_F(FreeUpWindow, GridsCountCellsByTheirRounding) {
    // The used space is total minus free, here 40 of 100, or 10 of the 25 cells. A selection of 8
    // is 8 / 100 × 25 = 2 cells, taken out of those 10 and not added to them. 19 of 1000 gives
    // 0.475 and no cell, while 20 gives 0.5 and one. The moving cells are capped at the used ones,
    // and neither a size of 0 nor a negative used space may yield cells.
    const struct {
        const char* what;
        int64_t total, free, selected;
        int mac, moving;
    } macCases[] = {
        {"used part only", 100, 60, 0, 10, 0},
        {"the selection marks the end of the used part", 100, 60, 8, 8, 2},
        {"a selection larger than the used space", 100, 60, 100, 0, 10},
        {"under half a cell's share: none", 1000, 600, 19, 10, 0},
        {"exactly half a cell rounds up", 1000, 600, 20, 9, 1},
        {"a disk of no size", 0, 0, 5, 0, 0},
        {"more free than total", 100, 150, 0, 0, 0},
    };
    for (const auto& c : macCases) {
        SCOPED_TRACE(c.what);
        const auto cells = FreeUpSpaceView::macCells({c.total, c.free}, c.selected);
        ASSERT_EQ(cells.size(), 25);
        EXPECT_EQ(count(cells, CellState::mac), c.mac);
        EXPECT_EQ(count(cells, CellState::moving), c.moving);
        // Used cells first, the moving ones at the end of them.
        const int used = c.mac + c.moving;
        // Checks the position of every cell, as the counts alone would also accept moving cells at
        // the front.
        for (int i = 0; i < 25; ++i) {
            const CellState want = i < c.mac  ? CellState::mac
                                   : i < used ? CellState::moving
                                              : CellState::empty;
            EXPECT_EQ(cells[i], want) << i;
        }
    }

    // With a quota of 1000 a cell is 10 bytes. Used space rounds to nearest (505 gives 50.5, so
    // 51) but incoming rounds up, so that even one byte shows. Incoming is cut to the cells left:
    // 990 used fills 99, and a selection worth 10 cells gets the last one. A quota of 0 is taken
    // as 1, which makes a single byte fill the grid. Without an account 25 GB in the mirror is 2.5
    // cells, so 3.
    const struct {
        const char* what;
        std::optional<Account> account;
        int64_t liveBytes, selected;
        int used, incoming;
    } driveCases[] = {
        {"one byte selected is one cell", Account{"a", "", 1000, 500, 0, true}, 0, 1, 50, 1},
        {"a whole cell", Account{"a", "", 1000, 500, 0, true}, 0, 10, 50, 1},
        {"a cell and a byte", Account{"a", "", 1000, 500, 0, true}, 0, 11, 50, 2},
        {"used rounds to nearest", Account{"a", "", 1000, 505, 0, true}, 0, 0, 51, 0},
        {"never past 100 cells", Account{"a", "", 1000, 990, 0, true}, 0, 100, 99, 1},
        {"over quota: all used, none incoming", Account{"a", "", 1000, 2000, 0, true}, 0, 50, 100,
         0},
        {"a quota of 0 counts 1", Account{"a", "", 0, 0, 0, true}, 0, 1, 0, 100},
        {"no account: 10 GB a cell from the mirror", std::nullopt, 25 * GB, 1, 3, 1},
    };
    for (const auto& c : driveCases) {
        SCOPED_TRACE(c.what);
        const auto cells = FreeUpSpaceView::driveCells(c.account, c.liveBytes, c.selected);
        ASSERT_EQ(cells.size(), 100);
        EXPECT_EQ(count(cells, CellState::used), c.used);
        EXPECT_EQ(count(cells, CellState::incoming), c.incoming);
        // The used cells have to come first, with no gap between them.
        for (int i = 0; i < c.used; ++i) EXPECT_EQ(cells[i], CellState::used) << i;
    }
}

TEST_F(FreeUpWindow, FreeAfterTexts) {
    const Account account{"a", "", 1000 * GB, 400 * GB, 0, true};
    // On the computer the selection is added to the free space: 1 GB and 0.5 GB make 1.5 GB. On
    // the drive it is taken away: 1000 - 400 - 100 leaves 500 GB, while 700 GB would give -100 and
    // is shown as 0 bytes. A missing account counts as no space.
    const struct {
        const char* what;
        std::string text, want;
    } cases[] = {
        {"computer, nothing selected", FreeUpSpaceView::macFreeText({500 * GB, 100 * GB}, 0),
         "100 GB free after"},
        {"computer, with the selection", FreeUpSpaceView::macFreeText({500 * GB, GB}, 500'000'000),
         "1.5 GB free after"},
        {"drive", FreeUpSpaceView::driveFreeText(account, 100 * GB), "500 GB free after"},
        {"drive, more selected than left", FreeUpSpaceView::driveFreeText(account, 700 * GB),
         "0 bytes free after"},
        {"drive without an account", FreeUpSpaceView::driveFreeText(std::nullopt, 0),
         "0 bytes free after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.want);
    }
}

TEST_F(FreeUpWindow, LastOpenedIsNeverOrMonthAndDay) {
    using namespace std::chrono;
    // Locale and zone are passed in, so the result does not depend on the machine running the
    // test.
    EXPECT_EQ(lastOpenedText(distantPast, {"en_US", "UTC"}), "Never");
    EXPECT_EQ(lastOpenedText(day(2025y / March / 4), {"en_US", "UTC"}), "March 4");
    // The year is left out even for an older date, so 2019 and 2025 read the same.
    EXPECT_EQ(lastOpenedText(day(2019y / March / 4), {"en_US", "UTC"}), "March 4");
    EXPECT_EQ(lastOpenedText(day(2025y / March / 4), {"en_GB", "UTC"}), "4 March");
    // Late on the 4th in UTC is already the 5th in Tokyo.
    EXPECT_EQ(lastOpenedText(sys_days(2025y / March / 4) + hours(20), {"en_US", "Asia/Tokyo"}),
              "March 5");
}

TEST_F(FreeUpWindow, ListsTheCandidatesWithTheirSelection) {
    AppModel& m = sample();
    FreeUpSpaceView view(m, samples());
    // Lays the view out first; the width and the row positions checked below mean nothing before
    // that.
    hctest::app::render(view);
    ASSERT_EQ(view.pane(), Pane::list);
    EXPECT_EQ(view.width(), 680);
    const auto expected = samples();
    ASSERT_EQ(view.rows().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        FreeUpRow* row = view.rows()[i];
        EXPECT_EQ(row->nameText(), q(expected[i].name));
        // Goes through the same formatter as the view, so this checks which value the row shows.
        // The wording of sizes is pinned by the literal texts further down.
        EXPECT_EQ(row->sizeText(), q(ByteFormat::shortText(expected[i].bytes)));
        EXPECT_EQ(row->locationText(), q(expected[i].location));
        EXPECT_EQ(row->lastOpenedText(), q(lastOpenedText(expected[i].lastUsed)));
        EXPECT_EQ(row->toolTip(), q(expected[i].url.string()));
        // The installer and the disk image are offered, not ticked.
        const bool ticked = expected[i].name != "Xcode_26.1.xip" && expected[i].name != "Setup.dmg";
        EXPECT_EQ(row->checkBox()->isChecked(), ticked);
        // Each row has to start below the one before, which ties the order on screen to the order
        // of the candidates.
        if (i > 0) {
            EXPECT_GT(hctest::app::geometryIn(view, *row).top(),
                      hctest::app::geometryIn(view, *view.rows()[i - 1]).top());
        }
    }
    EXPECT_EQ(view.rows()[1]->lastOpenedText(), QStringLiteral("Never"));

    // 48 + 21 + 12 GB selected.
    EXPECT_EQ(view.selectedLabel()->text(), QStringLiteral("81 GB"));
    EXPECT_EQ(view.summaryLabel()->text(), QStringLiteral("81 GB selected"));
    EXPECT_EQ(view.summaryDetailLabel()->text(),
              QStringLiteral("They keep their folder names on Halcyra."));
    EXPECT_EQ(view.moveButton()->text(), QStringLiteral("Move 81 GB"));
    EXPECT_TRUE(view.moveButton()->isEnabled());
    // 100 GB free plus 81 makes 181. On the drive, 1000 - 400 - 81 leaves 519.
    EXPECT_EQ(view.macFreeLabel()->text(), QStringLiteral("181 GB free after"));
    EXPECT_EQ(view.driveFreeLabel()->text(), QStringLiteral("519 GB free after"));
    // The grid widget must hold the same cells that the view calculates, so the counts below speak
    // for what is drawn.
    EXPECT_EQ(view.macGrid()->states(), view.cellsForMac());
    EXPECT_EQ(count(view.macGrid()->states(), CellState::moving), 4);      // 81 / 500 × 25
    EXPECT_EQ(count(view.driveGrid()->states(), CellState::incoming), 9);  // 81 / 10, up
    // isVisibleTo() asks whether the label would show if the view did, so it works whether or not
    // the view itself is on screen.
    EXPECT_FALSE(view.failureLabel()->isVisibleTo(&view));
    EXPECT_NE(hctest::app::findByText(view, QStringLiteral("Files stay on this computer until "
                                                           "they're safely in the cloud. Then the "
                                                           "originals go to the Trash, so nothing "
                                                           "is deleted.")),
              nullptr);
}

TEST_F(FreeUpWindow, TheListScrollsOnlyWhenItsRowsDoNotFit) {
    AppModel& m = sample();
    std::vector<FreeUpCandidate> many;
    for (int i = 0; i < 12; ++i) {
        // Copies of one sample, each given its own name and path so that no two rows stand for the
        // same file.
        FreeUpCandidate c = samples()[0];
        c.name = "clip " + std::to_string(i) + ".mov";
        c.url = "/home/u/Movies/" + c.name;
        many.push_back(c);
    }
    const struct {
        const char* what;
        std::vector<FreeUpCandidate> rows;
        bool scrolls;
    } cases[] = {{"one row", {samples()[0]}, false},
                 {"five rows", samples(), false},
                 {"twelve rows", many, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreeUpSpaceView view(m, c.rows);
        hctest::app::render(view);
        ASSERT_EQ(view.rows().size(), c.rows.size());
        QScrollArea* scroll = view.listScroll();
        // The expected height comes from a real row's size hint, so it follows the font and style
        // in use. The list grows with its rows up to 240 pixels, and beyond that the scroll bar
        // has to appear.
        const int rowsHeight = int(c.rows.size()) * view.rows()[0]->sizeHint().height();
        EXPECT_EQ(scroll->height(), std::min(rowsHeight, 240));
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), c.scrolls);
        // The last column's title ends where the rows' last column ends.
        const int rowsRight = hctest::app::geometryIn(view, *scroll->viewport()).right();
        const QMargins titles = view.columnTitles()->layout()->contentsMargins();
        EXPECT_EQ(hctest::app::geometryIn(view, *view.columnTitles()).right() - titles.right(),
                  rowsRight);
    }
}

TEST_F(FreeUpWindow, TheWindowIs680WideAndGrowsOnlyForItsContent) {
    AppModel& m = sample();
    const struct {
        const char* what;
        std::optional<std::vector<FreeUpCandidate>> preset;
    } cases[] = {{"nothing to move", std::vector<FreeUpCandidate>{}}, {"five rows", samples()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made with new and handed to the window, unlike the views on the stack in other tests: a
        // Qt parent deletes its child widgets.
        auto* view = new FreeUpSpaceView(m, c.preset);
        ShellWindow window({FreeUpSpaceView::viewWidth, FreeUpSpaceView::windowHeight},
                           QStringLiteral("Free Up Space"), QStringLiteral("FreeUpTest"), {}, view);
        // The window goes through showing and layout as usual but does not appear on the desktop.
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
        const int height = std::max(FreeUpSpaceView::windowHeight, view->sizeHint().height());
        // The result is ignored on purpose: if the size never settles, the checks below report the
        // actual numbers.
        waitFor([&] { return window.width() == 680 && window.height() == height; });
        EXPECT_EQ(window.width(), 680);
        // Asks for the size hint again, since it may have changed while the window was being laid
        // out.
        EXPECT_EQ(window.height(),
                  std::max(FreeUpSpaceView::windowHeight, view->sizeHint().height()));
        // Every part of the content fits: the footer's last line is inside.
        EXPECT_LE(view->layout()->totalMinimumSize().height(), window.height());
    }
}

TEST_F(FreeUpWindow, TickingARowChangesTheFiguresAtOnce) {
    AppModel& m = sample();
    FreeUpSpaceView view(m, samples());
    hctest::app::render(view);
    // A click anywhere on the row ticks it: here on the size of the 8 GB
    // installer, a label that passes the click on to its row.
    FreeUpRow* xip = view.rows()[3];
    // Searches inside this row, so a size shown elsewhere in the view cannot be picked up.
    QWidget* sizeCell = hctest::app::findByText(*xip, QStringLiteral("8 GB"));
    ASSERT_NE(sizeCell, nullptr);
    // Clicks near the left edge of the label at half its height, well away from the checkbox, so
    // the tick can come only from the row.
    QTest::mouseClick(sizeCell, Qt::LeftButton, {}, QPoint(5, sizeCell->height() / 2));
    EXPECT_TRUE(xip->checkBox()->isChecked());
    // 81 GB plus the installer's 8 GB.
    EXPECT_EQ(view.controller().selectedBytes(), 89 * GB);
    EXPECT_EQ(view.selectedLabel()->text(), QStringLiteral("89 GB"));
    // 100 + 89 gives 189 GB on the computer, and 600 - 89 gives 511 GB on the drive.
    EXPECT_EQ(view.macFreeLabel()->text(), QStringLiteral("189 GB free after"));
    EXPECT_EQ(view.driveFreeLabel()->text(), QStringLiteral("511 GB free after"));
    // Still nine cells, as before the click: 8.1 and 8.9 both round up to 9.
    EXPECT_EQ(count(view.driveGrid()->states(), CellState::incoming), 9);

    // The checkbox itself unticks it, and so do the other rows.
    for (FreeUpRow* row : view.rows()) {
        // A click toggles, so rows that are already unticked are passed over; clicking the disk
        // image would tick it.
        if (row->checkBox()->isChecked()) hctest::app::click(*row->checkBox());
    }
    EXPECT_TRUE(view.controller().selected().empty());
    // Nothing selected: a blank middle line, the size of nothing, no Move.
    EXPECT_EQ(view.selectedLabel()->text(), QStringLiteral(" "));
    EXPECT_EQ(view.summaryLabel()->text(), QStringLiteral("0 bytes selected"));
    EXPECT_EQ(view.moveButton()->text(), QStringLiteral("Move 0 bytes"));
    EXPECT_FALSE(view.moveButton()->isEnabled());
    EXPECT_EQ(count(view.macGrid()->states(), CellState::moving), 0);
    EXPECT_EQ(count(view.driveGrid()->states(), CellState::incoming), 0);
}

TEST_F(FreeUpWindow, MoveIsEnabledOnlyWithASelectionWhileTheAccountIsReady) {
    const struct {
        AppModel::Phase phase;
        bool selection, enabled;
    } cases[] = {{AppModel::Phase::ready, true, true},
                 {AppModel::Phase::ready, false, false},
                 {AppModel::Phase::signedOut, true, false},
                 {AppModel::Phase::locked, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.phase) << " selection " << c.selection);
        AppModel& m = sample(c.phase);
        // The view lives for one round of the loop, so it is gone before the next sample() builds
        // another model.
        FreeUpSpaceView view(m, samples());
        if (!c.selection) {
            // Unselects through the controller, using each candidate's key. Doing this to the two
            // that start unselected changes nothing.
            for (const auto& s : samples()) view.controller().select(s.key(), false);
        }
        EXPECT_EQ(view.moveButton()->isEnabled(), c.enabled);
    }
    // Signed out while the window is open: the button turns off.
    AppModel& m = sample();
    FreeUpSpaceView view(m, samples());
    EXPECT_TRUE(view.moveButton()->isEnabled());
    m.setPhase(AppModel::Phase::signedOut);
    // Read straight after the phase changes, with no wait in between, so the view has to react
    // within setPhase().
    EXPECT_FALSE(view.moveButton()->isEnabled());
}

TEST_F(FreeUpWindow, AnEmptyListSaysWhyWithTheSettings) {
    AppModel& m = sample();
    DriveSettings s = m.settings();
    s.freeUpMinSizeMB = 250;
    s.freeUpMinMonths = 6;
    // The settings are stored before the view is built, and the text below has to quote both
    // numbers.
    m.setSettings(s);
    // An empty list still counts as a preset: the view goes to the nothing pane and does not start
    // a scan.
    FreeUpSpaceView view(m, std::vector<FreeUpCandidate>{});
    hctest::app::render(view);
    EXPECT_EQ(view.pane(), Pane::nothing);
    EXPECT_NE(hctest::app::findByText(view, QStringLiteral("Nothing to move right now.")), nullptr);
    EXPECT_EQ(view.nothingTextLabel()->text(),
              QStringLiteral("No file or folder over 250 MB has gone unopened for 6 months. You "
                             "can drag anything onto the menu bar icon to move it yourself."));
    EXPECT_FALSE(view.list()->isVisibleTo(&view));
    EXPECT_EQ(view.selectedLabel()->text(), QStringLiteral(" "));
}

TEST_F(FreeUpWindow, ShownWithoutAPresetItScans) {
    const fs::path movies = home / "Movies";
    writeFile(movies / "Old.mov", std::string(5000, 'm'));
    // Makes the file look long unopened; fresh from writeFile() it would be too recent to offer.
    age(movies / "Old.mov");
    AppModelServices s = services();
    // The scanner gets the test's Movies folder as its one place to look, so no other files can
    // turn up in the list.
    s.scanner = std::make_shared<FreeUpScanner>(
        FreeUpScannerOptions{nullptr, std::vector<fs::path>{movies}, {}});
    model = std::make_unique<AppModel>(true, s);
    DriveSettings settings = model->settings();
    // A minimum of 0 lets a file of 5000 bytes qualify.
    settings.freeUpMinSizeMB = 0;
    model->setSettings(settings);

    FreeUpSpaceView view(*model);
    // Checked before any events run, so the scanning pane is what the view starts with.
    EXPECT_EQ(view.pane(), Pane::scanning);
    EXPECT_NE(
        hctest::app::findByText(
            view, QStringLiteral("Looking for big files you haven't opened in a while\u2026")),
        nullptr);
    hctest::app::render(view);
    // The scan's result arrives while this wait handles events.
    ASSERT_TRUE(waitForPane(view, Pane::list));
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0]->nameText(), QStringLiteral("Old.mov"));
    EXPECT_EQ(view.rows()[0]->locationText(), QStringLiteral("Movies"));
}

TEST_F(FreeUpWindow, MovingThenDoneAndPutBack) {
    const fs::path downloads = home / "Downloads";
    writeFile(downloads / "Interview.mov", std::string(9000, 'v'));
    writeFile(downloads / "Linked" / "a.txt", "a");
    // The link inside the folder is what keeps it here: its files are copied, but the folder is
    // not moved to the Trash because the link cannot be uploaded.
    fs::create_symlink(downloads / "Linked" / "a.txt", downloads / "Linked" / "shortcut");
    // Comes after the files and the link are made, since adding an entry to a folder updates the
    // folder's own time.
    for (const char* p : {"Interview.mov", "Linked/a.txt", "Linked"}) age(downloads / p);
    AppModel& m = readyOver(downloads);
    FreeUpSpaceView view(m);
    hctest::app::render(view);
    ASSERT_TRUE(waitForPane(view, Pane::list));
    ASSERT_EQ(view.rows().size(), 2u);

    // While moving: the summary names the item, the button waits, the list
    // takes no clicks.
    bool sawMoving = false;
    // The moving state passes quickly, so it is checked from inside the controller's signal. The
    // flag makes the checks run once, and the test later insists that they ran.
    QObject::connect(&view.controller(), &FreeUpController::changed, &view, [&] {
        if (view.controller().phase().kind != Kind::moving || sawMoving) return;
        // The phase may change before an item has been named, and the summary can be compared only
        // once there is a name.
        if (view.controller().currentName().empty()) return;
        sawMoving = true;
        EXPECT_EQ(view.pane(), Pane::list);
        EXPECT_EQ(view.moveButton()->text(), QStringLiteral("Moving\u2026"));
        EXPECT_FALSE(view.moveButton()->isEnabled());
        EXPECT_TRUE(view.list()->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_EQ(view.summaryLabel()->text(), QStringLiteral("Moving \u201c") +
                                                   q(view.controller().currentName()) +
                                                   QStringLiteral("\u201d\u2026"));
        EXPECT_TRUE(view.summaryDetailLabel()->text().endsWith(QStringLiteral(" done")));
    });
    view.moveButton()->click();
    // If the move fails instead, the controller's message is printed with the failure.
    ASSERT_TRUE(waitForPane(view, Pane::done)) << view.controller().phase().text;
    EXPECT_TRUE(sawMoving);

    // Sizes are what the files take on disk.
    EXPECT_GT(view.controller().movedBytes(), 0);
    EXPECT_EQ(view.doneTitleLabel()->text(),
              q(ByteFormat::shortText(view.controller().movedBytes())) +
                  QStringLiteral(" moved to Halcyra."));
    EXPECT_EQ(view.doneTextLabel()->text(),
              QStringLiteral("They're in Halcyra \u203a From This Computer, and open from Files "
                             "like before. The originals are in the Trash in case you want them "
                             "back."));
    // The folder with the link is named here, while the plain file below has left its place.
    EXPECT_TRUE(view.keptLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.keptLabel()->text(),
              QStringLiteral("Also copied, but left on this computer because they contain "
                             "shortcuts (symbolic links) that can't be uploaded: Linked."));
    EXPECT_FALSE(fs::exists(downloads / "Interview.mov"));

    // Put back: the original returns and the folder is scanned again (the
    // upload has just read both items, so neither counts as unopened now).
    view.putBackButton()->click();
    // Checked without waiting: the file has to be back by the time the click returns, with the new
    // scan already under way.
    EXPECT_TRUE(fs::exists(downloads / "Interview.mov"));
    EXPECT_EQ(view.pane(), Pane::scanning);
    ASSERT_TRUE(waitFor([&] { return view.pane() != Pane::scanning; }));
    EXPECT_TRUE(view.pane() == Pane::list || view.pane() == Pane::nothing);
}

TEST_F(FreeUpWindow, DoneWithNothingTrashedDropsTheTrashSentence) {
    const fs::path desktop = home / "Desktop";
    // Both folders hold a link, so both are copied and both stay. Nothing reaches the Trash, which
    // is why the title says 0 bytes.
    writeFile(desktop / "One" / "a.txt", "a");
    fs::create_symlink(desktop / "One" / "a.txt", desktop / "One" / "link");
    writeFile(desktop / "Two" / "b.txt", "b");
    fs::create_symlink(desktop / "Two" / "b.txt", desktop / "Two" / "link");
    for (const char* p : {"One/a.txt", "One", "Two/b.txt", "Two"}) age(desktop / p);
    AppModel& m = readyOver(desktop);
    FreeUpSpaceView view(m);
    hctest::app::render(view);
    ASSERT_TRUE(waitForPane(view, Pane::list));
    view.moveButton()->click();
    ASSERT_TRUE(waitForPane(view, Pane::done)) << view.controller().phase().text;
    EXPECT_EQ(view.doneTitleLabel()->text(), QStringLiteral("0 bytes moved to Halcyra."));
    EXPECT_EQ(view.doneTextLabel()->text().indexOf(QStringLiteral("Trash")), -1);
    const QString kept = view.keptLabel()->text();
    // The two folders are built alike, so either may come first and both orders are accepted.
    EXPECT_TRUE(kept.endsWith(QStringLiteral("uploaded: One, Two.")) ||
                kept.endsWith(QStringLiteral("uploaded: Two, One.")))
        << kept.toStdString();
}

TEST_F(FreeUpWindow, AFailedMoveStaysOnTheListAndMovesTheRestNext) {
    const fs::path docs = home / "Documents";
    // The sizes differ widely so that the large file is handled first and has moved by the time
    // the small one fails.
    writeFile(docs / "big.bin", std::string(9000, 'b'));
    writeFile(docs / "small.bin", std::string(10, 's'));
    age(docs / "big.bin");
    age(docs / "small.bin");
    AppModel& m = readyOver(docs);
    FreeUpSpaceView view(m);
    hctest::app::render(view);
    ASSERT_TRUE(waitForPane(view, Pane::list));
    ASSERT_EQ(view.rows().size(), 2u);

    // The second item vanishes between the scan and the move.
    fs::rename(docs / "small.bin", home / "aside.bin");
    view.moveButton()->click();
    // Waits for the phase and not the pane: a failed move stays on the list pane, so waiting for
    // that would return at once.
    ASSERT_TRUE(waitFor([&] { return view.controller().phase().kind == Kind::failed; },
                        std::chrono::seconds(60)));
    EXPECT_EQ(view.pane(), Pane::list);
    EXPECT_TRUE(view.failureLabel()->isVisibleTo(&view));
    // The message is the system's own text for a missing file.
    EXPECT_EQ(view.failureLabel()->text(), QString::fromStdString(hctest::systemText(ENOENT)));
    EXPECT_EQ(view.failureLabel()->symbol(), QStringLiteral("exclamationmark.triangle.fill"));
    // The moved item left the list and the selection; Move offers the rest.
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(view.rows()[0]->nameText(), QStringLiteral("small.bin"));
    EXPECT_TRUE(view.moveButton()->isEnabled());
    EXPECT_EQ(
        view.moveButton()->text(),
        QStringLiteral("Move ") + q(ByteFormat::shortText(view.controller().selectedBytes())));
    // What is selected must equal the one candidate left. A selection that still counted the moved
    // file would be larger.
    EXPECT_EQ(view.controller().selectedBytes(), view.controller().candidates()[0].bytes);

    fs::rename(home / "aside.bin", docs / "small.bin");
    // The same view and controller carry on after the failure, without a new scan, and finish with
    // the remaining file.
    view.moveButton()->click();
    ASSERT_TRUE(waitForPane(view, Pane::done)) << view.controller().phase().text;
    EXPECT_FALSE(fs::exists(docs / "small.bin"));
}

TEST_F(FreeUpWindow, SignedOutTheMoveFailsWithItsText) {
    AppModel& m = sample();  // ready, but no engine behind it
    FreeUpSpaceView view(m, samples());
    hctest::app::render(view);
    view.moveButton()->click();
    // No wait is needed, as the failure shows within the click. The sample paths do not exist
    // either, so this text also shows that the missing engine is noticed before a file is looked
    // for.
    EXPECT_EQ(view.pane(), Pane::list);
    EXPECT_TRUE(view.failureLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.failureLabel()->text(), QStringLiteral("Sign in first."));
}

}  // namespace
