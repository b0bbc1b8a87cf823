/*
 * Draws a checkbox with fill, edge and mark picked from the checked state at each paint, while the
 * button base class handles clicks and keys. The box keeps its size in the middle of a larger
 * widget, yet a press anywhere in the widget counts.
 */
#include "Kit/TintedCheckBox.h"

#include <QPainter>
#include <QPainterPath>

#include "Brand/Colors.h"
#include "Brand/Symbols.h"

namespace hc::app {

TintedCheckBox::TintedCheckBox(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

QColor TintedCheckBox::fillColor() const {
    return isChecked() ? Brand::vermilionStrong : palette().color(QPalette::Base);
}

QColor TintedCheckBox::edgeColor() const {
    return isChecked() ? Brand::vermilionStrong : Brand::primary(palette(), 0.3);
}

bool TintedCheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void TintedCheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity());
    const QRectF box(QPointF((width() - side) / 2.0, (height() - side) / 2.0), QSizeF(side, side));
    QPainterPath shape;
    // Moving the outline in by half the pen's width of 1 keeps the whole stroke inside the 14 × 14
    // box.
    shape.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
    painter.fillPath(shape, fillColor());
    painter.setPen(QPen(edgeColor(), 1));
    painter.drawPath(shape);
    if (isChecked()) {
        Symbols::paint(painter, QStringLiteral("checkmark"), box.adjusted(2, 2, -2, -2), Qt::white,
                       QFont::Bold);
    }
}

}  // namespace hc::app
