#pragma once

// A thin progress bar: 3 high and as wide as it is laid out. A capsule track
// in the primary colour at 9 %, and a capsule bar from the leading edge
// whose width is the fraction (clamped to 0…1; a fraction that is not a
// number counts as 0) of the whole, in Brand::accentFill, or in the secondary
// label colour when dimmed. Changes of the fraction ease out over 0.25 s
// (at once when motion is reduced). Its accessible description is the whole
// percentage followed by " percent".

#include <QWidget>
#include <cstdint>

#include "Motion/Animation.h"

namespace hc {

class ProgressLine : public QWidget {
    Q_OBJECT
  public:
    explicit ProgressLine(double fraction = 0, bool dim = false, QWidget* parent = nullptr);

    double fraction() const { return fraction_; }
    void setFraction(double fraction);
    bool dim() const { return dim_; }
    void setDim(bool dim);

    // The fraction the bar draws now (clamped, part way while it animates).
    double shownFraction() const;
    // "50 percent" for a fraction of 0.5.
    static QString accessibilityValue(double fraction);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double fraction_;
    bool dim_;
    double from_ = 0;
    int64_t changedAt_ = 0;
    bool animated_ = false;  // the last change started an animation
    Animation::Ticker* ticker_;
};

}  // namespace hc
