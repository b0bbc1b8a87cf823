#pragma once

// A small progress spinner: twelve spokes fading round, in one colour. With
// motion reduced it stands still.

#include <QColor>
#include <QWidget>

#include <optional>

#include "Motion/Animation.h"

namespace hc::app {

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(std::optional<QColor> tint = std::nullopt, double side = 16,
                     QWidget* parent = nullptr);
    // The tint; none draws in the palette's secondary label colour.
    const std::optional<QColor>& tint() const { return tint_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<QColor> tint_;
    Animation::Ticker* ticker_;
};

}  // namespace hc::app
