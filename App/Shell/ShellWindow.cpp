/*
 * Builds a fixed-size window around its content, so only a position has to be remembered. The
 * constructor restores it from QSettings or centres the window, and moves while it is visible
 * write it back.
 */
#include "Shell/ShellWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

namespace hc::app {

namespace {
QString frameKey(const QString& saveName) {
    return QStringLiteral("Windows/") + saveName;
}
}  // namespace

ShellWindow::ShellWindow(QSize size, const QString& title, const QString& saveName,
                         const QString& page, QWidget* content)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint),
      saveName_(saveName),
      page_(page) {
    setWindowTitle(title);
    setFixedSize(size);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content->setParent(this);
    layout->addWidget(content);
    const QPoint stored = QSettings().value(frameKey(saveName)).toPoint();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    // A missing key reads as (0,0), which could pass for a real corner, hence the separate
    // contains check. A corner outside the primary screen's available area is ignored too.
    // Centring 600x400 in 1440x900 gives (419,249), as QRect's centre is (719,449).
    if (QSettings().contains(frameKey(saveName)) && area.contains(stored)) {
        move(stored);
    } else {
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

void ShellWindow::front() {
    show();
    raise();
    activateWindow();
}

void ShellWindow::saveFrame() {
    if (isVisible()) QSettings().setValue(frameKey(saveName_), pos());
}

void ShellWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    saveFrame();
}

void ShellWindow::hideEvent(QHideEvent* event) {
    saveFrame();
    QWidget::hideEvent(event);
}

}  // namespace hc::app
