#pragma once

// Rounded corners for a frameless window with a translucent background (the
// panel, the toast). With a compositor the corners are left transparent and
// the desktop shows through them. Without one (a window manager alone) the X
// server shows those pixels black, so the window is cut to its rounded
// outline instead (a shape mask) and paints itself opaque to its edges.
// Whether a compositor runs is asked each time the window is shown, so one
// that starts or stops while the application runs counts from the window's
// next showing.

#include <QObject>
#include <QPainterPath>
#include <QRectF>

class QWidget;

namespace hc::app {

class RoundedCorners : public QObject {
  public:
    // Watches `window` (and lives as long as it does).
    RoundedCorners(QWidget& window, qreal radius);

    // Whether the window is cut to its outline: it paints its whole rectangle.
    bool cut() const { return cut_; }
    // The rounded outline of `rect` with this radius.
    QPainterPath outline(const QRectF& rect) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyMask();

    QWidget& window_;
    qreal radius_;
    bool cut_ = false;
};

}  // namespace hc::app
