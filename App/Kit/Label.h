#pragma once

// The one text label of the application's windows. Its text is plain (names
// that come from outside show as they are) and its colour is one of the
// brand's tones, following the light or dark palette it is shown in.
//
// Beside what a QLabel does, a label can
// - draw a symbol of the brand's set before its text, at the font's size;
// - stay on one line and shorten its text with "…" to the width it is given
//   (setElide), never widening its parent;
// - wrap onto at most a number of lines, the last one shortened (setMaxLines);
// - cross-fade to a new text (setTextFading).
// text() is always the whole text; shownText() and lines() what is drawn.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace hc::Animation {
class Ticker;
}

namespace hc::app {

class Label : public QLabel {
    Q_OBJECT
  public:
    // primary: the primary label colour (black in light, white in dark);
    // secondary: the primary colour at half opacity; accent:
    // Brand::accentText; bandInk: Brand::bandInk; orange: the warning colour.
    enum class Tone { primary, secondary, accent, bandInk, orange };

    Label(const QString& text, const QFont& font, Tone tone = Tone::primary,
          QWidget* parent = nullptr);
    // In the system font at `size` points.
    Label(const QString& text, double size, QFont::Weight weight = QFont::Normal,
          Tone tone = Tone::primary, QWidget* parent = nullptr);

    Tone tone() const { return tone_; }
    void setTone(Tone tone);
    // One colour in every palette instead of the tone's.
    void setColor(const QColor& color);
    // Multiplies the colour's opacity.
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }
    // The colour the text draws in now.
    QColor color() const;

    // Wraps onto as many lines as the text needs, keeping its full height.
    void setWrapping(bool on);
    // One line, shortened (in the middle, at the end, …) to the width it is
    // given; any width down to none will do.
    void setElide(Qt::TextElideMode mode);
    Qt::TextElideMode elide() const { return elide_; }
    // Wrapped at the label's width onto at most `lines` lines, each at full
    // height; text beyond the last one is cut with an ellipsis. 0: no limit
    // (a label that wrapped keeps wrapping).
    void setMaxLines(int lines);
    int maxLines() const { return maxLines_; }
    // The lines drawn at `width` under a line limit.
    QStringList lines(int width) const;
    // A symbol (Brand/Symbols.h) drawn before the text at the font's size.
    void setSymbol(const QString& name);
    QString symbol() const { return symbol_; }

    // Sets the text; a different text cross-fades from the old one over
    // 0.2 s, easing out (at once when motion is reduced or it is hidden).
    void setTextFading(const QString& text);
    // How far the cross-fade has come: 1 when none runs.
    double fadeProgress() const;

    // The text as drawn at the current width.
    QString shownText() const;

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void applyColor();
    double symbolSpace() const;
    void paintLines(QPainter& painter);

    Tone tone_;
    std::optional<QColor> color_;
    double opacity_ = 1;
    Qt::TextElideMode elide_ = Qt::ElideNone;
    int maxLines_ = 0;
    QString symbol_;
    QString fadingFrom_;
    int64_t fadeStartedAt_ = 0;
    bool fading_ = false;
    bool applying_ = false;
    Animation::Ticker* ticker_ = nullptr;
};

}  // namespace hc::app
