#include "Kit/PanelKit.h"

#include <QFontMetricsF>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc::app {

namespace {
constexpr double symbolGap = 5;
constexpr double fadeSeconds = 0.2;
}  // namespace

PanelLabel::PanelLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QLabel(parent), tone_(tone), ticker_(new Animation::Ticker(this)) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    setText(text);
}

void PanelLabel::setTextFading(const QString& value) {
    if (value == text()) return;
    if (!Motion::reduced() && isVisible()) {
        fadingFrom_ = shownText();
        fadeStartedAt_ = AppClock::steadyMs();
        fading_ = true;
        ticker_->start();
    }
    setText(value);
}

double PanelLabel::fadeProgress() const {
    if (!fading_) return 1;
    return Animation::easeOut(Animation::secondsSince(fadeStartedAt_) / fadeSeconds);
}

void PanelLabel::setTone(Tone tone) {
    tone_ = tone;
    update();
}

void PanelLabel::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void PanelLabel::setElide(Qt::TextElideMode mode) {
    elide_ = mode;
    setSizePolicy(mode != Qt::ElideNone ? QSizePolicy::Ignored : QSizePolicy::Preferred,
                  sizePolicy().verticalPolicy());
    updateGeometry();
    update();
}

void PanelLabel::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

QColor PanelLabel::color() const {
    QColor c;
    switch (tone_) {
        case Tone::primary:
            c = palette().color(QPalette::WindowText);
            break;
        case Tone::secondary:
            c = Brand::secondary(palette());
            break;
        case Tone::accent:
            c = Brand::accentText.in(palette());
            break;
        case Tone::bandInk:
            c = Brand::bandInk.in(palette());
            break;
        case Tone::orange:
            c = Brand::warningOrange.in(palette());
            break;
    }
    return Brand::withOpacity(c, opacity_);
}

double PanelLabel::symbolSpace() const {
    if (symbol_.isEmpty()) return 0;
    return BrandFont::pixels(font()) + (text().isEmpty() ? 0 : symbolGap);
}

QString PanelLabel::shownText() const {
    if (elide_ == Qt::ElideNone || wordWrap()) return text();
    const double room = contentsRect().width() - symbolSpace();
    return QFontMetricsF(font()).elidedText(text(), elide_, std::max(0.0, room));
}

QSize PanelLabel::sizeHint() const {
    if (wordWrap()) return QLabel::sizeHint();
    const QFontMetricsF metrics(font());
    const QMargins margins = contentsMargins();
    return {int(std::ceil(metrics.horizontalAdvance(text()) + symbolSpace())) + margins.left() +
                margins.right(),
            int(std::ceil(metrics.height())) + margins.top() + margins.bottom()};
}

QSize PanelLabel::minimumSizeHint() const {
    if (wordWrap()) return QLabel::minimumSizeHint();
    if (elide_ != Qt::ElideNone) return {0, sizeHint().height()};
    return sizeHint();
}

void PanelLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(color());
    QRectF area = contentsRect();
    if (!symbol_.isEmpty()) {
        const double side = BrandFont::pixels(font());
        const QRectF box(area.left(), area.center().y() - side / 2, side, side);
        Symbols::paint(painter, symbol_, box, color(), QFont::Weight(font().weight()));
        area.setLeft(area.left() + side + symbolGap);
    }
    if (wordWrap()) {
        painter.drawText(area, int(alignment()) | Qt::TextWordWrap, text());
        return;
    }
    const double progress = fadeProgress();
    if (progress < 1) {
        painter.setOpacity(1 - progress);
        painter.drawText(area, int(alignment()) | Qt::TextSingleLine, fadingFrom_);
        painter.setOpacity(progress);
    } else if (fading_) {
        fading_ = false;
        ticker_->stop();
    }
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine, shownText());
}

IconButton::IconButton(const QString& symbol, double symbolSize, QFont::Weight weight,
                       const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbolSize_(symbolSize), weight_(weight) {
    setFixedSize(30, 30);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setSymbol(symbol, help);
}

void IconButton::setSymbol(const QString& symbol, const QString& help) {
    symbol_ = symbol;
    setToolTip(help);
    setAccessibleName(help);
    update();
}

bool IconButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Brand::subtleFill.in(palette()));
    painter.drawEllipse(QRectF(rect()));
    const QRectF box(QRectF(rect()).center() - QPointF(symbolSize_ / 2, symbolSize_ / 2),
                     QSizeF(symbolSize_, symbolSize_));
    QColor ink = Brand::secondary(palette());
    if (isDown()) ink = Brand::withOpacity(ink, 0.6);
    Symbols::paint(painter, symbol_, box, ink, weight_);
}

PanelSection::PanelSection(QMargins margins, bool hairline, QWidget* parent)
    : QWidget(parent), hairline_(hairline) {
    setContentsMargins(margins);
}

void PanelSection::paintEvent(QPaintEvent*) {
    if (!hairline_) return;
    QPainter painter(this);
    painter.fillRect(QRectF(0, 0, width(), 1), Brand::hairline.in(palette()));
}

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
    if (width >= 0) {
        setFixedSize(width, height);
    } else {
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}

}  // namespace hc::app
