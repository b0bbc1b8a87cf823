/*
 * Sets a label's text colour from its tone and writes it into the label's own palette, once at
 * construction and again after a later palette change.
 */
#include "Kit/ToneLabel.h"

#include <QEvent>

#include "Brand/Colors.h"

namespace hc::app {

ToneLabel::ToneLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    applyTone();
}

QColor ToneLabel::textColor() const {
    const QPalette& p = palette();
    switch (tone_) {
        case Tone::primary:
            return Brand::primary(p, 1);
        case Tone::secondary:
            return Brand::secondary(p);
        case Tone::orange:
            return Brand::warningOrange.in(p);
    }
    return Brand::primary(p, 1);
}

void ToneLabel::applyTone() {
    // setPalette() sends a PaletteChange event back into changeEvent() before it returns; without
    // this flag applyTone() would be entered again from there.
    applying_ = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, textColor());
    p.setColor(QPalette::Text, textColor());
    setPalette(p);
    applying_ = false;
}

void ToneLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new palette from above (light or dark) gives a new text colour.
    if (event->type() == QEvent::PaletteChange && !applying_) applyTone();
}

}  // namespace hc::app
