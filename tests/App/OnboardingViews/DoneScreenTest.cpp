// The done screen: the wording of size ratios, the numbers behind the two
// grids as tables, and the screen drawn from them.

#include <QSignalSpy>

#include <cmath>

#include "ViewsFixture.h"

namespace viewstest {
namespace {

// Decimal units, as the captions use them: 500 * GB has to read as "500 GB".
constexpr int64_t GB = 1'000'000'000;
constexpr int64_t TB = 1'000 * GB;

// The rows sit in pairs on either side of each limit, and a limit belongs to the wording above it:
// 1.74 is still one and a half, 1.75 is twice. From 4.5 on the ratio is rounded and written in
// digits, so 4.6 gives 5 and 10.4 gives 10.
TEST(RoomCopyTest, RatiosBecomeWords) {
    struct Case {
        double ratio;
        const char* text;
    };
    const Case cases[] = {
        {1.5, "One and a half times"},
        {1.74, "One and a half times"},
        {1.75, "Twice"},
        {2.49, "Twice"},
        {2.5, "Three times"},
        {3.49, "Three times"},
        {3.5, "Nearly four times"},
        {3.94, "Nearly four times"},
        {3.95, "Four times"},
        {4.49, "Four times"},
        {4.5, "5 times"},
        {4.6, "5 times"},
        {5.5, "6 times"},
        {10.4, "10 times"},
        {1000, "1000 times"},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.ratio);
        EXPECT_EQ(RoomCopy::multiple(e.ratio), e.text);
    }
}

// Only quota and use vary between the tests; the id and the address are fillers that the figures
// don't show.
Account account(int64_t quota, int64_t used) {
    Account a;
    a.id = "acct";
    a.email = "someone@example.com";
    a.quotaBytes = quota;
    a.usedBytes = used;
    return a;
}

// Checks the arithmetic without a window: from a disk and an account to squares, cell sizes and
// texts. The disk is always split into 25 squares and the drive into 100, whatever their sizes.
TEST(DoneFiguresTest, TheNumbersBehindTheGrids) {
    struct Case {
        const char* name;
        DiskInfo disk;
        std::optional<Account> account;
        // Rounded to the nearest square, halves up. With 100 GB and 10 GB free, 90 GB at 4 GB a
        // square is 22.5, so 23 are used and 2 are left.
        int macUsed;
        // Rounded up and kept between 0 and 100: one byte of a terabyte takes 1 square, 10 GB is
        // exactly 1, and twice the quota still gives 100.
        int driveUsed;
        // A 25th of the disk in whole gigabytes: 500 GB gives 20, and 256 GB gives 10 instead of
        // 10.24.
        int64_t perSquare;
        // Areas are to scale. The drive has four times as many squares, so at twice the room its
        // cell is 22 * sqrt(2) / 2, about 15.56. Above a ratio of 4 that would pass 22, so the
        // drive's cell stays at 22 and the computer's shrinks to 44 / sqrt(ratio), about 9.84 at
        // 20. The gap is 4.4 up to a ratio of 4 and 2 beyond it.
        double macCell, driveCell, gap;
        const char* title;
        const char* left;  // "… has 25 and <left> left."
        const char* macCaption;
        const char* driveCaption;
    };
    // The rows cover the plain example, then the edges: no account, a disk of 0 bytes, full and
    // nearly full disks, use from one byte to beyond the quota, ratios on both sides of 1.5 and of
    // 4, and quotas of 0 or less. A disk of 0 bytes counts as 1 so that the ratio exists: a
    // terabyte over one byte is 10^12, whose root of 10^6 gives the cell of 44 / 10^6. A quota of
    // 0 or less leaves both cells at 22 and uses the title for ratios below 1.5.
    const Case cases[] = {
        {"the example: 500 GB and a terabyte",
         {500 * GB, 200 * GB},
         account(TB, 0),
         15,
         0,
         20,
         22,
         22 * std::sqrt(2.0) / 2,
         4.4,
         "Twice the room.",
         "10 are",
         "500 GB, 200 GB free",
         "1 TB, all of it free"},
        {"no account counts as a terabyte",
         {500 * GB, 200 * GB},
         std::nullopt,
         15,
         0,
         20,
         22,
         22 * std::sqrt(2.0) / 2,
         4.4,
         "Twice the room.",
         "10 are",
         "500 GB, 200 GB free",
         "1 TB, all of it free"},
        {"a disk of 0 bytes counts as 1",
         {0, 0},
         std::nullopt,
         0,
         0,
         0,
         44.0 / 1e6,
         22,
         2,
         "1000000000000 times the room.",
         "25 are",
         "1 byte, 0 bytes free",
         "1 TB, all of it free"},
        {"a full disk",
         {256 * GB, 0},
         account(TB, 0),
         25,
         0,
         10,
         22,
         22 * std::sqrt(1000.0 / 256) / 2,
         4.4,
         "Nearly four times the room.",
         "0 are",
         "256 GB, 0 bytes free",
         "1 TB, all of it free"},
        {"one square left",
         {250 * GB, 10 * GB},
         account(TB, 0),
         24,
         0,
         10,
         22,
         22,
         4.4,
         "Four times the room.",
         "one is",
         "250 GB, 10 GB free",
         "1 TB, all of it free"},
        {"half a square rounds up",
         {100 * GB, 10 * GB},
         account(2 * TB, 0),
         23,
         0,
         4,
         44 / std::sqrt(20.0),
         22,
         2,
         "20 times the room.",
         "2 are",
         "100 GB, 10 GB free",
         "2 TB, all of it free"},
        {"one byte used takes a whole square",
         {500 * GB, 200 * GB},
         account(TB, 1),
         15,
         1,
         20,
         22,
         22 * std::sqrt(2.0) / 2,
         4.4,
         "Twice the room.",
         "10 are",
         "500 GB, 200 GB free",
         "1 TB, 999 GB free"},
        {"a hundredth exactly is one square",
         {500 * GB, 200 * GB},
         account(TB, 10 * GB),
         15,
         1,
         20,
         22,
         22 * std::sqrt(2.0) / 2,
         4.4,
         "Twice the room.",
         "10 are",
         "500 GB, 200 GB free",
         "1 TB, 990 GB free"},
        {"more than the quota fills every square",
         {500 * GB, 200 * GB},
         account(TB, 2 * TB),
         15,
         100,
         20,
         22,
         22 * std::sqrt(2.0) / 2,
         4.4,
         "Twice the room.",
         "10 are",
         "500 GB, 200 GB free",
         "1 TB, 0 bytes free"},
        {"a drive much larger than the disk",
         {100 * GB, 50 * GB},
         account(10 * TB, 0),
         13,
         0,
         4,
         4.4,
         22,
         2,
         "100 times the room.",
         "12 are",
         "100 GB, 50 GB free",
         "10 TB, all of it free"},
        {"below one and a half",
         {1 * TB, 500 * GB},
         account(1400 * GB, 0),
         13,
         0,
         40,
         22,
         22 * std::sqrt(1.4) / 2,
         4.4,
         "More room for your computer.",
         "12 are",
         "1 TB, 500 GB free",
         "1.4 TB, all of it free"},
        {"exactly one and a half",
         {1 * TB, 500 * GB},
         account(1500 * GB, 0),
         13,
         0,
         40,
         22,
         22 * std::sqrt(1.5) / 2,
         4.4,
         "One and a half times the room.",
         "12 are",
         "1 TB, 500 GB free",
         "1.5 TB, all of it free"},
        {"a quota of 0 adds no room",
         {500 * GB, 200 * GB},
         account(0, 0),
         15,
         0,
         20,
         22,
         22,
         4.4,
         "More room for your computer.",
         "10 are",
         "500 GB, 200 GB free",
         "0 bytes, all of it free"},
        {"a quota of 0 with files stored",
         {500 * GB, 200 * GB},
         account(0, 5),
         15,
         100,
         20,
         22,
         22,
         4.4,
         "More room for your computer.",
         "10 are",
         "500 GB, 200 GB free",
         "0 bytes, 0 bytes free"},
        {"a negative quota and use",
         {500 * GB, 200 * GB},
         account(-5, -5),
         15,
         0,
         20,
         22,
         22,
         4.4,
         "More room for your computer.",
         "10 are",
         "500 GB, 200 GB free",
         "0 bytes, 0 bytes free"},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        const DoneFigures f = DoneFigures::compute(e.disk, e.account);
        EXPECT_EQ(f.macUsedSquares, e.macUsed);
        // Used and left have to add up to 25, so the rest is never rounded on its own; 12.5 and
        // 12.5 would otherwise both become 13.
        EXPECT_EQ(f.macSquaresLeft, 25 - e.macUsed);
        EXPECT_EQ(f.driveUsedSquares, e.driveUsed);
        EXPECT_EQ(f.gigabytesPerSquare, e.perSquare);
        EXPECT_NEAR(f.macCell, e.macCell, 1e-9);
        EXPECT_NEAR(f.driveCell, e.driveCell, 1e-6);
        EXPECT_NEAR(f.gap, e.gap, 1e-9);
        // The cap holds for each row, also where the drive is far larger than the disk; the tiny
        // margin allows for rounding in the root.
        EXPECT_LE(f.driveCell, 22 + 1e-9);
        EXPECT_EQ(f.title, e.title);
        // The number from the table goes in first, then the words. These bring their own verb, so
        // that a single square reads "one is left" and the others "10 are left".
        EXPECT_EQ(f.lede, QStringLiteral("Each square here is about %1 GB. Your computer has 25 "
                                         "and %2 left. Halcyra adds 100, drawn to the same scale.")
                              .arg(e.perSquare)
                              .arg(QString::fromUtf8(e.left)));
        EXPECT_EQ(f.macCaption, e.macCaption);
        EXPECT_EQ(f.driveCaption, e.driveCaption);
    }
}

// Draws the screen from a model filled by hand, then changes the model and expects the same screen
// to follow, and last tries the keys that close it.
TEST_F(ViewsTest, DoneScreenDrawsTheGridsToOneScaleAndCloses) {
    AppModel& m = buildModel(/*snapshot=*/true);
    m.setDisk({500 * GB, 200 * GB});
    // 30 GB of a terabyte is 3 percent, so 3 of the 100 squares are filled and 970 GB remain free.
    m.setAccount(account(TB, 30 * GB));
    OnboardingView& v = buildView(OnboardingStep::done);
    DoneScreen& s = screen<DoneScreen>();
    for (const char* text :
         {"You're set up.", "Twice the room.",
          "Each square here is about 20 GB. Your computer has 25 and 10 are left. Halcyra adds "
          "100, drawn to the same scale.",
          "File System", "500 GB, 200 GB free", "Halcyra", "1 TB, 970 GB free", "Done",
          "Open Halcyra in Files"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(shows(text));
    }
    // The done screen comes after the counted steps and must not carry their label.
    EXPECT_FALSE(shows("Step 1 of 3"));
    // 15 of the computer's squares, 3 of the drive's.
    QVector<CellState> mac(25, CellState::empty);
    // Used squares fill the grid from the front. Comparing the whole list also proves that the
    // other 10 are empty and that there are exactly 25.
    std::fill_n(mac.begin(), 15, CellState::mac);
    EXPECT_EQ(s.macGrid()->states(), mac);
    EXPECT_EQ(s.driveGrid()->states(), RoomGrid::cells(100, 3));
    // The second cell starts one cell and one gap along, at 26.4.
    EXPECT_EQ(s.macGrid()->cellRect(1), QRectF(22 + 4.4, 0, 22, 22));
    EXPECT_NEAR(s.driveGrid()->cellRect(0).width(), 22 * std::sqrt(2.0) / 2, 1e-9);
    // The gap is the same as in the computer's grid although the cells are smaller.
    EXPECT_NEAR(s.driveGrid()->cellRect(1).x() - s.driveGrid()->cellRect(0).width(), 4.4, 1e-9);
    // The columns stand side by side on one bottom line.
    EXPECT_LT(hctest::app::geometryIn(v, *s.macGrid()).right(),
              hctest::app::geometryIn(v, *s.driveGrid()).left() - 26);
    // The two grids differ in size, so their labels are what shows the shared bottom line.
    EXPECT_EQ(hctest::app::geometryIn(v, *findByText(v, "File System")).bottom(),
              hctest::app::geometryIn(v, *findByText(v, "Halcyra")).bottom());

    // New figures redraw the screen: a full disk, a bigger drive.
    m.setDisk({500 * GB, 0});
    // 10 TB over 500 GB is a ratio of 20. This is past 4, so now the computer's cells shrink and
    // the drive's reach 22, the reverse of the first drawing.
    m.setAccount(account(10 * TB, 0));
    EXPECT_TRUE(
        shows("Each square here is about 20 GB. Your computer has 25 and 0 are left. "
              "Halcyra adds 100, drawn to the same scale."));
    EXPECT_TRUE(shows("20 times the room."));
    // With nothing free, each of the 25 squares is used.
    EXPECT_EQ(s.macGrid()->states(), QVector<CellState>(25, CellState::mac));
    EXPECT_NEAR(s.macGrid()->cellRect(0).width(), 44 / std::sqrt(20.0), 1e-9);
    EXPECT_NEAR(s.driveGrid()->cellRect(0).width(), 22, 1e-9);

    // Return asks the model to show the drive (not mounted here: the model
    // asks for the turn-on step) and closes; Escape only closes.
    QSignalSpy asked(&events, &AppEvents::hcShowOnboarding);
    pressReturn(v);
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(closes, 1);
    pressEscape(v);
    // The counts run on from the Return key: still one request after Escape, but a second close.
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(closes, 2);
}

}  // namespace
}  // namespace viewstest
