/*
 * Maps elapsed time to animation progress and drives the repaints that show it. A view takes
 * secondsSince its start and feeds it to a curve or the spring, while a Ticker keeps calling
 * update() so that the next paint sees a later time.
 */
#include "Motion/Animation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Motion/AppClock.h"

namespace hc::Animation {

namespace {

// y of the cubic Bézier curve from (0,0) to (1,1) with control points
// (x1,y1), (x2,y2) at abscissa x, found by Newton steps then bisection.
double bezier(double x1, double y1, double x2, double y2, double x) {
    x = std::clamp(x, 0.0, 1.0);
    auto curve = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    auto slope = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
    };
    // x is the abscissa, not the curve parameter, so t has to be solved for first; x itself is the
    // starting guess.
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = curve(x1, x2, t) - x;
        if (std::abs(error) < 1e-7) return curve(y1, y2, t);
        const double d = slope(x1, x2, t);
        // A nearly flat slope would throw the step far off, so bisection takes over.
        if (std::abs(d) < 1e-6) break;
        t -= error / d;
    }
    // With both x controls in 0…1 the abscissa only rises with t, so halving converges.
    double lo = 0, hi = 1;
    t = x;
    for (int i = 0; i < 40; ++i) {
        const double value = curve(x1, x2, t);
        if (std::abs(value - x) < 1e-7) break;
        (value < x ? lo : hi) = t;
        t = (lo + hi) / 2;
    }
    return curve(y1, y2, t);
}

}  // namespace

double easeOut(double t) {
    return bezier(0, 0, 0.58, 1, t);
}

double easeInOut(double t) {
    return bezier(0.42, 0, 0.58, 1, t);
}

double spring(double seconds, double response, double dampingFraction) {
    if (seconds <= 0) return 0;
    if (response <= 0) return 1;
    const double omega = 2 * std::numbers::pi / response;
    const double zeta = std::clamp(dampingFraction, 0.0, 1.0);
    if (zeta >= 1) {  // critically damped
        return 1 - (1 + omega * seconds) * std::exp(-omega * seconds);
    }
    const double decay = zeta * omega;
    // zeta is below 1 here, so omegaD is above 0 and can be divided by.
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-decay * seconds) *
                   (std::cos(omegaD * seconds) + decay / omegaD * std::sin(omegaD * seconds));
}

double secondsSince(int64_t startMs) {
    return std::max<int64_t>(0, AppClock::steadyMs() - startMs) / 1000.0;
}

Ticker::Ticker(QWidget* widget) : QObject(widget), widget_(widget) {
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (widget_) widget_->update();
    });
}

void Ticker::start() {
    // Restarting a running timer would put off its next tick, so repeated calls are ignored.
    if (!timer_.isActive()) timer_.start();
}

void Ticker::stop() {
    timer_.stop();
}

}  // namespace hc::Animation
