#pragma once

// A text cut after a number of lines, for the streaming cards' messages.

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

namespace hc::app {

// Plain text wrapped at the widget's width onto at most `maxLines` lines, each
// at full height; text beyond the last line is cut with an ellipsis.
class LineLimitedText : public QWidget {
    Q_OBJECT
  public:
    LineLimitedText(const QString& text, const QFont& font, int maxLines,
                    QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColor(const QColor& color);
    void setMaxLines(int lines);
    int maxLines() const { return maxLines_; }
    // The lines drawn at `width`.
    QStringList lines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    int maxLines_;
    std::optional<QColor> color_;
};

}  // namespace hc::app
