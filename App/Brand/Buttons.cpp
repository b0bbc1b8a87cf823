/*
 * A button painted entirely by hand, its look worked out at each paint from style, size, enabled
 * state, hover and press. Qt's pressed and released signals lead to pressedChanged(), which notes
 * the current scale and the time and starts the ticker. paintEvent() then takes the frame's scale
 * from scale() and stops the ticker at the target. Layout and painting both measure through
 * contentSize(), so the size hint matches what is drawn.
 */
#include "Brand/Buttons.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc {

namespace {
constexpr double pressedScale = 0.97;
constexpr double pressSeconds = 0.12;
constexpr double disabledOpacity = 0.45;
constexpr double symbolSpacing = 6;
}  // namespace

BrandButton::BrandButton(Style style, const QString& text, bool large, QWidget* parent)
    : QAbstractButton(parent), style_(style), large_(large), ticker_(new Animation::Ticker(this)) {
    setText(text);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Both signals share one slot, which asks isDown() for the new state instead of inferring it
    // from the signal.
    connect(this, &QAbstractButton::pressed, this, &BrandButton::pressedChanged);
    connect(this, &QAbstractButton::released, this, &BrandButton::pressedChanged);
}

void BrandButton::setLarge(bool large) {
    if (large_ == large) return;
    large_ = large;
    // Font, padding and minimum height all change with this flag, and the fixed size policy makes
    // the hint the actual size. A repaint alone would leave the old geometry in place.
    updateGeometry();
    update();
}

void BrandButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

QFont BrandButton::labelFont() const {
    if (style_ == Style::link) return BrandFont::system(12.5, QFont::DemiBold);
    return BrandFont::system(large_ ? 14 : 13, QFont::Medium);
}

QColor BrandButton::labelColor() const {
    switch (style_) {
        case Style::primary:
            return Qt::white;
        case Style::quiet:
            return palette().color(QPalette::WindowText);
        case Style::link:
            return Brand::accentText.in(palette());
    }
    return {};
}

QColor BrandButton::fillColor() const {
    // hover_ follows only enter and leave events, so it can still be true when the button is
    // disabled under the pointer.
    const bool hot = hover_ && isEnabled();
    switch (style_) {
        case Style::primary:
            return hot ? Brand::vermilionHover : Brand::vermilionStrong;
        case Style::quiet:
            return Brand::primary(palette(), hot ? 0.13 : 0.08);
        case Style::link:
            return Qt::transparent;
    }
    return {};
}

double BrandButton::opacity() const {
    if (style_ == Style::link) return isDown() ? 0.6 : 1;
    return isEnabled() ? 1 : disabledOpacity;
}

double BrandButton::scale() const {
    if (style_ == Style::link) return 1;
    const double target = shownPressed_ ? pressedScale : 1;
    // The setting is asked again here, so if motion becomes reduced in mid-animation the next
    // paint goes straight to the target.
    if (!pressAnimated_ || Motion::reduced()) return target;
    // The elapsed share of the animation: 0.06 s after the change gives 0.5.
    const double t = Animation::secondsSince(pressChangedAt_) / pressSeconds;
    return Animation::mix(scaleFrom_, target, Animation::easeOut(t));
}

double BrandButton::cornerRadius() const {
    if (style_ == Style::link) return 0;
    return large_ ? 10 : 8;
}

QMargins BrandButton::padding() const {
    switch (style_) {
        case Style::primary:
            return large_ ? QMargins(18, 9, 18, 9) : QMargins(13, 6, 13, 6);
        case Style::quiet:
            return large_ ? QMargins(16, 9, 16, 9) : QMargins(12, 6, 12, 6);
        case Style::link:
            return {};
    }
    return {};
}

int BrandButton::minimumHeight() const {
    if (style_ == Style::link) return 0;
    return large_ ? 34 : 28;
}

QSizeF BrandButton::contentSize() const {
    const QFontMetricsF metrics(labelFont());
    double width = metrics.horizontalAdvance(text());
    if (!symbol_.isEmpty()) {
        // The symbol's box is as wide as the font's pixel size, so a small button gains 13 + 6 =
        // 19 when it also has a label. Without a label the gap is dropped, which keeps a lone
        // symbol centred.
        width += BrandFont::pixels(labelFont()) + (text().isEmpty() ? 0 : symbolSpacing);
    }
    return {width, metrics.height()};
}

QSize BrandButton::sizeHint() const {
    const QSizeF content = contentSize();
    const QMargins pad = padding();
    const int width = qCeil(content.width()) + pad.left() + pad.right();
    // The minimum applies to the padded height: in a small button, text 14 high needs 26 and gets
    // 28, while text 20 high needs 32 and gets it.
    const int height = qMax(minimumHeight(), qCeil(content.height()) + pad.top() + pad.bottom());
    return {width, height};
}

QSize BrandButton::minimumSizeHint() const {
    return sizeHint();
}

void BrandButton::pressedChanged() {
    const bool down = isDown();
    // A signal that brings no new state must not restart the animation.
    if (down == shownPressed_) return;
    // This has to come before the next three assignments, because scale() computes from the fields
    // they overwrite. A release halfway through a press thus grows back from the scale on screen
    // instead of jumping to 0.97 first.
    scaleFrom_ = scale();
    shownPressed_ = down;
    pressChangedAt_ = AppClock::steadyMs();
    pressAnimated_ = !Motion::reduced() && style_ != Style::link;
    if (pressAnimated_) ticker_->start();
    update();
}

void BrandButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double s = scale();
    // The check uses the scale about to be drawn, so the ticker stops in the very paint that shows
    // the resting size.
    if (ticker_->running() && s == (shownPressed_ ? pressedScale : 1)) ticker_->stop();
    const QRectF bounds = rect();
    // Moving the origin to the centre and back keeps the centre fixed while scaling: at 0.97 a
    // button 100 wide is drawn from 1.5 to 98.5.
    painter.translate(bounds.center());
    painter.scale(s, s);
    painter.translate(-bounds.center());
    painter.setOpacity(opacity());

    if (style_ != Style::link) {
        QPainterPath shape;
        shape.addRoundedRect(bounds, cornerRadius(), cornerRadius());
        painter.fillPath(shape, fillColor());
    }

    const QSizeF content = contentSize();
    QRectF area(bounds.center() - QPointF(content.width() / 2, content.height() / 2), content);
    const QColor color = labelColor();
    if (!symbol_.isEmpty()) {
        const double side = BrandFont::pixels(labelFont());
        const QRectF box(area.left(), area.center().y() - side / 2, side, side);
        Symbols::paint(painter, symbol_, box, color, labelFont().weight());
        // Only the left edge moves. What remains is the text's own advance, since contentSize()
        // had added the symbol's side and the gap to the width.
        area.setLeft(box.right() + symbolSpacing);
    }
    painter.setFont(labelFont());
    painter.setPen(color);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text());
}

void BrandButton::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void BrandButton::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void BrandButton::changeEvent(QEvent* event) {
    // Enabled state and palette affect colours and opacity but not the size hint, so a repaint is
    // enough.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
    QAbstractButton::changeEvent(event);
}

bool BrandButton::hitButton(const QPoint& pos) const {
    // The test uses the unscaled rectangle, so the thin strip bared by the shrinking still belongs
    // to the button and a press near the edge is not lost.
    return rect().contains(pos);
}

}  // namespace hc
