/*
 * Keeps a label's text colour in step with its palette and can paint the text cut to the label's
 * width. Changes of tone, fixed colour or palette lead to one routine, which writes the resolved
 * colour into the label's own palette, where the painting finds it. That write is itself a palette
 * change, so a flag keeps the routine from answering its own work.
 */
#include "Kit/TextLabel.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QSizePolicy>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"

namespace hc::app {

TextLabel::TextLabel(const QString& text, double size, QFont::Weight weight, Tone tone,
                     QWidget* parent)
    : TextLabel(text, BrandFont::system(size, weight), tone, parent) {}

TextLabel::TextLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QLabel(parent), tone_(tone) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    applyTone();
}

void TextLabel::setTone(Tone tone) {
    tone_ = tone;
    applyTone();
}

void TextLabel::setColor(const QColor& color) {
    color_ = color;
    applyTone();
}

QColor TextLabel::toneColor() const {
    // A fixed colour wins over the tone, so a later setTone() changes only the stored tone.
    if (color_) return *color_;
    switch (tone_) {
        case Tone::primary:
            return Brand::primary(palette(), 1);
        case Tone::secondary:
            return Brand::secondary(palette());
        case Tone::accent:
            return Brand::accentText.in(palette());
    }
    return {};
}

void TextLabel::setWrapping(bool on) {
    setWordWrap(on);
    if (on) {
        // The Minimum policy keeps a layout from squeezing the label below its hinted height,
        // which would cut off lines.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
}

void TextLabel::setElided(Qt::TextElideMode mode) {
    elide_ = mode;
    setWordWrap(false);
    // Any width down to none will do; the text is cut to fit.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    updateGeometry();
    update();
}

QString TextLabel::shownText() const {
    if (!elide_) return text();
    const QRect area = contentsRect();
    return QFontMetricsF(font()).elidedText(text(), *elide_, area.width());
}

QSize TextLabel::minimumSizeHint() const {
    if (!elide_) return QLabel::minimumSizeHint();
    // Gives up the width only; QLabel's own minimum would keep a layout from making the label
    // narrower than its text.
    return {0, QLabel::minimumSizeHint().height()};
}

void TextLabel::paintEvent(QPaintEvent* event) {
    if (!elide_) return QLabel::paintEvent(event);
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine,
                     shownText());
}

void TextLabel::applyTone() {
    const QColor color = toneColor();
    if (palette().color(QPalette::WindowText) == color) return;
    // setPalette() delivers the PaletteChange event before it returns, so the flag has to be up
    // around the call for changeEvent() to see it.
    applying_ = true;
    QPalette next = palette();
    next.setColor(QPalette::WindowText, color);
    next.setColor(QPalette::Text, color);
    setPalette(next);
    applying_ = false;
}

void TextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !applying_) applyTone();
}

}  // namespace hc::app
