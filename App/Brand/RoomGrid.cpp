/*
 * Lays out and paints a grid of squares whose motion is a function of the time since the grid was
 * first shown; no square keeps animation state of its own. The first showEvent fixes the start
 * time and decides whether the reveal and the breathing run. look and pulsePhase then turn the
 * elapsed time into scale and opacity at each paint. animating says whether more frames are
 * needed: showEvent and setCells start the ticker by it, paintEvent stops the ticker by it, and
 * hideEvent stops it regardless.
 */
#include "Brand/RoomGrid.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Brand/Colors.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc {

namespace {
constexpr double breathSeconds = 0.7;  // each way
constexpr double revealResponse = 0.45;
constexpr double revealDamping = 0.8;
constexpr double revealStagger = 0.006;
constexpr double hiddenScale = 0.6;
}  // namespace

RoomGrid::RoomGrid(int columns, QVector<CellState> cells, double cell, double gap, double radius,
                   bool revealOnAppear, QWidget* parent)
    : QWidget(parent),
      columns_(std::max(1, columns)),
      cells_(std::move(cells)),
      cell_(cell),
      gap_(gap),
      radius_(radius),
      revealOnAppear_(revealOnAppear),
      ticker_(new Animation::Ticker(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

// For 5 squares, 3 used and a trailing pulse, the list is used, used, used, pulse, empty. When
// used reaches or passes total, every square is used and the trailing state is dropped, as it has
// no square left.
QVector<CellState> RoomGrid::cells(int total, int used, std::optional<CellState> trailing) {
    total = std::max(0, total);
    used = std::max(0, used);
    QVector<CellState> list(total, CellState::empty);
    std::fill_n(list.begin(), std::min(used, total), CellState::used);
    if (trailing && used < total) list[used] = *trailing;
    return list;
}

void RoomGrid::setCells(QVector<CellState> cells) {
    // Compared before the move replaces the old list. The size hint depends on the number of
    // squares and not on their states, so a change of states alone needs no new layout.
    const bool resized = cells.size() != cells_.size();
    cells_ = std::move(cells);
    if (resized) updateGeometry();
    // Asked after the new states are in place, so a first pulse square wakes a grid that had come
    // to rest. Before the first show this is false and showEvent starts the ticker instead.
    if (animating()) ticker_->start();
    update();
}

int RoomGrid::rows() const {
    // Division rounded up: 10 squares in 4 columns give 13 / 4 = 3 rows, and no squares give 3 / 4
    // = 0.
    return int((cells_.size() + columns_ - 1) / columns_);
}

QRectF RoomGrid::cellRect(int index) const {
    const int row = index / columns_, column = index % columns_;
    return {column * (cell_ + gap_), row * (cell_ + gap_), cell_, cell_};
}

QSize RoomGrid::sizeHint() const {
    const int count = int(cells_.size());
    // Without this, (across - 1) * gap_ would make the size negative.
    if (count == 0) return {0, 0};
    // A grid with fewer squares than columns is only as wide as its squares: 3 squares of 10 with
    // gaps of 2 take 34, even with 8 columns.
    const int across = std::min(columns_, count);
    const int down = rows();
    return {int(std::ceil(across * cell_ + (across - 1) * gap_)),
            int(std::ceil(down * cell_ + (down - 1) * gap_))};
}

// 0 at rest, 1 at the faintest point of a breath.
double RoomGrid::pulsePhase() const {
    if (!pulsing_) return 0;
    // One breath lasts 1.4 s, and leg runs up to 0.7 and back down. At 1.0 s it is 1.4 - 1.0 =
    // 0.4, on the way back to full opacity.
    const double t = std::fmod(Animation::secondsSince(appearedAt_), 2 * breathSeconds);
    const double leg = t < breathSeconds ? t : 2 * breathSeconds - t;
    return Animation::easeInOut(leg / breathSeconds);
}

RoomGrid::Look RoomGrid::look(int index) const {
    const bool revealed = appeared_ || Motion::reduced();
    if (!revealed) return {hiddenScale, 0};
    if (!revealAnimated_) return {1, 1};
    // The time is shifted by the square's index, so square 50 starts 0.3 s after the first and is
    // handed a negative time until then.
    const double p = Animation::spring(Animation::secondsSince(appearedAt_) - index * revealStagger,
                                       revealResponse, revealDamping);
    // Only the opacity is clamped; if the spring passes 1, the scale follows it and the square
    // briefly grows beyond its size.
    return {Animation::mix(hiddenScale, 1, p), std::clamp(p, 0.0, 1.0)};
}

bool RoomGrid::animating() const {
    if (!appeared_) return false;
    if (revealAnimated_ &&
        Animation::secondsSince(appearedAt_) < 4 * revealResponse + cells_.size() * revealStagger) {
        return true;
    }
    return pulsing_ && std::any_of(cells_.begin(), cells_.end(), [](CellState s) {
               return s == CellState::pulse || s == CellState::skeleton;
           });
}

void RoomGrid::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Done once only. A grid that is hidden and shown again does not repeat its reveal, and its
    // breathing goes on from the first start time.
    if (!appeared_) {
        appeared_ = true;
        appearedAt_ = AppClock::steadyMs();
        pulsing_ = !Motion::reduced();
        revealAnimated_ = revealOnAppear_ && !Motion::reduced();
    }
    if (animating()) ticker_->start();
}

void RoomGrid::hideEvent(QHideEvent* event) {
    ticker_->stop();
    QWidget::hideEvent(event);
}

void RoomGrid::paintEvent(QPaintEvent*) {
    if (ticker_->running() && !animating()) ticker_->stop();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor accent = Brand::accentFill.in(pal);
    const QColor mac = Brand::macCell.in(pal);
    const QColor empty = Brand::emptyCell.in(pal);
    // Taken once per paint, so that all breathing squares are at the same point.
    const double phase = pulsePhase();

    for (int i = 0; i < cells_.size(); ++i) {
        const Look l = look(i);
        if (l.opacity <= 0) continue;
        const QRectF square = cellRect(i);
        painter.save();
        // Moves the square's centre to the origin, scales, and moves it back. Scaling alone would
        // also pull the square towards the grid's top-left corner.
        painter.translate(square.center());
        painter.scale(l.scale, l.scale);
        painter.translate(-square.center());
        painter.setOpacity(l.opacity);

        QPainterPath shape;
        shape.addRoundedRect(square, radius_, radius_);
        // A border drawn inside the square's edge.
        auto border = [&](const QColor& color, double width) {
            // A stroke lies half on each side of its path, so the path is moved in by half the
            // width. The radius shrinks by as much, which keeps the outer corner at radius_.
            const QRectF inner = square.adjusted(width / 2, width / 2, -width / 2, -width / 2);
            const double r = std::max(0.0, radius_ - width / 2);
            QPainterPath path;
            path.addRoundedRect(inner, r, r);
            painter.strokePath(path, QPen(color, width));
        };
        switch (cells_[i]) {
            case CellState::empty:
                painter.fillPath(shape, empty);
                break;
            case CellState::used:
            case CellState::cache:
                painter.fillPath(shape, accent);
                break;
            case CellState::mac:
                painter.fillPath(shape, mac);
                break;
            case CellState::pulse:
                // setOpacity replaces the earlier value, so the reveal's opacity is multiplied in
                // again to let the square fade in as well.
                painter.setOpacity(l.opacity * Animation::mix(1, 0.35, phase));
                painter.fillPath(shape, accent);
                break;
            case CellState::waiting:
                border(Brand::withOpacity(accent, 0.8), 1.5);
                break;
            case CellState::moving:
                painter.fillPath(shape, mac);
                border(accent, 2);
                break;
            case CellState::incoming:
                painter.fillPath(shape, Brand::withOpacity(accent, 0.4));
                break;
            case CellState::skeleton:
                painter.setOpacity(l.opacity * Animation::mix(1, 0.5, phase));
                painter.fillPath(shape, empty);
                break;
        }
        painter.restore();
    }
}

}  // namespace hc
