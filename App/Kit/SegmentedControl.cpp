/*
 * Lays out, draws and operates a row of choosable segments. No layout is stored: painting, hit
 * testing and title cutting each work out the segment rectangles anew from the titles, the font
 * and the current width, so they agree with each other. Clicks and arrow keys go through one
 * routine that sets the index and then emits the signal, while code that sets the index directly
 * stays silent.
 */
#include "Kit/SegmentedControl.h"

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

void SegmentedControl::setCurrentIndex(int index) {
    const int next = index >= 0 && index < count() ? index : -1;
    if (next == current_) return;
    current_ = next;
    update();
}

std::vector<double> SegmentedControl::neededWidths() const {
    // Measured in the chosen segment's weight, the wider of the two.
    QFont medium = font();
    // Using this weight for every title keeps the segment widths the same whichever one is chosen.
    medium.setWeight(QFont::Medium);
    const QFontMetricsF metrics(medium);
    std::vector<double> needs;
    for (const QString& title : titles_) {
        needs.push_back(metrics.horizontalAdvance(title) + 2 * titlePadding);
    }
    return needs;
}

// Asks for enough room that segmentWidths() can give equal shares: titles needing 50, 70 and 60
// give 70 * 3 + 4 = 214.
QSize SegmentedControl::sizeHint() const {
    double widest = 0;
    for (double need : neededWidths()) widest = qMax(widest, need);
    return {qCeil(widest * qMax(1, count()) + 2 * inset), controlHeight};
}

// Counts only the padding, 72 for three segments; at that width the titles are cut.
QSize SegmentedControl::minimumSizeHint() const {
    return {qMax(1, count()) * 2 * titlePadding, controlHeight};
}

// The widths add up to the room inside the track in each case. With needs of 50, 70 and 60, a room
// of 240 gives 80 each; a room of 200 is short of 210 but above the total of 180, so each need
// grows by 20 / 3; a room of 90 halves them to 25, 35 and 30.
std::vector<double> SegmentedControl::segmentWidths() const {
    const double room = width() - 2 * inset;
    std::vector<double> widths = neededWidths();
    if (widths.empty()) return widths;
    const double n = double(widths.size());
    double widest = 0, total = 0;
    for (double need : widths) {
        widest = qMax(widest, need);
        total += need;
    }
    if (widest * n <= room) {
        // Every title fits an equal share.
        for (double& w : widths) w = room / n;
    } else if (total <= room) {
        // Each segment holds its own title; what is left is shared equally.
        for (double& w : widths) w += (room - total) / n;
    } else {
        // Too narrow for all titles: each gives up room in proportion.
        for (double& w : widths) w = room * w / total;
    }
    return widths;
}

QRectF SegmentedControl::segmentRect(int index) const {
    if (index < 0 || index >= count()) return {};
    const double top = (this->height() - controlHeight) / 2.0;
    const std::vector<double> widths = segmentWidths();
    double left = inset;
    for (int i = 0; i < index; ++i) left += widths[i];
    return {left, top + inset, widths[index], controlHeight - 2 * inset};
}

// The rectangles are stretched by the inset to cover the track's full height, but its left and
// right ends stay outside and give -1. A point on a shared edge goes to the lower index, which is
// tested first.
int SegmentedControl::segmentAt(QPointF pos) const {
    for (int i = 0; i < count(); ++i) {
        if (segmentRect(i).adjusted(0, -inset, 0, inset).contains(pos)) return i;
    }
    return -1;
}

void SegmentedControl::choose(int index) {
    if (index < 0 || index >= count()) return;
    // The index is set before the signal goes out, so a slot that reads currentIndex() sees the
    // new one.
    setCurrentIndex(index);
    emit activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    const int index = segmentAt(event->position());
    if (index < 0) return QWidget::mousePressEvent(event);
    choose(index);
    event->accept();
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    // With none chosen, the base lies just past the end the key moves away from: of three
    // segments, Left starts at 3 and chooses 2, Right starts at -1 and chooses 0. At either end
    // the key is consumed without wrapping or emitting.
    const int base = current_ < 0 ? (event->key() == Qt::Key_Left ? count() : -1) : current_;
    switch (event->key()) {
        case Qt::Key_Left:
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
        if (i == current_) {
            QPainterPath pill;
            // The radius shrinks by the inset so that the pill's corners run parallel to the
            // track's.
            pill.addRoundedRect(segment, trackRadius - inset, trackRadius - inset);
            painter.setPen(QPen(Brand::primary(palette(), 0.12), 0.5));
            painter.setBrush(Brand::isDark(palette()) ? Brand::primary(palette(), 0.2)
                                                      : palette().color(QPalette::Base));
            painter.drawPath(pill);
        } else if (i > 0 && i - 1 != current_) {
            // A short divider between two segments that are not chosen.
            painter.setPen(QPen(Brand::primary(palette(), 0.15), 1));
            // With four segments and index 1 chosen, only the edge between 2 and 3 gets a line.
            const double x = segment.left();
            painter.drawLine(QPointF(x, segment.top() + 4), QPointF(x, segment.bottom() - 4));
        }
        painter.setFont(titleFont(i));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(segment, Qt::AlignCenter | Qt::TextSingleLine, shownTitle(i));
    }
}

QFont SegmentedControl::titleFont(int index) const {
    QFont titleFont = font();
    if (index == current_) titleFont.setWeight(QFont::Medium);
    return titleFont;
}

QString SegmentedControl::shownTitle(int index) const {
    if (index < 0 || index >= count()) return {};
    // Measured in the font the title is painted in, so the cut matches the drawing; the room is
    // held at zero when the padding alone is wider than the segment.
    return QFontMetricsF(titleFont(index))
        .elidedText(titles_[index], Qt::ElideRight,
                    qMax(0.0, segmentRect(index).width() - 2 * titlePadding));
}

}  // namespace hc::app
