/*
 * Runs a self-deleting animation from the window's present opacity, so a fade stopped at 0.4
 * continues from 0.4.
 */
#include "Shell/Fade.h"

#include "Motion/Motion.h"

namespace hc::app {

void fadeWindow(QWidget* window, double to, int ms, bool hideAtEnd,
                QPointer<QPropertyAnimation>& current) {
    // Stopping a fade early doesn't emit finished, so an interrupted hiding fade leaves the window
    // shown.
    if (current) current->stop();
    auto* animation = new QPropertyAnimation(window, "windowOpacity", window);
    animation->setDuration(Motion::reduced() ? 0 : ms);
    animation->setStartValue(window->windowOpacity());
    animation->setEndValue(to);
    if (hideAtEnd) {
        QObject::connect(animation, &QPropertyAnimation::finished, window, &QWidget::hide);
    }
    current = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace hc::app
