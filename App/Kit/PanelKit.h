#pragma once

// Small pieces the panel's sections share: a text line drawn in one of the
// brand's tones (optionally with a symbol before it, optionally shortened in
// the middle), the circular icon button of the header, and the frame of a
// section with its hairline along the top.

#include <QAbstractButton>
#include <QLabel>
#include <QMargins>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "Brand/Colors.h"
#include "Motion/Animation.h"

namespace hc::app {

class PanelLabel : public QLabel {
    Q_OBJECT
  public:
    // primary: the window's text colour; secondary: the primary colour at
    // half opacity; accent: Brand::accentText; bandInk: Brand::bandInk;
    // orange: the warning colour of error lines.
    enum class Tone { primary, secondary, accent, bandInk, orange };

    PanelLabel(const QString& text, const QFont& font, Tone tone = Tone::primary,
               QWidget* parent = nullptr);

    Tone tone() const { return tone_; }
    void setTone(Tone tone);
    // Multiplies the tone's opacity.
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }
    // Shortens the text (in the middle, at the end, …) when it does not fit
    // on its one line; Qt::ElideNone clips it.
    void setElide(Qt::TextElideMode mode);
    Qt::TextElideMode elide() const { return elide_; }
    // A symbol (Brand/Symbols.h) drawn before the text at the font's size.
    void setSymbol(const QString& name);
    QString symbol() const { return symbol_; }

    // Sets the text; a different text cross-fades from the old one over
    // 0.2 s, easing out (at once when motion is reduced).
    void setTextFading(const QString& text);
    // How far the cross-fade has come: 1 when none runs.
    double fadeProgress() const;

    // The colour the text draws in now.
    QColor color() const;
    // The text as drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double symbolSpace() const;

    Tone tone_;
    double opacity_ = 1;
    Qt::TextElideMode elide_ = Qt::ElideNone;
    QString symbol_;
    QString fadingFrom_;
    int64_t fadeStartedAt_ = 0;
    bool fading_ = false;
    Animation::Ticker* ticker_;
};

// A 30 × 30 circle of Brand::subtleFill with a symbol in its middle, in the
// secondary tone; only the circle takes clicks.
class IconButton : public QAbstractButton {
    Q_OBJECT
  public:
    IconButton(const QString& symbol, double symbolSize, QFont::Weight weight, const QString& help,
               QWidget* parent = nullptr);

    QString symbol() const { return symbol_; }
    void setSymbol(const QString& symbol, const QString& help);

    QSize sizeHint() const override { return {30, 30}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    QString symbol_;
    double symbolSize_;
    QFont::Weight weight_;
};

// A section of the panel: full width, content inset by `margins`, a one-point
// Brand::hairline line along the top edge (unless `hairline` is false).
class PanelSection : public QWidget {
    Q_OBJECT
  public:
    explicit PanelSection(QMargins margins, bool hairline = true, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool hairline_;
};

// A rounded rectangle filled with a brand colour, behind whatever it holds.
class RoundedFill : public QWidget {
    Q_OBJECT
  public:
    RoundedFill(const Brand::AdaptiveColor& color, double radius, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const Brand::AdaptiveColor& color_;
    double radius_;
};

// A still placeholder: Brand::emptyCell, `width` wide (a width below 0 takes
// the room it is given) and `height` high.
class PlaceholderBlock : public RoundedFill {
    Q_OBJECT
  public:
    PlaceholderBlock(int width, int height, double radius, QWidget* parent = nullptr);
};

}  // namespace hc::app
