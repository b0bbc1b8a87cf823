#pragma once

// A symbol followed by its text, 8 apart, the symbol centred on the text's
// first line (so it lines up with the first baseline when the text wraps).
// The tinted form colours the symbol Brand::accentText and the text with its
// tone; a label may instead take one colour for both (a warning in orange).

#include <QColor>
#include <QWidget>

#include <optional>

#include "Kit/Label.h"

namespace hc::app {

class IconLabel : public QWidget {
    Q_OBJECT
  public:
    // The symbol in Brand::accentText, the text in `tone`.
    IconLabel(const QString& symbol, const QString& text, double size,
              Label::Tone tone = Label::Tone::secondary, QWidget* parent = nullptr);

    // Both symbol and text in `color` from now on.
    void setColor(const QColor& color);
    void setText(const QString& text);
    QString text() const { return text_->text(); }
    const QString& symbol() const { return symbol_; }
    // The symbol's colour now.
    QColor symbolColor() const;
    Label* textLabel() const { return text_; }
    // Where the symbol is drawn.
    QRectF symbolRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString symbol_;
    double size_;
    Label* text_;
    std::optional<QColor> color_;
};

}  // namespace hc::app
