/*
 * Fills the whole widget with one antialiased rounded rectangle, resolving the fill colour against
 * the widget's palette at each paint, so it follows palette changes.
 */
#include "Kit/RoundedBox.h"

#include <QPainter>
#include <QPainterPath>

namespace hc::app {

RoundedBox::RoundedBox(double radius, Brand::AdaptiveColor fill, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)) {}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(shape, fillColor());
}

}  // namespace hc::app
