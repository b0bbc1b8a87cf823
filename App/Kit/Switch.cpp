/*
 * Draws a sliding on/off button and keeps the knob in step with the checked state. Changes by the
 * user or by code reach one handler, which records the knob's starting point, its new target and
 * the time; the position is computed from these whenever it is asked for. The handler starts the
 * ticker for a slide, and the paint that finds the knob at its target stops it.
 */
#include "Kit/Switch.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Brand/Colors.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc::app {

namespace {
constexpr double slideSeconds = 0.15;
constexpr double knobInset = 2;
}  // namespace

Switch::Switch(QWidget* parent) : QAbstractButton(parent), ticker_(new Animation::Ticker(this)) {
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::toggled, this, &Switch::stateChanged);
}

void Switch::setReadOnly(bool on) {
    readOnly_ = on;
    setFocusPolicy(on ? Qt::NoFocus : Qt::StrongFocus);
}

QColor Switch::trackColor() const {
    return isChecked() ? Brand::vermilionStrong : Brand::primary(palette(), 0.12);
}

double Switch::knobPosition() const {
    const double target = shownOn_ ? 1 : 0;
    if (!animated_ || Motion::reduced()) return target;
    const double t = Animation::secondsSince(changedAt_) / slideSeconds;
    return Animation::mix(knobFrom_, target, Animation::easeOut(t));
}

// setChecked() calls this even while signals are blocked, when the toggled() connection stays
// silent. If both arrive, the second finds nothing changed and returns.
void Switch::checkStateSet() {
    QAbstractButton::checkStateSet();
    stateChanged();
}

void Switch::nextCheckState() {
    // Stops clicks from changing a read-only switch, including click() called in code;
    // setChecked() does not pass here and still works.
    if (!readOnly_) QAbstractButton::nextCheckState();
}

void Switch::stateChanged() {
    if (shownOn_ == isChecked()) return;
    // Must come before the fields below change, since it reads the slide in progress: a switch
    // reversed halfway slides back from where its knob is instead of jumping.
    knobFrom_ = knobPosition();
    shownOn_ = isChecked();
    changedAt_ = AppClock::steadyMs();
    // Only a visible switch slides; one set before it shows is simply there.
    animated_ = isVisible() && !Motion::reduced();
    if (animated_) ticker_->start();
    update();
}

bool Switch::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void Switch::mousePressEvent(QMouseEvent* event) {
    if (readOnly_) {
        // An ignored event passes on to the parent widget.
        event->ignore();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void Switch::keyPressEvent(QKeyEvent* event) {
    if (readOnly_) {
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void Switch::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
    QAbstractButton::changeEvent(event);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity());
    const double position = knobPosition();
    if (ticker_->running() && position == (shownOn_ ? 1 : 0)) ticker_->stop();

    const QSizeF size = sizeHint();
    const QRectF track(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    QPainterPath capsule;
    capsule.addRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.fillPath(capsule, trackColor());

    // In a 38 × 22 widget the knob is 18 wide and its left edge travels from 2 to 18.
    const double knob = track.height() - 2 * knobInset;
    const double left =
        Animation::mix(track.left() + knobInset, track.right() - knobInset - knob, position);
    const QRectF knobRect(left, track.top() + knobInset, knob, knob);
    // A faint edge keeps the knob visible on a light window.
    painter.setPen(QPen(Brand::primary(palette(), 0.12), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knobRect);
}

}  // namespace hc::app
