#pragma once

// Small pieces the streaming cards and rows are drawn with: one symbol of the
// brand's set in a widget, and a text cut after a number of lines.

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

#include "Brand/Colors.h"

namespace hc::app {

// One symbol, `size` points square, in the secondary label colour unless
// given a brand colour (light and dark) or one fixed colour.
class SymbolView : public QWidget {
    Q_OBJECT
  public:
    SymbolView(const QString& name, double size, QWidget* parent = nullptr);

    const QString& name() const { return name_; }
    void setName(const QString& name);
    void setColor(const Brand::AdaptiveColor& color);
    void setFixedColor(const QColor& color);
    // The colour it draws in now.
    QColor color() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    double size_;
    std::optional<Brand::AdaptiveColor> adaptive_;
    std::optional<QColor> fixed_;
};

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
