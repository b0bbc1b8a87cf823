/*
 * A single static routine does all the drawing, so the widget and the window icon look the same.
 * paintEvent() calls it with the widget's own size, and icon() calls it once per pixmap side.
 * Lengths derive from the requested size, so each size is drawn afresh and none is scaled from a
 * bitmap.
 */
#include "Brand/AppIconView.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "Brand/Colors.h"

namespace hc {

AppIconView::AppIconView(double size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(sizeHint());
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

QSize AppIconView::sizeHint() const {
    // Rounding up keeps a fractional size from being cut off: 40.5 gives a widget 41 pixels
    // square, while paintEvent() still draws at 40.5.
    const int side = int(std::ceil(size_));
    return {side, side};
}

void AppIconView::paint(QPainter& painter, QPointF origin, double size) {
    const double s = size / 100.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(origin);

    const QRectF tile(0, 0, size, size);
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 23 * s, 23 * s);
    QLinearGradient gradient(tile.topLeft(), tile.bottomLeft());
    gradient.setColorAt(0, QColor::fromRgbF(0.2f, 0.2f, 0.2f));
    gradient.setColorAt(1, QColor::fromRgbF(0.075f, 0.075f, 0.075f));
    painter.fillPath(tilePath, gradient);

    // The border lies inside the tile's edge: stroke the rectangle inset by
    // half the line width.
    const double line = std::max(0.6 * s, 0.5);
    const QRectF inner = tile.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    QPainterPath border;
    // The radius shrinks by the same inset as the rectangle, so the border's corners stay
    // concentric with the tile's. At size 100 the line is 0.6 and the radius 22.7.
    const double innerRadius = std::max(0.0, 23 * s - line / 2);
    border.addRoundedRect(inner, innerRadius, innerRadius);
    painter.strokePath(border, QPen(QColor::fromRgbF(1, 1, 1, 0.14f), line));

    const double cell = 12 * s, gap = 4 * s;
    // Four squares and the three gaps between them: at size 100 that is 48 + 12 = 60, so the grid
    // runs from 20 to 80.
    const double grid = 4 * cell + 3 * gap;
    const QPointF start((size - grid) / 2, (size - grid) / 2);
    const QColor faint = QColor::fromRgbF(1, 1, 1, 0.14f);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            QColor color = faint;
            if (row >= 2) {
                color = Brand::vermilion;
            } else if (row == 1 && column == 3) {
                color = Brand::withOpacity(Brand::vermilion, 0.55);
            }
            QPainterPath square;
            square.addRoundedRect(QRectF(start.x() + column * (cell + gap),
                                         start.y() + row * (cell + gap), cell, cell),
                                  2.6 * s, 2.6 * s);
            painter.fillPath(square, color);
        }
    }
    painter.restore();
}

QIcon AppIconView::icon() {
    QIcon icon;
    for (int side : {16, 22, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        // A new pixmap's contents are undefined; clearing it also leaves the corners outside the
        // rounded tile see-through.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(painter, {0, 0}, side);
        // Painting has to finish before the pixmap is copied into the icon, or the painter would
        // still be active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void AppIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, {0, 0}, size_);
}

}  // namespace hc
