/*
 * Keeps a strip free at the left of a child Label through the layout's margin and paints the
 * symbol into it, so wrapped lines stay clear of the symbol.
 */
#include "Kit/IconLabel.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

#include "Brand/Colors.h"
#include "Brand/Symbols.h"

namespace hc::app {

namespace {
constexpr int spacing = 8;
}  // namespace

IconLabel::IconLabel(const QString& symbol, const QString& text, double size, Label::Tone tone,
                     QWidget* parent)
    : QWidget(parent),
      symbol_(symbol),
      size_(size),
      text_(new Label(text, size, QFont::Normal, tone)) {
    text_->setWrapping(true);
    auto* layout = new QHBoxLayout(this);
    // A size of 12.5 leaves 13 + 8 = 21 for symbol and gap.
    layout->setContentsMargins(qCeil(size_) + spacing, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(text_, 1);
}

void IconLabel::setColor(const QColor& color) {
    color_ = color;
    text_->setColor(color);
    update();
}

void IconLabel::setText(const QString& text) {
    text_->setText(text);
}

QColor IconLabel::symbolColor() const {
    return color_ ? *color_ : Brand::accentText.in(palette());
}

QRectF IconLabel::symbolRect() const {
    const double line = QFontMetricsF(text_->font()).height();
    return {0, text_->geometry().top() + (line - size_) / 2, size_, size_};
}

void IconLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Symbols::paint(painter, symbol_, symbolRect(), symbolColor());
}

}  // namespace hc::app
