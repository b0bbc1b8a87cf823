#pragma once

// The room grid: space drawn as rows of small rounded squares, each coloured
// by what fills it (CellState). Square i sits in row i / columns, column
// i % columns; a short last row is left-aligned.
//
// On its first appearance the grid comes alive:
// - unless motion is reduced, `pulse` and `skeleton` squares breathe for as
//   long as the grid exists (full opacity to 35 % and 50 %, 0.7 s each way,
//   ease-in-out);
// - with `revealOnAppear` (and motion not reduced) the squares grow from 60 %
//   and fade in on a spring (response 0.45 s, damping 0.8), square i starting
//   i × 6 ms after the first; otherwise they are all there at once.
// With motion reduced every square is at full size and opacity from the
// start, and nothing moves.

#include <QVector>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "Motion/Animation.h"

namespace hc {

enum class CellState { empty, used, mac, cache, pulse, waiting, moving, incoming, skeleton };

class RoomGrid : public QWidget {
    Q_OBJECT
  public:
    // `columns` below 1 counts as 1.
    RoomGrid(int columns, QVector<CellState> cells, double cell, double gap, double radius,
             bool revealOnAppear = false, QWidget* parent = nullptr);

    // `total` squares: the first `used` are used, the next one (when there is
    // one) is `trailing`, the rest empty. Negative counts count as 0.
    static QVector<CellState> cells(int total, int used,
                                    std::optional<CellState> trailing = std::nullopt);

    const QVector<CellState>& states() const { return cells_; }
    void setCells(QVector<CellState> cells);
    int columns() const { return columns_; }
    int rows() const;

    // Where square `index` lies in the grid (unscaled).
    QRectF cellRect(int index) const;
    // The scale about its centre and the opacity square `index` draws with now.
    struct Look {
        double scale;
        double opacity;
    };
    Look look(int index) const;
    // Whether the breathing of pulse and skeleton squares runs.
    bool pulsing() const { return pulsing_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    double pulsePhase() const;
    bool animating() const;

    int columns_;
    QVector<CellState> cells_;
    double cell_, gap_, radius_;
    bool revealOnAppear_;
    bool appeared_ = false;
    bool pulsing_ = false;
    bool revealAnimated_ = false;
    int64_t appearedAt_ = 0;
    Animation::Ticker* ticker_;
};

}  // namespace hc
