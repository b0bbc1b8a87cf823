/*
 * Draws a track of equally wide segments and lets one be chosen by mouse or arrow keys. Both
 * inputs end in choose, which stores the index and emits activated, while setCurrentIndex alone
 * stores and repaints without that signal. Painting and hit testing take their geometry from
 * segmentRect, so what is drawn and what can be pressed stay in step.
 */
#include "Settings/Controls/SegmentedControl.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"

namespace hc::app {

namespace {
constexpr double trackRadius = 7;
constexpr double inset = 2;
constexpr int controlHeight = 24;
constexpr int titlePadding = 12;
}  // namespace

SegmentedControl::SegmentedControl(QStringList titles, QWidget* parent)
    : QWidget(parent), titles_(std::move(titles)) {
    setFont(BrandFont::system(13));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

// An index out of range means that nothing is chosen: with three titles, 3 and -5 are both stored
// as -1.
void SegmentedControl::setCurrentIndex(int index) {
    const int next = index >= 0 && index < count() ? index : -1;
    if (next == current_) return;
    current_ = next;
    update();
}

QSize SegmentedControl::sizeHint() const {
    // Measured in the medium weight because the chosen title is drawn in it; the size then doesn't
    // depend on the choice. With a widest title of 40 and three segments the width is (40 + 24) *
    // 3 + 4 = 196.
    QFont medium = font();
    medium.setWeight(QFont::Medium);
    const QFontMetricsF metrics(medium);
    double widest = 0;
    for (const QString& title : titles_) widest = qMax(widest, metrics.horizontalAdvance(title));
    return {qCeil((widest + 2 * titlePadding) * qMax(1, count()) + 2 * inset), controlHeight};
}

QSize SegmentedControl::minimumSizeHint() const {
    // Leaves the titles out: they are elided when painted, so the control may shrink below their
    // full width.
    return {qMax(1, count()) * 2 * titlePadding, controlHeight};
}

QRectF SegmentedControl::segmentRect(int index) const {
    // Also keeps the division below from running with no segments. At a width of 196 with three
    // titles each segment is 64 wide, and the second starts at 66.
    if (index < 0 || index >= count()) return {};
    const double top = (this->height() - controlHeight) / 2.0;
    const double each = (width() - 2 * inset) / count();
    return {inset + index * each, top + inset, each, controlHeight - 2 * inset};
}

int SegmentedControl::segmentAt(QPointF pos) const {
    for (int i = 0; i < count(); ++i) {
        // Grown up and down by the inset so that the track's upper and lower rims count as the
        // segment. The rims at the far left and right belong to none. On a shared edge the lower
        // index wins.
        if (segmentRect(i).adjusted(0, -inset, 0, inset).contains(pos)) return i;
    }
    return -1;
}

void SegmentedControl::choose(int index) {
    if (index < 0 || index >= count()) return;
    setCurrentIndex(index);
    // Emitted even when the segment was chosen already, since the early return in setCurrentIndex
    // ends only that call.
    emit activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    const int index = segmentAt(event->position());
    if (index < 0) return QWidget::mousePressEvent(event);
    choose(index);
    event->accept();
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    // With nothing chosen, Left starts past the end and Right before the beginning. Of three
    // segments, Left then picks index 2 and Right index 0.
    const int base = current_ < 0 ? (event->key() == Qt::Key_Left ? count() : -1) : current_;
    switch (event->key()) {
        case Qt::Key_Left:
            // At either end the key changes nothing and is still used up here, because the base
            // class isn't called.
            if (base > 0) choose(base - 1);
            return;
        case Qt::Key_Right:
            if (base < count() - 1) choose(base + 1);
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void SegmentedControl::changeEvent(QEvent* event) {
    // The colours are read from the palette while painting, so a new palette or enabled state
    // shows only after a repaint.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(opacity());
    const QRectF track(0, (this->height() - controlHeight) / 2.0, width(), controlHeight);
    QPainterPath shape;
    shape.addRoundedRect(track, trackRadius, trackRadius);
    painter.fillPath(shape, Brand::primary(palette(), 0.06));

    for (int i = 0; i < count(); ++i) {
        const QRectF segment = segmentRect(i);
        QFont titleFont = font();
        if (i == current_) {
            QPainterPath pill;
            // The radius is reduced by the inset, 7 - 2 = 5, so the pill's corners run parallel to
            // the track's.
            pill.addRoundedRect(segment, trackRadius - inset, trackRadius - inset);
            painter.setPen(QPen(Brand::primary(palette(), 0.12), 0.5));
            painter.setBrush(Brand::isDark(palette()) ? Brand::primary(palette(), 0.2)
                                                      : palette().color(QPalette::Base));
            painter.drawPath(pill);
            titleFont.setWeight(QFont::Medium);
        } else if (i > 0 && i - 1 != current_) {
            // A short divider between two segments that are not chosen.
            painter.setPen(QPen(Brand::primary(palette(), 0.15), 1));
            // The pill's own edges stand in for dividers beside it: of four segments with the
            // second chosen, only the fourth draws one.
            const double x = segment.left();
            painter.drawLine(QPointF(x, segment.top() + 4), QPointF(x, segment.bottom() - 4));
        }
        painter.setFont(titleFont);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(
            segment, Qt::AlignCenter | Qt::TextSingleLine,
            QFontMetricsF(titleFont).elidedText(titles_[i], Qt::ElideRight, segment.width() - 8));
    }
}

}  // namespace hc::app
