/*
 * Decides at each showing whether the window needs a shape mask, and keeps that mask in step with
 * its size until the next showing. The filter only observes: events still reach the window.
 */
#include "Shell/RoundedCorners.h"

#include <QEvent>
#include <QRegion>
#include <QWidget>

#include "Shell/X11.h"

namespace hc::app {

RoundedCorners::RoundedCorners(QWidget& window, qreal radius)
    : QObject(&window), window_(window), radius_(radius) {
    window.installEventFilter(this);
}

QPainterPath RoundedCorners::outline(const QRectF& rect) const {
    QPainterPath path;
    path.addRoundedRect(rect, radius_, radius_);
    return path;
}

bool RoundedCorners::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_) {
        // Show comes before the window is mapped, so the first frame on
        // screen is already cut.
        if (event->type() == QEvent::Show) {
            cut_ = !x11Composited(static_cast<xcb_window_t>(window_.winId()));
            applyMask();
        } else if (event->type() == QEvent::Resize && cut_) {
            applyMask();
        }
    }
    return QObject::eventFilter(watched, event);
}

void RoundedCorners::applyMask() {
    // A mask set at an earlier showing outlives it, so it is removed when a compositor has started
    // since.
    if (!cut_) {
        window_.clearMask();
        return;
    }
    // A region holds whole pixels, so the curve is rounded to integer points.
    window_.setMask(QRegion(outline(QRectF(window_.rect())).toFillPolygon().toPolygon()));
}

}  // namespace hc::app
