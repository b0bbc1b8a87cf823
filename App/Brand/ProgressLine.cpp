/*
 * Draws a bar whose length is worked out from the clock at each paint. setFraction records where
 * the bar stands and when the change came, and shownFraction mixes from there to the new target.
 * The ticker is started by a change and stopped by the first paint that finds the time used up.
 */
#include "Brand/ProgressLine.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Brand/Colors.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc {

namespace {
constexpr double lineHeight = 3;
constexpr double moveSeconds = 0.25;

double clamped(double fraction) {
    // Handled before the clamp, which gives no usable result for not a number: positive infinity
    // gives 1, negative infinity and not a number give 0.
    if (!std::isfinite(fraction)) return std::isinf(fraction) && fraction > 0 ? 1 : 0;
    return std::clamp(fraction, 0.0, 1.0);
}
}  // namespace

ProgressLine::ProgressLine(double fraction, bool dim, QWidget* parent)
    : QWidget(parent),
      fraction_(fraction),
      dim_(dim),
      from_(clamped(fraction)),
      ticker_(new Animation::Ticker(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(int(lineHeight));
    setAccessibleDescription(accessibilityValue(fraction));
}

void ProgressLine::setFraction(double fraction) {
    // Must run before fraction_ and changedAt_ are overwritten, since it reads both. A bar caught
    // at 0.6 on its way to 1 then starts its next move from 0.6 without a jump.
    from_ = shownFraction();
    fraction_ = fraction;
    changedAt_ = AppClock::steadyMs();
    setAccessibleDescription(accessibilityValue(fraction));
    animated_ = !Motion::reduced();
    if (animated_) ticker_->start();
    update();
}

void ProgressLine::setDim(bool dim) {
    dim_ = dim;
    update();
}

double ProgressLine::shownFraction() const {
    const double target = clamped(fraction_);
    if (!animated_ || Motion::reduced()) return target;
    // animated_ stays true after the move, so t goes on growing past 1 and the result rests on
    // easeOut holding its end value.
    const double t = Animation::secondsSince(changedAt_) / moveSeconds;
    return Animation::mix(from_, target, Animation::easeOut(t));
}

QString ProgressLine::accessibilityValue(double fraction) {
    const double percent = fraction * 100;
    // Not a number announces 0; huge values saturate rather than overflow.
    long long n = 0;
    // The fraction is not clamped to 1 here and the cast drops decimals: 1.5 reads "150 percent"
    // and 0.999 reads "99 percent".
    if (!std::isnan(percent)) n = static_cast<long long>(std::clamp(percent, -1e15, 1e15));
    return QString::number(n) + QStringLiteral(" percent");
}

QSize ProgressLine::sizeHint() const {
    return {100, int(lineHeight)};
}

void ProgressLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double shown = shownFraction();
    if (ticker_->running() && Animation::secondsSince(changedAt_) >= moveSeconds) ticker_->stop();
    const double w = width();
    const double r = lineHeight / 2;
    QPainterPath track;
    track.addRoundedRect(QRectF(0, 0, w, lineHeight), r, r);
    painter.fillPath(track, Brand::primary(palette(), 0.09));
    if (shown <= 0) return;
    QPainterPath bar;
    bar.addRoundedRect(QRectF(0, 0, w * shown, lineHeight), r, r);
    painter.fillPath(bar, dim_ ? Brand::secondary(palette()) : Brand::accentFill.in(palette()));
}

}  // namespace hc
