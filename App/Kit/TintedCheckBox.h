#pragma once

// A checkbox without a label: a 14 × 14 rounded box (radius 3.5). Ticked it
// is filled with Brand::vermilionStrong and shows a white check mark;
// unticked it is the base colour with an edge of the primary colour at 30 %.
// Disabled it draws at 50 % opacity. Its text serves as its accessible name.

#include <QAbstractButton>

namespace hc::app {

class TintedCheckBox : public QAbstractButton {
    Q_OBJECT
  public:
    explicit TintedCheckBox(QWidget* parent = nullptr);

    static constexpr int side = 14;

    // The box's fill and edge now.
    QColor fillColor() const;
    QColor edgeColor() const;
    double opacity() const { return isEnabled() ? 1 : 0.5; }

    QSize sizeHint() const override { return {side, side}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace hc::app
