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

}  // namespace hc::app
