/*
 * Draws text in a colour worked out from tone, fixed colour and opacity, and adds to QLabel a line
 * limit, eliding, a leading symbol and a cross-fade between texts. The setters store state that
 * the size hints and paintEvent read back. A line limit takes precedence over the other modes, and
 * lines() is the one place that breaks the text for it, so measured height and painted lines
 * agree. With none of these features in use, painting is left to QLabel.
 */
#include "Kit/Label.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QSizePolicy>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Motion/Animation.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc::app {

namespace {
constexpr double symbolGap = 5;
constexpr double fadeSeconds = 0.2;
}  // namespace

Label::Label(const QString& text, double size, QFont::Weight weight, Tone tone, QWidget* parent)
    : Label(text, BrandFont::system(size, weight), tone, parent) {}

Label::Label(const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QLabel(parent), tone_(tone) {
    // Set before the text, so that angle brackets in it are shown as typed and not parsed as
    // markup.
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    applyColor();
}

void Label::setTone(Tone tone) {
    tone_ = tone;
    applyColor();
}

void Label::setColor(const QColor& color) {
    color_ = color;
    applyColor();
}

void Label::setOpacity(double opacity) {
    opacity_ = opacity;
    applyColor();
}

QColor Label::color() const {
    // A set colour wins over the tone, which setTone then only stores; opacity applies to either.
    if (color_) return Brand::withOpacity(*color_, opacity_);
    const QPalette& p = palette();
    QColor c;
    switch (tone_) {
        case Tone::primary:
            c = Brand::primary(p, 1);
            break;
        case Tone::secondary:
            c = Brand::secondary(p);
            break;
        case Tone::accent:
            c = Brand::accentText.in(p);
            break;
        case Tone::bandInk:
            c = Brand::bandInk.in(p);
            break;
        case Tone::orange:
            c = Brand::warningOrange.in(p);
            break;
    }
    return Brand::withOpacity(c, opacity_);
}

// The colour goes into the label's own palette, so that what QLabel draws
// itself draws in it too.
void Label::applyColor() {
    const QColor c = color();
    if (palette().color(QPalette::WindowText) == c) return;
    // setPalette sends a PaletteChange to changeEvent before it returns; the flag keeps that from
    // starting applyColor again.
    applying_ = true;
    QPalette next = palette();
    next.setColor(QPalette::WindowText, c);
    next.setColor(QPalette::Text, c);
    setPalette(next);
    applying_ = false;
}

void Label::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new palette from above (light or dark) gives a new colour.
    if (event->type() == QEvent::PaletteChange && !applying_) applyColor();
}

void Label::setWrapping(bool on) {
    setWordWrap(on);
    if (on) {
        // Minimum makes the hinted height a floor, so a layout doesn't cut wrapped lines off, and
        // height for width lets that height grow as the label narrows.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
}

void Label::setElide(Qt::TextElideMode mode) {
    elide_ = mode;
    updateGeometry();
    update();
}

void Label::setMaxLines(int lines) {
    maxLines_ = lines;
    // QLabel keeps a height for width only while it wraps.
    if (lines > 0) setWrapping(true);
    updateGeometry();
    update();
}

void Label::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

void Label::setTextFading(const QString& value) {
    if (value == text()) return;
    // The old text is taken before setText below, cut as it was on screen. Hidden labels and
    // reduced motion skip the fade and switch at once.
    if (!Motion::reduced() && isVisible()) {
        fadingFrom_ = shownText();
        fadeStartedAt_ = AppClock::steadyMs();
        fading_ = true;
        if (!ticker_) ticker_ = new Animation::Ticker(this);
        ticker_->start();
    }
    setText(value);
}

double Label::fadeProgress() const {
    if (!fading_) return 1;
    return Animation::easeOut(Animation::secondsSince(fadeStartedAt_) / fadeSeconds);
}

double Label::symbolSpace() const {
    if (symbol_.isEmpty()) return 0;
    // The symbol is as wide as the font's pixel size: at 13 this gives 18 with text and 13 alone.
    return BrandFont::pixels(font()) + (text().isEmpty() ? 0 : symbolGap);
}

QStringList Label::lines(int width) const {
    QStringList out;
    if (width <= 0 || text().isEmpty()) return out;
    const int limit = maxLines_ > 0 ? maxLines_ : INT_MAX;
    QTextLayout layout(text(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> made;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Each line needs its width before the next is created, since the next starts where this
        // one ends.
        line.setLineWidth(width);
        made << line;
    }
    layout.endLayout();
    const QFontMetricsF metrics(font());
    for (qsizetype i = 0; i < made.size() && i < limit; ++i) {
        const QTextLine& line = made[i];
        QString part = text().mid(line.textStart(), line.textLength());
        if (i == limit - 1 && made.size() > limit) {
            // The last line shown takes the rest of the text, run together
            // onto one line and cut to fit.
            part = metrics.elidedText(text().mid(line.textStart()).simplified(), Qt::ElideRight,
                                      width);
        }
        out << part.trimmed();
    }
    return out;
}

QString Label::shownText() const {
    if (maxLines_ > 0) return lines(contentsRect().width()).join(QLatin1Char('\n'));
    if (elide_ == Qt::ElideNone || wordWrap()) return text();
    // At width 100 with a 13 pixel symbol, 82 is left for the text; the max below covers a label
    // narrower than its symbol.
    const double room = contentsRect().width() - symbolSpace();
    return QFontMetricsF(font()).elidedText(text(), elide_, std::max(0.0, room));
}

bool Label::hasHeightForWidth() const {
    return maxLines_ > 0 || QLabel::hasHeightForWidth();
}

int Label::heightForWidth(int width) const {
    if (maxLines_ <= 0) return QLabel::heightForWidth(width);
    const QFontMetricsF metrics(font());
    // Empty text gives no lines but still counts as one, so the label keeps its height. Three
    // lines at a spacing of 16.5 make 49.5, rounded up to 50.
    const qsizetype count = std::max<qsizetype>(1, lines(width).size());
    return static_cast<int>(std::ceil(metrics.lineSpacing() * static_cast<double>(count)));
}

QSize Label::sizeHint() const {
    const QFontMetricsF metrics(font());
    if (maxLines_ > 0) {
        // Text 900 wide is hinted at 320 and wraps there; text 200 wide keeps 200.
        const int width =
            std::min(320, static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))));
        return {width, heightForWidth(std::max(width, 1))};
    }
    if (symbol_.isEmpty() || wordWrap()) return QLabel::sizeHint();
    const QMargins margins = contentsMargins();
    return {int(std::ceil(metrics.horizontalAdvance(text()) + symbolSpace())) + margins.left() +
                margins.right(),
            int(std::ceil(metrics.height())) + margins.top() + margins.bottom()};
}

QSize Label::minimumSizeHint() const {
    if (maxLines_ > 0) return {0, heightForWidth(std::max(width(), 1))};
    if (wordWrap()) return QLabel::minimumSizeHint();
    // A minimum width of 0 lets a layout shrink the label below its text, which is when eliding
    // has work to do.
    if (elide_ != Qt::ElideNone) return {0, sizeHint().height()};
    return symbol_.isEmpty() ? QLabel::minimumSizeHint() : sizeHint();
}

void Label::paintLines(QPainter& painter) {
    const QFontMetricsF metrics(font());
    const QRect area = contentsRect();
    double y = area.top() + metrics.ascent();
    for (const QString& line : lines(area.width())) {
        painter.drawText(QPointF(area.left(), y), line);
        y += metrics.lineSpacing();
    }
}

void Label::paintEvent(QPaintEvent* event) {
    const bool plain =
        maxLines_ <= 0 && symbol_.isEmpty() && !fading_ && (elide_ == Qt::ElideNone || wordWrap());
    if (plain) return QLabel::paintEvent(event);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(color());
    if (maxLines_ > 0) return paintLines(painter);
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
        // At progress 0.25 the old text is drawn at 0.75 and the new one over it at 0.25.
        painter.setOpacity(1 - progress);
        painter.drawText(area, int(alignment()) | Qt::TextSingleLine, fadingFrom_);
        painter.setOpacity(progress);
    } else if (fading_) {
        // The first paint at full progress ends the fade, so the ticker stops and later paints may
        // take the plain path.
        fading_ = false;
        ticker_->stop();
    }
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine, shownText());
}

}  // namespace hc::app
