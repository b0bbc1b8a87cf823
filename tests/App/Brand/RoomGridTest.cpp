/*
 * Checks the grid of small squares in two stages: how counts become a list of cell states, and how
 * such a list is laid out, coloured and animated. Lists are compared as strings of letters,
 * drawings by sampling pixels of a rendered image. The animation tests turn motion on first,
 * render once, then advance the harness clock and look again. Times in them count from that first
 * render, and each advance adds to the ones before.
 */
#include <gtest/gtest.h>

#include "App/Support/Harness.h"
#include "Brand/Colors.h"
#include "Brand/RoomGrid.h"

using hc::CellState;
using hc::RoomGrid;
using hctest::app::colorNear;
using hctest::app::over;
using hctest::app::pixel;
using hctest::app::Theme;

namespace {

using RoomGridTest = hctest::app::ViewTest;

// One letter per square: e empty, u used, p pulse, w waiting.
QString letters(const QVector<CellState>& cells) {
    QString out;
    for (CellState s : cells) {
        switch (s) {
            case CellState::empty:
                out += 'e';
                break;
            case CellState::used:
                out += 'u';
                break;
            case CellState::pulse:
                out += 'p';
                break;
            case CellState::waiting:
                out += 'w';
                break;
            // States that the cell list isn't expected to hold become a question mark, so one
            // turning up shows as a plain mismatch in the string.
            default:
                out += '?';
                break;
        }
    }
    return out;
}

// The used count is held between 0 and the total, and a total below zero gives an empty list. The
// trailing state takes the first square after the used ones and replaces an empty one, so the
// length never grows: 10 with 3 used and waiting gives three u, one w and six e. When the grid is
// full there is no room and it is dropped.
TEST_F(RoomGridTest, CellListFromTotalUsedAndTrailing) {
    struct Case {
        int total, used;
        std::optional<CellState> trailing;
        QString expected;
    } cases[] = {
        {10, 0, CellState::pulse, "peeeeeeeee"},
        {10, 3, std::nullopt, "uuueeeeeee"},
        {10, 3, CellState::waiting, "uuuweeeeee"},
        {10, 9, CellState::pulse, "uuuuuuuuup"},
        {5, 5, CellState::pulse, "uuuuu"},
        {5, 9, CellState::waiting, "uuuuu"},
        {0, 0, CellState::pulse, ""},
        {-3, 2, CellState::pulse, ""},
        {4, -2, CellState::pulse, "peee"},
        {3, -1, std::nullopt, "eee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " " << c.used);
        EXPECT_EQ(letters(RoomGrid::cells(c.total, c.used, c.trailing)), c.expected);
    }
    const auto hundred = RoomGrid::cells(100, 0, CellState::pulse);
    ASSERT_EQ(hundred.size(), 100);
    EXPECT_EQ(hundred.count(CellState::empty), 99);
}

TEST_F(RoomGridTest, RowsFillLeftToRightWithAShortLastRow) {
    RoomGrid grid(4, RoomGrid::cells(10, 10), 10, 4, 2);
    EXPECT_EQ(grid.rows(), 3);
    EXPECT_EQ(grid.sizeHint(), QSize(4 * 10 + 3 * 4, 3 * 10 + 2 * 4));
    const QImage image = hctest::app::render(grid);
    const QColor window = grid.palette().color(QPalette::Window);
    const QColor used = hc::Brand::accentFill.light;
    // Runs two places past the ten squares, so the end of the short last row is shown to stay
    // clear. Squares repeat every 14 points, side 10 plus gap 4: index 5 is column 1, row 1,
    // centred at (19, 19).
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const QPointF centre(i % 4 * 14 + 5, i / 4 * 14 + 5);
        EXPECT_TRUE(colorNear(pixel(image, centre), i < 10 ? used : window));
    }
    // Gaps between squares stay clear, across and down.
    EXPECT_TRUE(colorNear(pixel(image, {12, 5}), window));
    EXPECT_TRUE(colorNear(pixel(image, {5, 12}), window));

    RoomGrid nothing(4, {}, 10, 4, 2);
    EXPECT_EQ(nothing.sizeHint(), QSize(0, 0));
    // The width follows the squares present, not the column count: three squares in five columns
    // need 38 points, not 66.
    RoomGrid few(5, RoomGrid::cells(3, 0), 10, 4, 2);
    EXPECT_EQ(few.sizeHint(), QSize(3 * 10 + 2 * 4, 10));
    // A column count of zero is laid out as one column, which also keeps the row count from
    // dividing by zero.
    RoomGrid noColumns(0, RoomGrid::cells(3, 0), 10, 4, 2);
    EXPECT_EQ(noColumns.sizeHint(), QSize(10, 3 * 10 + 2 * 4));
}

TEST_F(RoomGridTest, EachStateHasItsColoursInLightAndDark) {
    // The order matters, since the checks below address squares by their index in this list.
    const QVector<CellState> all{CellState::empty,  CellState::used,     CellState::mac,
                                 CellState::cache,  CellState::pulse,    CellState::waiting,
                                 CellState::moving, CellState::incoming, CellState::skeleton};
    for (Theme theme : {Theme::light, Theme::dark}) {
        SCOPED_TRACE(theme == Theme::light ? "light" : "dark");
        RoomGrid grid(9, all, 12, 4, 3, true);
        const QImage image = hctest::app::render(grid, {.theme = theme});
        const QPalette& pal = grid.palette();
        const QColor window = pal.color(QPalette::Window);
        const QColor accent = hc::Brand::accentFill.in(pal);
        const QColor mac = over(hc::Brand::macCell.in(pal), window);
        const QColor empty = over(hc::Brand::emptyCell.in(pal), window);
        // Side 12 plus gap 4 puts a square every 16 points. Half a point in from the left edge
        // lies within the border, so fill and border can be told apart.
        auto centre = [](int i) { return QPointF(i * 16 + 6, 6); };
        auto edge = [](int i) { return QPointF(i * 16 + 0.5, 6); };  // inside a 1.5 border
        EXPECT_TRUE(colorNear(pixel(image, centre(0)), empty));
        EXPECT_TRUE(colorNear(pixel(image, centre(1)), accent));
        EXPECT_TRUE(colorNear(pixel(image, centre(2)), mac));
        EXPECT_TRUE(colorNear(pixel(image, centre(4)), accent));  // resting pulse
        EXPECT_TRUE(colorNear(pixel(image, centre(5)), window));  // waiting: no fill
        EXPECT_TRUE(
            colorNear(pixel(image, edge(5)), over(hc::Brand::withOpacity(accent, 0.8), window)));
        // A moving square keeps the mac fill and adds an accent border, hence one sample in the
        // middle and one at the edge.
        EXPECT_TRUE(colorNear(pixel(image, centre(6)), mac));
        EXPECT_TRUE(colorNear(pixel(image, edge(6)), accent));
        EXPECT_TRUE(
            colorNear(pixel(image, centre(7)), over(hc::Brand::withOpacity(accent, 0.4), window)));
        EXPECT_TRUE(colorNear(pixel(image, centre(8)), empty));
        // A cache square looks exactly like a used one.
        const double dpr = image.devicePixelRatio();
        // Compares the whole of squares 1 and 3, corners and edges included. The rectangles are in
        // device pixels, so points are multiplied by the ratio. This is the only check on the
        // cache square.
        EXPECT_EQ(image.copy(QRect(16 * dpr, 0, 12 * dpr, 12 * dpr)),
                  image.copy(QRect(3 * 16 * dpr, 0, 12 * dpr, 12 * dpr)));
    }
}

// With reduce motion on (the harness default) every square is there from the
// first frame, whatever revealOnAppear says, and nothing breathes.
TEST_F(RoomGridTest, ReducedMotionShowsEverythingAtOnceAndStill) {
    RoomGrid grid(3, {CellState::pulse, CellState::skeleton, CellState::used}, 12, 4, 3, true);
    const QImage first = hctest::app::render(grid);
    // The list holds both states that can breathe, so only the motion setting keeps the grid
    // still.
    EXPECT_FALSE(grid.pulsing());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(grid.look(i).scale, 1);
        EXPECT_EQ(grid.look(i).opacity, 1);
    }
    EXPECT_TRUE(colorNear(pixel(first, {6, 6}), hc::Brand::accentFill.light));
    // The steps add up, so the pictures are taken at 350, 1050 and 2050 ms. Comparing whole images
    // catches a change in any square.
    for (int ms : {350, 700, 1000}) {
        SCOPED_TRACE(ms);
        hctest::app::advanceClock(ms);
        EXPECT_EQ(hctest::app::render(grid), first);
    }
}

TEST_F(RoomGridTest, WithMotionPulseAndSkeletonSquaresBreathe) {
    hctest::app::ScopedMotion motion(false);
    RoomGrid grid(3, {CellState::pulse, CellState::skeleton, CellState::used}, 12, 4, 3, false);
    const QImage start = hctest::app::render(grid);
    EXPECT_TRUE(grid.pulsing());
    const QColor window = grid.palette().color(QPalette::Window);
    const QColor accent = hc::Brand::accentFill.light;
    const QColor empty = hc::Brand::emptyCell.light;
    // Without revealOnAppear the squares are at full size at once.
    EXPECT_TRUE(colorNear(pixel(start, {6, 6}), accent));
    EXPECT_TRUE(colorNear(pixel(start, {22, 6}), over(empty, window)));
    EXPECT_TRUE(colorNear(pixel(start, {38, 6}), accent));

    struct Phase {
        // Times are absolute, and the loop advances by the difference from the last one. A breath
        // takes 1400 ms: down for 700, back up for 700. Pulse squares sink to 0.35, skeleton ones
        // only to 0.5.
        int atMs;
        double pulse, skeleton;
    } phases[] = {{700, 0.35, 0.5}, {1400, 1, 1}, {2100, 0.35, 0.5}};
    int now = 0;
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.atMs);
        hctest::app::advanceClock(p.atMs - now);
        now = p.atMs;
        const QImage image = hctest::app::render(grid);
        EXPECT_TRUE(
            colorNear(pixel(image, {6, 6}), over(hc::Brand::withOpacity(accent, p.pulse), window)));
        EXPECT_TRUE(colorNear(pixel(image, {22, 6}),
                              over(hc::Brand::withOpacity(empty, p.skeleton), window)));
        EXPECT_TRUE(colorNear(pixel(image, {38, 6}), accent));  // used squares never breathe
    }
    // Half way through a breath the opacity lies between the two ends.
    hctest::app::advanceClock(350);
    // The clock stands at 2450 ms, on the way back up from 0.35. Blue is compared because the
    // accent has little of it, so the channel rises as more of the light window shows through. The
    // margin of 10 keeps the value clear of both ends.
    const QColor middle = pixel(hctest::app::render(grid), {6, 6});
    EXPECT_GT(middle.blue(), accent.blue() + 10);
    EXPECT_LT(middle.blue(), over(hc::Brand::withOpacity(accent, 0.35), window).blue() - 10);
}

TEST_F(RoomGridTest, WithMotionSquaresGrowInOneAfterAnother) {
    hctest::app::ScopedMotion motion(false);
    RoomGrid grid(10, RoomGrid::cells(40, 40), 8, 2, 2, true);
    const QImage start = hctest::app::render(grid);
    const QColor window = grid.palette().color(QPalette::Window);
    // Before any time has passed a square is fully transparent and at 0.6 of its size, so even its
    // centre shows the window.
    EXPECT_EQ(grid.look(0).opacity, 0);
    EXPECT_EQ(grid.look(0).scale, 0.6);
    EXPECT_TRUE(colorNear(pixel(start, {4, 4}), window));

    hctest::app::advanceClock(90);
    // Square i starts i × 6 ms after the first: at 90 ms square 5 has begun,
    // behind square 0, and square 39 (234 ms) has not.
    EXPECT_GT(grid.look(0).opacity, grid.look(5).opacity);
    EXPECT_GT(grid.look(0).scale, grid.look(5).scale);
    EXPECT_GT(grid.look(5).scale, 0.6);
    // Exact equality holds because a square keeps its starting look until its own delay is over.
    EXPECT_EQ(grid.look(39).scale, 0.6);
    EXPECT_EQ(grid.look(39).opacity, 0);

    hctest::app::advanceClock(3000);
    // The first and the last square stand for the rest: the last starts latest, so once it has
    // settled the reveal is over. The comparison allows a small remainder instead of asking for
    // exactly 1.
    for (int i : {0, 39}) {
        EXPECT_NEAR(grid.look(i).scale, 1, 0.001);
        EXPECT_NEAR(grid.look(i).opacity, 1, 0.001);
    }
    EXPECT_TRUE(colorNear(pixel(hctest::app::render(grid), {4, 4}), hc::Brand::accentFill.light));
}

}  // namespace
