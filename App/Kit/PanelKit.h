#pragma once

// Small pieces the panel's sections share: the circular icon button of the
// header, and the frame of a section with its hairline along the top.

#include <QAbstractButton>
#include <QMargins>
#include <QString>
#include <QWidget>

#include "Brand/Colors.h"

namespace hc::app {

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
