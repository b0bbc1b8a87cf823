#pragma once

// A plain-text label in the system font (or a given font) whose colour follows
// the light or dark palette it is shown in: the primary label colour, the
// secondary one, or Brand::accentText. Text is never read as markup, so names
// that come from outside show as they are.

#include <QFont>
#include <QLabel>

#include <optional>

namespace hc::app {

class TextLabel : public QLabel {
    Q_OBJECT
  public:
    enum class Tone { primary, secondary, accent };

    TextLabel(const QString& text, double size, QFont::Weight weight = QFont::Normal,
              Tone tone = Tone::primary, QWidget* parent = nullptr);
    TextLabel(const QString& text, const QFont& font, Tone tone = Tone::primary,
              QWidget* parent = nullptr);

    Tone tone() const { return tone_; }
    void setTone(Tone tone);
    // One colour in every palette instead of the tone's (a warning in orange).
    void setColor(const QColor& color);
    // The colour the label draws its text in, in its palette.
    QColor toneColor() const;
    // Wraps onto as many lines as the text needs, keeping its full height.
    void setWrapping(bool on);
    // One line, shortened with an ellipsis (at `mode`) to the width it is
    // given; text() stays the whole text.
    void setElided(Qt::TextElideMode mode);
    // The text as drawn now.
    QString shownText() const;

    QSize minimumSizeHint() const override;

  protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void applyTone();

    Tone tone_;
    std::optional<QColor> color_;
    std::optional<Qt::TextElideMode> elide_;
    bool applying_ = false;
};

}  // namespace hc::app
