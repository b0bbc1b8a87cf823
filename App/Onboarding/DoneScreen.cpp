// The done screen: the computer's disk and the drive as room grids drawn to
// one scale, and the numbers behind them.

#include <QHBoxLayout>

#include <algorithm>
#include <cmath>

#include "Brand/BrandFont.h"
#include "Onboarding/OnboardingScreens.h"
#include "Support/ByteFormat.h"

namespace hc::app {

namespace RoomCopy {

// Wording for ratios of 1.5 and up; compute uses another title below that. Each limit is
// exclusive: 1.75 is already "Twice", 3.95 is "Four times", and 4.5 reaches the rounding and gives
// "5 times".
QString multiple(double ratio) {
    if (ratio < 1.75) return QStringLiteral("One and a half times");
    if (ratio < 2.5) return QStringLiteral("Twice");
    if (ratio < 3.5) return QStringLiteral("Three times");
    if (ratio < 3.95) return QStringLiteral("Nearly four times");
    if (ratio < 4.5) return QStringLiteral("Four times");
    // std::round takes halves away from zero.
    return QStringLiteral("%1 times").arg(std::llround(ratio));
}

}  // namespace RoomCopy

namespace {

// rebuildGrids lays these out in 5 and 10 columns, so both grids are square.
constexpr int macSquares = 25;
constexpr int driveSquares = 100;
constexpr int64_t terabyte = 1'000'000'000'000;

// a × b ÷ c rounded to the nearest whole number, halves up (a, b ≥ 0, c > 0),
// without overflow or floating-point error.
int64_t mulDivRound(int64_t a, int64_t b, int64_t c) {
    // Doubling before dividing adds the half without fractions: 3 × 25 ÷ 10 is (150 + 10) ÷ 20 =
    // 8, from 7.5.
    const __int128 n = __int128(a) * b;
    return int64_t((2 * n + c) / (2 * __int128(c)));
}

// a × b ÷ c rounded up (a, b ≥ 0, c > 0).
int64_t mulDivCeil(int64_t a, int64_t b, int64_t c) {
    const __int128 n = __int128(a) * b;
    return int64_t((n + c - 1) / c);
}

QString shortText(int64_t bytes) {
    return QString::fromStdString(ByteFormat::shortText(bytes));
}

}  // namespace

// Squares, sizes and texts all come from this one pass over the disk and the account, so the
// picture and the numbers agree. Without an account the drive counts as an empty terabyte.
DoneFigures DoneFigures::compute(const DiskInfo& disk, const std::optional<Account>& account) {
    DoneFigures f;
    // Never 0, since it is divided by below; a failed disk probe reports zeros.
    f.macBytes = disk.total >= 2 ? disk.total : 1;
    const int64_t macUsed = std::max<int64_t>(0, disk.total - disk.free);
    f.macUsedSquares =
        int(std::min<int64_t>(macSquares, mulDivRound(macUsed, macSquares, f.macBytes)));
    f.macSquaresLeft = macSquares - f.macUsedSquares;

    // An account without room (a quota of 0 or less) adds none: its grid is
    // drawn at the computer's square size, full when anything is stored.
    const bool noRoom = account && account->quotaBytes <= 0;
    f.driveBytes = account ? std::max<int64_t>(0, account->quotaBytes) : terabyte;
    const int64_t used = account ? std::max<int64_t>(0, account->usedBytes) : 0;
    if (noRoom) {
        f.driveUsedSquares = used > 0 ? driveSquares : 0;
    } else {
        // Rounded up, so a single stored byte already fills one square; the cap holds when more is
        // stored than the quota.
        f.driveUsedSquares =
            int(std::min<int64_t>(driveSquares, mulDivCeil(used, driveSquares, f.driveBytes)));
    }

    f.ratio = double(f.driveBytes) / double(f.macBytes);
    f.gigabytesPerSquare = mulDivRound(f.macBytes, 1, int64_t(macSquares) * 1'000'000'000);
    const double root = std::sqrt(f.ratio);
    // A square's area stands for bytes. A drive square holds driveBytes ÷ 100 and a computer
    // square macBytes ÷ 25, so the areas differ by ratio ÷ 4 and the sides by root ÷ 2. Neither
    // side passes 22: a ratio of 4 gives 22 and 22, a ratio of 16 gives 11 and 22. The test on
    // root also keeps a ratio of 0 from dividing by zero.
    f.macCell = root >= 0.5 ? std::min(22.0, 44.0 / root) : 22.0;
    f.driveCell = noRoom ? f.macCell : f.macCell * root * 0.5;
    f.gap = std::max(f.macCell / 5, 2.0);

    f.title = f.ratio >= 1.5 ? RoomCopy::multiple(f.ratio) + QStringLiteral(" the room.")
                             : QStringLiteral("More room for your computer.");
    f.lede = QStringLiteral(
                 "Each square here is about %1 GB. Your computer has 25 and %2 left. "
                 "Halcyra adds 100, drawn to the same scale.")
                 .arg(f.gigabytesPerSquare)
                 .arg(f.macSquaresLeft == 1 ? QStringLiteral("one is")
                                            : QStringLiteral("%1 are").arg(f.macSquaresLeft));
    f.macCaption = shortText(f.macBytes) + QStringLiteral(", ") + shortText(disk.free) +
                   QStringLiteral(" free");
    if (account && account->usedBytes != 0) {
        f.driveCaption = shortText(f.driveBytes) + QStringLiteral(", ") +
                         shortText(account->freeBytes()) + QStringLiteral(" free");
    } else {
        f.driveCaption = shortText(f.driveBytes) + QStringLiteral(", all of it free");
    }
    return f;
}

DoneScreen::DoneScreen(OnboardingController& controller, std::function<void()> close,
                       QWidget* parent)
    : OnboardingScreen(controller, parent), close_(std::move(close)) {
    stack_->addWidget(
        new Label(QStringLiteral("You're set up."), BrandFont::system(13), Label::Tone::secondary));
    // Title and lede start empty; refresh() fills them from the figures.
    const Heading heading = addHeading(0, {}, {});
    title_ = heading.title;
    lede_ = heading.lede;
    stack_->addSpacing(24);

    grids_ = new QHBoxLayout;
    grids_->setSpacing(26);
    const QFont name = BrandFont::system(13, QFont::DemiBold);
    // Each call appends one column, so the call order fixes the indices that rebuildGrids uses: 0
    // for the computer, 1 for the drive.
    auto column = [&](const QString& title, Label*& caption) {
        auto* stack = new QVBoxLayout;
        stack->setSpacing(8);
        // The columns stand on a common bottom line.
        stack->addStretch(1);
        stack->addWidget(new Label(title, name, Label::Tone::primary));
        caption = new Label({}, BrandFont::system(12), Label::Tone::secondary);
        stack->addWidget(caption);
        grids_->addLayout(stack);
    };
    column(QStringLiteral("File System"), macCaption_);
    column(QStringLiteral("Halcyra"), driveCaption_);
    grids_->addStretch(1);
    stack_->addLayout(grids_);
    stack_->addStretch(1);

    auto* done = new QuietButton(QStringLiteral("Done"), true);
    connect(done, &QAbstractButton::clicked, this, [this] {
        if (close_) close_();
    });
    auto* open = new PrimaryButton(QStringLiteral("Open Halcyra in Files"), true);
    connect(open, &QAbstractButton::clicked, this, [this] {
        model().openInFinder(std::nullopt);
        if (close_) close_();
    });
    addButtonRow(done, open);
    default_ = open;
    cancel_ = done;
    // Comes last, once the labels and columns that refresh() touches exist.
    follow();
}

void DoneScreen::rebuildGrids() {
    const DoneFigures& f = figures_;
    QVector<CellState> mac(macSquares, CellState::empty);
    std::fill_n(mac.begin(), f.macUsedSquares, CellState::mac);
    const QVector<CellState> drive = RoomGrid::cells(driveSquares, f.driveUsedSquares);
    // A grid's square size is fixed when it is made: new sizes need new grids.
    auto place = [&](RoomGrid*& grid, int index, int columns, QVector<CellState> cells, double cell,
                     bool reveal) {
        // The first square's width and the second's offset tell the size and gap the grid was made
        // with. When both match, only the cells change and the widget stays.
        if (grid && grid->cellRect(0).width() == cell && grid->cellRect(1).x() == cell + f.gap) {
            grid->setCells(std::move(cells));
            return;
        }
        // Deleting the old grid also takes it out of its layout, so the new one can go in at index
        // 1, between the stretch and the column's title. A null pointer, before the first grid, is
        // fine for delete.
        delete grid;
        grid = new RoomGrid(columns, std::move(cells), cell, f.gap, 3, reveal);
        static_cast<QVBoxLayout*>(grids_->itemAt(index)->layout())
            ->insertWidget(1, grid, 0, Qt::AlignLeft);
    };
    place(macGrid_, 0, 5, mac, f.macCell, false);
    place(driveGrid_, 1, 10, drive, f.driveCell, !model().snapshotMode());
}

void DoneScreen::refresh() {
    // Must come first: the labels and the grids below take their values from figures_.
    figures_ = DoneFigures::compute(model().disk(), model().account());
    title_->setText(figures_.title);
    lede_->setText(figures_.lede);
    macCaption_->setText(figures_.macCaption);
    driveCaption_->setText(figures_.driveCaption);
    rebuildGrids();
}

}  // namespace hc::app
