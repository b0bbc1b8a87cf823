#pragma once

// The three painted button styles every window uses.
//
// - Primary: white label in the system font (14 / 13 medium, large / small)
//   on a rounded rectangle (radius 10 / 8) of Brand::vermilionStrong, or
//   Brand::vermilionHover under the pointer; padding 18 / 13 across, 9 / 6
//   down; at least 34 / 28 high.
// - Quiet: the same shape with the default text colour, padding 16 / 12 across,
//   on the primary colour at 13 % under the pointer, else 8 %.
// - Link: the label alone in the system font at 12.5, semibold, in
//   Brand::accentText; no background, no hover; 60 % opacity while pressed.
//
// Primary and quiet buttons draw at 45 % opacity when disabled (never with the
// hover fill), and shrink to 97 % about their centre while pressed, easing out
// over 0.12 s (at once when motion is reduced). The whole rectangle takes
// clicks. A button may show a symbol (Brand/Symbols.h) before its label.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMargins>
#include <cstdint>

#include "Motion/Animation.h"

namespace hc {

class BrandButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Style { primary, quiet, link };

    BrandButton(Style style, const QString& text, bool large = false, QWidget* parent = nullptr);

    Style style() const { return style_; }
    bool large() const { return large_; }
    void setLarge(bool large);
    // A symbol drawn before the label, at the label's size; empty for none.
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& name);

    // Whether the pointer is over the button.
    bool hovered() const { return hover_; }
    // What the button draws now: its background colour (transparent for a
    // link), the opacity of the whole, its scale about the centre, the colour
    // and font of the label.
    QColor fillColor() const;
    double opacity() const;
    double scale() const;
    QColor labelColor() const;
    QFont labelFont() const;
    // Corner radius of the background and the padding around the label.
    double cornerRadius() const;
    QMargins padding() const;
    int minimumHeight() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    void pressedChanged();
    QSizeF contentSize() const;

    Style style_;
    bool large_;
    QString symbol_;
    bool hover_ = false;
    bool shownPressed_ = false;
    double scaleFrom_ = 1;
    int64_t pressChangedAt_ = 0;
    bool pressAnimated_ = false;  // the last change started an animation
    Animation::Ticker* ticker_;
};

class PrimaryButton : public BrandButton {
    Q_OBJECT
  public:
    explicit PrimaryButton(const QString& text, bool large = false, QWidget* parent = nullptr)
        : BrandButton(Style::primary, text, large, parent) {}
};

class QuietButton : public BrandButton {
    Q_OBJECT
  public:
    explicit QuietButton(const QString& text, bool large = false, QWidget* parent = nullptr)
        : BrandButton(Style::quiet, text, large, parent) {}
};

class LinkButton : public BrandButton {
    Q_OBJECT
  public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr)
        : BrandButton(Style::link, text, false, parent) {}
};

}  // namespace hc
