/*
 * Lays a second scroll bar over a scroll area and keeps it equal to the area's hidden one. Signals
 * carry range and value from the hidden bar to this one, and moves of this one back. An event
 * filter on the area covers what those signals don't tell: its size and its first showing.
 */
#include "Kit/OverlayScrollBar.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

#include "Brand/Colors.h"

namespace hc::app {

OverlayScrollBar::OverlayScrollBar(QAbstractScrollArea* area)
    : QScrollBar(Qt::Vertical, area), area_(area) {
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* inner = area->verticalScrollBar();
    connect(inner, &QScrollBar::rangeChanged, this, &OverlayScrollBar::follow);
    connect(inner, &QScrollBar::valueChanged, this, &QScrollBar::setValue);
    // The two value connections form a loop that ends by itself, since setValue() emits nothing
    // when the value is unchanged.
    connect(this, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    area->installEventFilter(this);
    follow();
    place();
}

void OverlayScrollBar::follow() {
    const QScrollBar* inner = area_->verticalScrollBar();
    // The range comes before the value, which setValue() would otherwise clamp to the old range.
    setRange(inner->minimum(), inner->maximum());
    setPageStep(inner->pageStep());
    setSingleStep(inner->singleStep());
    setValue(inner->value());
    setVisible(inner->maximum() > inner->minimum());
    raise();
}

void OverlayScrollBar::place() {
    setGeometry(area_->width() - barWidth, 0, barWidth, area_->height());
    raise();
}

bool OverlayScrollBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        place();
        follow();
    }
    return QScrollBar::eventFilter(watched, event);
}

void OverlayScrollBar::paintEvent(QPaintEvent*) {
    // Only the thumb, where the style places the slider (so pressing and
    // dragging land where it is drawn): a thin rounded bar in the text
    // colour at 30 % on a clear track.
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect slider =
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    if (slider.isEmpty()) return;
    // In a bar 10 wide the thumb runs from 1 to 7, leaving 3 clear at the right edge. It is 2
    // shorter than the slider at both ends; max() keeps a slider under 4 high from giving a
    // negative height.
    const QRectF thumb(width() - 3 - thumbWidth, slider.top() + 2, thumbWidth,
                       std::max(0, slider.height() - 4));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(thumb, thumbWidth / 2, thumbWidth / 2);
    painter.fillPath(shape, Brand::primary(palette(), 0.3));
}

}  // namespace hc::app
