/*
 * Paints a ring of spokes whose brightest one is picked from the steady clock, not from a counter.
 * Skipped frames therefore do not slow the turn, and spinners on screen together stay in step. The
 * ticker runs only between show and hide.
 */
#include "Brand/Spinner.h"

#include <QPainter>

#include <cmath>

#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc::app {

namespace {
constexpr int spokes = 12;
constexpr double turnSeconds = 1.0;
}  // namespace

Spinner::Spinner(std::optional<QColor> tint, double side, QWidget* parent)
    : QWidget(parent), tint_(std::move(tint)), ticker_(new Animation::Ticker(this)) {
    setFixedSize(static_cast<int>(std::ceil(side)), static_cast<int>(std::ceil(side)));
    // Clicks pass through to the widget below, such as a button that holds the spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!Motion::reduced()) ticker_->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    ticker_->stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inside a button it fades with the button.
    if (auto* button = qobject_cast<BrandButton*>(parentWidget())) {
        painter.setOpacity(button->opacity());
    }
    const QColor color = tint_ ? *tint_ : Brand::secondary(palette());
    // The brightest spoke moves one place every turnSeconds / spokes.
    const int lead =
        Motion::reduced()
            ? 0
            : int(std::floor(AppClock::steadyMs() / 1000.0 / turnSeconds * spokes)) % spokes;
    const QPointF centre = QRectF(rect()).center();
    const double outer = width() / 2.0, inner = outer * 0.5, stroke = width() / 9.0;
    for (int i = 0; i < spokes; ++i) {
        // How many places a spoke trails the brightest one; adding spokes keeps it from going
        // negative. With lead 3, spoke 2 gives 1 and spoke 4 gives 11.
        const int age = (lead - i + spokes) % spokes;
        QColor spoke = color;
        // Fades from the full alpha at age 0 to a quarter of it at age 11.
        spoke.setAlphaF(float(color.alphaF() * (1.0 - 0.75 * age / (spokes - 1))));
        painter.setPen(QPen(spoke, stroke, Qt::SolidLine, Qt::RoundCap));
        // Spoke 0 points up, and as y grows downwards, later spokes follow clockwise.
        const double angle = 2 * M_PI * i / spokes - M_PI / 2;
        const QPointF dir(std::cos(angle), std::sin(angle));
        // Shortened by half the stroke to leave room for the round cap: at side 18 the line ends
        // at 8 and the cap at 9, the widget's edge.
        painter.drawLine(centre + dir * inner, centre + dir * (outer - stroke / 2));
    }
}

}  // namespace hc::app
