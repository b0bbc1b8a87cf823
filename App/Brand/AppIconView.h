#pragma once

// The application icon, drawn at any size: a dark rounded tile with a thin
// light inner border and a 4 × 4 grid of rounded squares, the lower half in
// vermilion, the last square of the second row in vermilion at 55 %, the rest
// white at 14 %. With s = size / 100: tile radius 23s, border 0.6s (at least
// 0.5), squares 12s with radius 2.6s, 4s apart, the grid centred.

#include <QIcon>
#include <QWidget>

namespace hc {

class AppIconView : public QWidget {
    Q_OBJECT
  public:
    explicit AppIconView(double size, QWidget* parent = nullptr);

    double iconSize() const { return size_; }
    QSize sizeHint() const override;

    // Draws the icon into the square `size` × `size` at `origin`.
    static void paint(QPainter& painter, QPointF origin, double size);
    // The icon for windows: drawn at the usual icon sizes.
    static QIcon icon();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double size_;
};

}  // namespace hc
