/*
 * Draws the panel's building blocks straight from the brand colours, resolved against the widget's
 * palette at each paint. IconButton leaves press and click handling to QAbstractButton and narrows
 * it to its circle. PlaceholderBlock is a RoundedFill with a fixed colour and its own sizing
 * rules, while PanelSection adds margins and an optional line.
 */
#include "Kit/PanelKit.h"

#include <QLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Brand/Colors.h"
#include "Brand/Symbols.h"

namespace hc::app {

IconButton::IconButton(const QString& symbol, double symbolSize, QFont::Weight weight,
                       const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbolSize_(symbolSize), weight_(weight) {
    setFixedSize(30, 30);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setSymbol(symbol, help);
}

void IconButton::setSymbol(const QString& symbol, const QString& help) {
    // The help text serves as both tooltip and accessible name, as the button has no text of its
    // own.
    symbol_ = symbol;
    setToolTip(help);
    setAccessibleName(help);
    update();
}

bool IconButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // In the 30-wide button the radius is 15: a press at the corner (2, 2) is about 18 from the
    // centre and misses, one at (15, 2) is 13 away and hits.
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::subtleFill.in(palette()));
    painter.drawEllipse(QRectF(rect()));
    // A symbol of size 16 fills the square from 7 to 23 in both directions.
    const QRectF box(QRectF(rect()).center() - QPointF(symbolSize_ / 2, symbolSize_ / 2),
                     QSizeF(symbolSize_, symbolSize_));
    QColor ink = Brand::secondary(palette());
    if (isDown()) ink = Brand::withOpacity(ink, 0.6);
    Symbols::paint(painter, symbol_, box, ink, weight_);
}

PanelSection::PanelSection(QMargins margins, bool hairline, QWidget* parent)
    : QWidget(parent), hairline_(hairline) {
    // These margins inset a layout set on the section, but not its painting, so the hairline still
    // spans the full width.
    setContentsMargins(margins);
}

void PanelSection::paintEvent(QPaintEvent*) {
    if (!hairline_) return;
    QPainter painter(this);
    painter.fillRect(QRectF(0, 0, width(), 1), Brand::hairline.in(palette()));
}

// The colour is kept by reference, not copied, so it must outlive the widget; a temporary won't
// do.
RoundedFill::RoundedFill(const Brand::AdaptiveColor& color, double radius, QWidget* parent)
    : QWidget(parent), color_(color), radius_(radius) {}

void RoundedFill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.fillPath(shape, color_.in(palette()));
}

PlaceholderBlock::PlaceholderBlock(int width, int height, double radius, QWidget* parent)
    : RoundedFill(Brand::emptyCell, radius, parent) {
    // A width of 0 is still a fixed width; only a negative one makes the block expand sideways.
    if (width >= 0) {
        setFixedSize(width, height);
    } else {
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}

}  // namespace hc::app
