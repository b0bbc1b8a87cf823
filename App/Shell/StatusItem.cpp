/*
 * Keeps the tray icon, its menu and the panel in step with the model. Changes of the model or the
 * bar, and a blink timer, lead to updateIcon, which turns the model's phase and panel state into a
 * glyph. A click or the menu opens the panel, which is built on first use, then measured, placed
 * and faded in at every opening. Both fade directions share animation_, so code that shows or
 * hides the panel directly stops it first.
 */
#include "Shell/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "Panel/PanelView.h"
#include "Shell/AppDelegate.h"
#include "Shell/Fade.h"
#include "Shell/Toast.h"

namespace hc::app {

namespace {
// A rectangle as the log writes it: "x,y wxh".
QString rectText(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}
}  // namespace

StatusItemController::StatusItemController(AppModel& model, AppDelegate* delegate)
    : model_(model), delegate_(delegate) {
    tray_.setIcon(GlyphImage::icon(GlyphState::synced, true, bar_.ink()));
    tray_.setToolTip(QStringLiteral("Halcyra"));
    menu_ = std::make_unique<QMenu>();
    rebuildMenu();
    tray_.setContextMenu(menu_.get());
    // The menu is built again each time it opens, so the pause items match the
    // settings of that moment.
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItemController::rebuildMenu);
    connect(&tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a plain click toggles the panel; the context menu is left to the tray
                // itself. The pointer's position is stored before the toggle because buttonFrame
                // may need it as the anchor.
                if (reason != QSystemTrayIcon::Trigger) return;
                activatedAt_ = QCursor::pos();
                togglePanel();
            });
    blinkTimer_.setInterval(blinkPeriod);
    connect(&blinkTimer_, &QTimer::timeout, this, [this] {
        // The timer runs all the time, but the blink phase flips only in these three states. It
        // asks glyphState rather than drawnState, so the phase keeps advancing while a drag shows
        // the attention glyph.
        const GlyphState state = glyphState();
        if (state != GlyphState::uploading && state != GlyphState::loading &&
            state != GlyphState::full) {
            return;
        }
        blink_ = !blink_;
        updateIcon();
    });
    blinkTimer_.start();
    // Queued, so the icon is redrawn from the event loop after the code that changed the model has
    // returned, not in the middle of its work.
    connect(&model_, &AppModel::changed, this, &StatusItemController::updateIcon,
            Qt::QueuedConnection);
    connect(&bar_, &TrayBar::changed, this, &StatusItemController::updateIcon);
    updateIcon();
    tray_.show();
}

StatusItemController::~StatusItemController() {
    // The tray doesn't own the menu, so it lets go of it before the members are destroyed. The
    // panel has no parent widget and is deleted by hand; deleting null is harmless when it was
    // never opened.
    tray_.setContextMenu(nullptr);
    delete panel_;
}

GlyphState StatusItemController::glyphState() const {
    switch (model_.phase()) {
        case AppModel::Phase::launching:
            return GlyphState::loading;
        case AppModel::Phase::signedOut:
        case AppModel::Phase::needsKeys:
        case AppModel::Phase::locked:
            return GlyphState::attention;
        case AppModel::Phase::ready:
            break;
    }
    // Reached only in the ready phase: until sign-in and keys are settled, the phase alone picks
    // the glyph and the panel state is not consulted.
    switch (model_.panelState()) {
        case AppModel::PanelState::uploading:
            return GlyphState::uploading;
        case AppModel::PanelState::synced:
            return GlyphState::synced;
        case AppModel::PanelState::paused:
            return GlyphState::paused;
        case AppModel::PanelState::offline:
            return GlyphState::offline;
        case AppModel::PanelState::loading:
            return GlyphState::loading;
        case AppModel::PanelState::empty:
            return GlyphState::empty;
        case AppModel::PanelState::full:
            return GlyphState::full;
    }
    return GlyphState::synced;
}

GlyphState StatusItemController::drawnState() const {
    return model_.dropTargeted() ? GlyphState::attention : glyphState();
}

void StatusItemController::updateIcon() {
    tray_.setIcon(GlyphImage::icon(drawnState(), blink_, bar_.ink()));
    const bool ready = model_.phase() == AppModel::Phase::ready;
    tray_.setToolTip(ready
                         ? QStringLiteral("Halcyra: ") + QString::fromStdString(model_.statusLine())
                         : QStringLiteral("Halcyra: finish setting up"));
}

void StatusItemController::setDropHighlight(bool on) {
    // The model holds the flag and drawnState reads it back, so it must be set before the icon is
    // redrawn. The direct call shows the highlight without waiting for the queued update.
    model_.setDropTargeted(on);
    updateIcon();
}

void StatusItemController::rebuildMenu() {
    QMenu& menu = *menu_;
    // The QMenu object stays the same, since the tray points to it; only its actions are replaced.
    // Clearing also deletes the old actions that the menu owns.
    menu.clear();
    // The actions capture a QPointer, which turns null when the delegate is destroyed, so a late
    // click does nothing.
    QPointer<AppDelegate> delegate = delegate_;
    menu.addAction(QStringLiteral("Open Panel"), this, &StatusItemController::showPanel);
    menu.addAction(QStringLiteral("Open Halcyra in Files"), this, [delegate] {
        if (delegate) delegate->openInFiles();
    });
    menu.addAction(QStringLiteral("Upload Files…"), this, [delegate] {
        if (delegate) delegate->chooseFilesToUpload();
    });
    menu.addSeparator();
    if (model_.settings().isPaused()) {
        menu.addAction(QStringLiteral("Resume Uploads"), this, [this] { model_.resume(); });
    } else {
        menu.addAction(QStringLiteral("Pause for 1 Hour"), this, [this] { model_.pause(3600.0); });
        menu.addAction(QStringLiteral("Pause Until Tomorrow"), this,
                       [this] { model_.pause(std::nullopt); });
    }
    menu.addSeparator();
    menu.addAction(QStringLiteral("Free Up Space…"), this, [delegate] {
        if (delegate) delegate->showFreeUp();
    });
    menu.addAction(QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), this,
                   [delegate] {
                       if (delegate) delegate->showSettings({});
                   });
    menu.addSeparator();
    menu.addAction(QStringLiteral("Quit Halcyra"), QKeySequence(Qt::CTRL | Qt::Key_Q), qApp,
                   &QCoreApplication::quit);
}

std::optional<QRect> StatusItemController::buttonFrame() const {
    // Some trays report no geometry for the icon. The last click then stands in as an empty
    // rectangle, also for a later opening from the menu. Before any click there is no anchor at
    // all.
    const QRect geometry = tray_.geometry();
    if (geometry.isValid() && !geometry.isEmpty()) return geometry;
    if (activatedAt_) return QRect(*activatedAt_, QSize(0, 0));
    return std::nullopt;
}

QRect StatusItemController::position(std::optional<QRect> anchor, int height, QRect area) {
    const int w = PanelWindow::width;
    const int centred = anchor ? centredLeft(*anchor, w) : area.left() + 8;
    // Keeps 8 pixels free at both sides. In an area from 0 to 1919 the largest x is 1919 + 1 - 384
    // - 8 = 1528, so a centred left edge of 1700 becomes 1528 and the panel ends at 1912. The
    // right limit is applied last and wins in an area too narrow for both margins.
    const int x = std::min(area.right() + 1 - w - 8, std::max(centred, area.left() + 8));
    return {x, topBesideAnchor(anchor, height, area, 6), w, height};
}

// Called only while panel_ is null; the panel is then hidden rather than destroyed, so these
// connections are made once.
void StatusItemController::buildPanel() {
    panel_ = new PanelWindow();
    QPointer<AppDelegate> delegate = delegate_;
    PanelActions actions;
    actions.close = [this] { closePanel(); };
    actions.showSettings = [delegate](const QString& pane) {
        if (delegate) delegate->showSettings(pane);
    };
    actions.showOnboarding = [delegate](const QString& step) {
        if (delegate) delegate->showOnboarding(step);
    };
    actions.showFreeUp = [delegate] {
        if (delegate) delegate->showFreeUp();
    };
    actions.chooseFilesToUpload = [delegate] {
        if (delegate) delegate->chooseFilesToUpload();
    };
    panel_->setContent(new PanelView(model_, std::move(actions)));
    connect(panel_, &PanelWindow::deactivated, this, &StatusItemController::closePanel);
    // Escape hides the panel at once, without the fade.
    connect(panel_, &PanelWindow::escaped, this, [this] {
        // A fade still running would otherwise go on changing the hidden window.
        if (animation_) animation_->stop();
        panel_->hide();
    });
    connect(panel_, &PanelWindow::dropHover, this, &StatusItemController::setDropHighlight);
    connect(panel_, &PanelWindow::filesDropped, this, [this](const QList<QUrl>& files) {
        if (delegate_) delegate_->uploadFiles(files);
    });
}

void StatusItemController::showPanel() {
    if (!delegate_) return;
    model_.refreshDisk();
    model_.refreshTransfers();
    model_.kick();
    if (!panel_) buildPanel();
    // The floor applies to the opening size and so to the placement: content 150 high opens at
    // 200, content 640 high at 640.
    const int height = std::max(panel_->contentHeight(), PanelWindow::minimumOpenHeight);
    const std::optional<QRect> anchor = buttonFrame();
    // screenAt gives null for a point on no screen; the primary screen then serves, and a fixed
    // rectangle if there is none.
    QScreen* screen = anchor ? QGuiApplication::screenAt(anchor->center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    const QRect frame = position(anchor, height, area);
    // Set again at every opening, as the icon may have moved to another edge, and before show,
    // which queues the first adjustment to the content's height.
    panel_->setBottomFixed(anchor && anchorAtBottom(*anchor, area));
    panel_->setGeometry(frame);
    // Where the panel was put and from what, for a panel seen elsewhere.
    log_.info(QStringLiteral("panel at %1 anchor %2 area %3")
                  .arg(rectText(frame), anchor ? rectText(*anchor) : QStringLiteral("none"),
                       rectText(area))
                  .toStdString());
    // A closing fade may still be running and would hide the panel at its end, just after it was
    // reopened. Opacity goes to 0 before show so that the panel doesn't flash at full strength
    // before fading in.
    if (animation_) animation_->stop();
    panel_->setWindowOpacity(0);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    // Activation asked for before the window is mapped may be dropped; and a
    // panel hidden while it had the focus may come back as the focus window
    // without the widget side knowing.
    QTimer::singleShot(0, panel_, [panel = panel_] {
        panel->activateWindow();
        // Steps in only when the platform already counts the panel as the focus window but the
        // widget side doesn't. With panel_ as the timer's context, the call is dropped if the
        // panel is destroyed first.
        if (QGuiApplication::focusWindow() == panel->windowHandle() && !panel->isActiveWindow()) {
            QApplication::setActiveWindow(panel);
        }
    });
    fade(1, 140, false);
}

void StatusItemController::closePanel() {
    // Several triggers lead here, so a panel never built or already hidden is ignored. It stays
    // visible until the fade ends, and only then is it hidden.
    if (!panel_ || !panel_->isVisible()) return;
    fade(0, 120, true);
}

void StatusItemController::togglePanel() {
    if (panelShown()) {
        closePanel();
    } else {
        showPanel();
    }
}

void StatusItemController::fade(double to, int ms, bool hideAtEnd) {
    fadeWindow(panel_, to, ms, hideAtEnd, animation_);
}

}  // namespace hc::app
