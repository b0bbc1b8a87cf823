#pragma once

// An on/off switch: a capsule 38 × 22 with a white knob, the capsule filled
// with Brand::vermilionStrong when on and with the primary colour at 12 %
// when off. The knob slides over 0.15 s (at once when motion is reduced).
// A disabled switch draws at 50 % opacity. A read-only switch only shows a
// state: the pointer and the keyboard change nothing (it mirrors a state the
// user changes elsewhere). The switch has no visible label; its text serves
// as its accessible name.

#include <QAbstractButton>
#include <cstdint>

#include "Motion/Animation.h"

namespace hc::app {

class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(QWidget* parent = nullptr);

    bool readOnly() const { return readOnly_; }
    void setReadOnly(bool on);

    // The capsule's fill now (tint when on, primary at 12 % when off).
    QColor trackColor() const;
    // Where the knob is between off (0) and on (1) now.
    double knobPosition() const;
    double opacity() const { return isEnabled() ? 1 : 0.5; }

    QSize sizeHint() const override { return {38, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;
    bool hitButton(const QPoint& pos) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void stateChanged();

    bool readOnly_ = false;
    bool shownOn_ = false;
    double knobFrom_ = 0;
    int64_t changedAt_ = 0;
    bool animated_ = false;
    Animation::Ticker* ticker_;
};

}  // namespace hc::app
