/*
 * Maps a horizontal track to a range of values and lets the pointer or the arrow keys move along
 * it. Positions and values are converted both ways over the same track rectangle, worked out anew
 * from the widget's width and the bound labels. A drag or key step announces its start, its value
 * changes and its end by signals, whereas setting the value in code emits nothing. Such a value is
 * stored as given, even outside the range; drawing and key steps clamp it.
 */
#include "Kit/TintedSlider.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"

namespace hc::app {

namespace {
constexpr double trackHeight = 4;
constexpr double labelGap = 8;
constexpr int sliderHeight = 22;
}  // namespace

// Bounds given in the wrong order are swapped, so 10 and 0 make the range 0 to 10, and the value
// starts at the lower one.
TintedSlider::TintedSlider(double minimum, double maximum, QWidget* parent)
    : QWidget(parent),
      minimum_(std::min(minimum, maximum)),
      maximum_(std::max(minimum, maximum)),
      value_(minimum_) {
    setFont(BrandFont::system(11));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

void TintedSlider::setValue(double value) {
    if (value == value_) return;
    value_ = value;
    update();
}

void TintedSlider::setBoundLabels(const QString& minimumLabel, const QString& maximumLabel) {
    minimumLabel_ = minimumLabel;
    maximumLabel_ = maximumLabel;
    updateGeometry();
    update();
}

// An empty label takes no gap either, so the track then reaches to the widget's edge.
double TintedSlider::labelWidth(const QString& text) const {
    if (text.isEmpty()) return 0;
    return QFontMetricsF(font()).horizontalAdvance(text) + labelGap;
}

QSize TintedSlider::sizeHint() const {
    return {qCeil(labelWidth(minimumLabel_) + labelWidth(maximumLabel_) + 200), sliderHeight};
}

QSize TintedSlider::minimumSizeHint() const {
    return {qCeil(labelWidth(minimumLabel_) + labelWidth(maximumLabel_) + 3 * knobSide),
            sliderHeight};
}

// Half a knob is left free at both ends, so the knob at either limit stays inside the widget and
// clear of the labels.
QRectF TintedSlider::trackRect() const {
    const double left = labelWidth(minimumLabel_) + knobSide / 2;
    const double right = width() - labelWidth(maximumLabel_) - knobSide / 2;
    return {left, (height() - trackHeight) / 2, std::max(0.0, right - left), trackHeight};
}

QPointF TintedSlider::knobCenter() const {
    const QRectF track = trackRect();
    const double span = maximum_ - minimum_;
    // In a range of 10 to 20, the value 12.5 gives 0.25, which is 50 along a track 200 wide. An
    // empty range puts the knob at the left instead of dividing by zero.
    const double fraction = span > 0 ? std::clamp((value_ - minimum_) / span, 0.0, 1.0) : 0.0;
    return {track.left() + fraction * track.width(), track.center().y()};
}

// The inverse of knobCenter(): 50 along that track gives 12.5 again. Positions beyond the ends
// give the bounds.
double TintedSlider::valueAt(double x) const {
    const QRectF track = trackRect();
    if (track.width() <= 0) return minimum_;
    const double fraction = std::clamp((x - track.left()) / track.width(), 0.0, 1.0);
    return minimum_ + fraction * (maximum_ - minimum_);
}

void TintedSlider::dragTo(double x) {
    const double next = valueAt(x);
    if (next == value_) return;
    value_ = next;
    update();
    emit valueChanged(value_);
}

void TintedSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    editing_ = true;
    // Sent before any dragTo(), so listeners hear that editing began before the first new value.
    emit editingChanged(true);
    // A press on the knob itself keeps the value until the pointer moves.
    const QPointF knob = knobCenter();
    // Without this test, grabbing the knob off its centre would shift the value at once.
    if (QLineF(knob, event->position()).length() > knobSide / 2) dragTo(event->position().x());
    event->accept();
}

void TintedSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!editing_) return QWidget::mouseMoveEvent(event);
    dragTo(event->position().x());
    event->accept();
}

void TintedSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!editing_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    editing_ = false;
    emit editingChanged(false);
    event->accept();
}

void TintedSlider::keyPressEvent(QKeyEvent* event) {
    // One step is a hundredth of the range, 0.5 for 0 to 50.
    double step = (maximum_ - minimum_) / 100;
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Down) {
        step = -step;
    } else if (event->key() != Qt::Key_Right && event->key() != Qt::Key_Up) {
        return QWidget::keyPressEvent(event);
    }
    // A value set outside the range steps from the nearest bound: 120 in 0 to 100 goes to 99 on
    // Left, and to 100 on Right.
    const double from = std::clamp(value_, minimum_, maximum_);
    const double next = std::clamp(from + step, minimum_, maximum_);
    // The pair of editing signals goes out even when the value is already at its limit and stays
    // there.
    emit editingChanged(true);
    if (next != value_) {
        value_ = next;
        update();
        emit valueChanged(value_);
    }
    emit editingChanged(false);
}

void TintedSlider::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

void TintedSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(opacity());

    painter.setFont(font());
    painter.setPen(Brand::secondary(palette()));
    if (!minimumLabel_.isEmpty()) {
        painter.drawText(QRectF(0, 0, labelWidth(minimumLabel_) - labelGap, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, minimumLabel_);
    }
    if (!maximumLabel_.isEmpty()) {
        const double w = labelWidth(maximumLabel_) - labelGap;
        painter.drawText(QRectF(width() - w, 0, w, height()), Qt::AlignRight | Qt::AlignVCenter,
                         maximumLabel_);
    }

    const QRectF track = trackRect();
    const QPointF knob = knobCenter();
    QPainterPath whole;
    whole.addRoundedRect(track, trackHeight / 2, trackHeight / 2);
    painter.fillPath(whole, Brand::primary(palette(), 0.12));
    QRectF filled = track;
    // The tint ends under the knob's centre, and the knob, drawn last, covers that end.
    filled.setRight(knob.x());
    QPainterPath tint;
    tint.addRoundedRect(filled, trackHeight / 2, trackHeight / 2);
    painter.fillPath(tint, Brand::vermilionStrong);

    painter.setPen(QPen(Brand::primary(palette(), 0.2), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(knob, knobSide / 2 - 0.5, knobSide / 2 - 0.5);
}

}  // namespace hc::app
