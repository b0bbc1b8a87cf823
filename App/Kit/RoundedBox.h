#pragma once

// A rounded rectangle (continuous corners) filled with a brand colour across
// the whole widget: the box of a settings section, a placeholder bar.

#include <QWidget>

#include "Brand/Colors.h"

namespace hc::app {

class RoundedBox : public QWidget {
    Q_OBJECT
  public:
    RoundedBox(double radius, Brand::AdaptiveColor fill, QWidget* parent = nullptr);

    QColor fillColor() const { return fill_.in(palette()); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double radius_;
    Brand::AdaptiveColor fill_;
};

// A card: a rounded rectangle (radius 12) filled with Brand::subtleFill
// behind its content.
class CardFrame : public RoundedBox {
    Q_OBJECT
  public:
    explicit CardFrame(QWidget* parent = nullptr) : RoundedBox(12, Brand::subtleFill, parent) {}
};

}  // namespace hc::app
