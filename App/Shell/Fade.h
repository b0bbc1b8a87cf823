#pragma once

// Fades a window's opacity to `to` over `ms` (at once under reduce motion),
// stopping the fade `current` holds and taking its place; with `hideAtEnd`
// the window is hidden when the fade completes.

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace hc::app {

void fadeWindow(QWidget* window, double to, int ms, bool hideAtEnd,
                QPointer<QPropertyAnimation>& current);

}  // namespace hc::app
