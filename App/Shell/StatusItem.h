#pragma once

// The tray icon and its panel. The icon draws the drive's state with the
// brand glyph (blinking while something is in progress), its tooltip carries
// the status line, and its menu offers the panel (some trays never deliver a
// left click), uploads, pausing, Free Up Space, Settings and Quit. The panel
// opens under the icon when the tray reports the icon's place, else at the
// cursor where the icon was activated. The glyph is inked for the bar it
// sits on, as the desktop names it (TrayBar), and redrawn when that changes.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>
#include <optional>

#include "Brand/Glyph.h"
#include "Model/AppModel.h"
#include "Platform/Log.h"
#include "Shell/PanelWindow.h"
#include "Shell/TrayBar.h"

namespace hc::app {

class AppDelegate;

class StatusItemController : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds blinkPeriod{700};

    StatusItemController(AppModel& model, AppDelegate* delegate);
    ~StatusItemController() override;

    void showPanel();
    void closePanel();
    void togglePanel();
    bool panelShown() const { return panel_ && panel_->isVisible(); }

    // The icon's place on screen, when the tray reports one; else the point
    // where it was last activated; else nothing.
    std::optional<QRect> buttonFrame() const;
    GlyphState glyphState() const;
    // The state drawn now (a drag over the panel draws attention).
    GlyphState drawnState() const;
    bool blinkOn() const { return blink_; }
    void updateIcon();

    // Where a panel of `height` goes for `anchor` within the available `area`:
    // centred under the anchor (over it, for a bar at the bottom), 6 from it
    // and 8 from the area's sides, never over the bar.
    static QRect position(std::optional<QRect> anchor, int height, QRect area);

    // The menu as it is built now (rebuilt each time it opens).
    QMenu* menu() const { return menu_.get(); }
    void rebuildMenu();
    QSystemTrayIcon& tray() { return tray_; }
    const TrayBar& bar() const { return bar_; }
    PanelWindow* panel() const { return panel_; }
    void setDropHighlight(bool on);

  private:
    void buildPanel();
    void fade(double to, int ms, bool hideAtEnd);

    AppModel& model_;
    QPointer<AppDelegate> delegate_;
    TrayBar bar_;
    QSystemTrayIcon tray_;
    std::unique_ptr<QMenu> menu_;
    PanelWindow* panel_ = nullptr;
    bool blink_ = true;
    QTimer blinkTimer_;
    QPointer<QPropertyAnimation> animation_;
    std::optional<QPoint> activatedAt_;
    Logger log_{"app.halcyra", "app"};
};

}  // namespace hc::app
