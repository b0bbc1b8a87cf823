#pragma once

// Timing curves for the views' animations, and a ticker that repaints a view
// while one runs. A view keeps the AppClock time at which an animation began
// and computes its state in paintEvent from the time since, so the drawing at
// any instant is a pure function of the clock.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>

namespace hc::Animation {

// Cubic timing curves on a progress t in 0…1 (clamped), answering 0…1:
// ease-out (0, 0, 0.58, 1) and ease-in-out (0.42, 0, 0.58, 1).
double easeOut(double t);
double easeInOut(double t);

// A spring from 0 towards 1, `seconds` after it started: `response` is the
// period of the undamped oscillation, `dampingFraction` below 1 overshoots.
// 0 before the start.
double spring(double seconds, double response, double dampingFraction);

// Seconds from `startMs` to now on AppClock's steady clock (0 when negative).
double secondsSince(int64_t startMs);

// Linear interpolation from `from` to `to` by `progress`.
inline double mix(double from, double to, double progress) {
    return from + (to - from) * progress;
}

// Repaints its widget about 60 times a second while running.
class Ticker : public QObject {
    Q_OBJECT
  public:
    explicit Ticker(QWidget* widget);
    void start();
    void stop();
    bool running() const { return timer_.isActive(); }

  private:
    QPointer<QWidget> widget_;
    QTimer timer_;
};

}  // namespace hc::Animation
