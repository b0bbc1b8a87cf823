#pragma once

// What the desktop says about the bar the tray icon sits on: light, dark or
// nothing. The glyph is inked from it (ink()), and redrawn whenever the
// answer changes. The answers, first that counts:
// - the host: GNOME Shell's top bar is dark in either colour scheme
//   (XDG_CURRENT_DESKTOP names GNOME, but not its Classic mode);
// - the freedesktop appearance setting `color-scheme`, read through the
//   settings portal (org.freedesktop.portal.Settings) and followed through
//   its SettingChanged signal: 1 prefers dark, 2 prefers light, 0 says
//   nothing. A portal that starts later is asked when it appears.
// The application's palette is no answer: a platform theme colours the
// application, not the bar (a dark palette on a light bar is common). Where
// nothing says, it only picks the colour of the rimmed glyph.
// Every portal call is asynchronous: nothing waits for the bus.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "Brand/Glyph.h"

class QDBusServiceWatcher;

namespace hc::app {

class TrayBar : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* portalInterface = "org.freedesktop.portal.Settings";
    static constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
    static constexpr const char* colorSchemeKey = "color-scheme";

    // `desktop`: XDG_CURRENT_DESKTOP's value; the environment's when none.
    explicit TrayBar(QObject* parent = nullptr, std::optional<QString> desktop = std::nullopt,
                     QDBusConnection bus = QDBusConnection::sessionBus());

    BarTone tone() const;
    // The glyph's ink for tone(), the application's palette picking the
    // colour where nothing says.
    GlyphInk ink() const;
    // The portal's last `color-scheme`; none before an answer or without a portal.
    std::optional<uint32_t> colorScheme() const { return colorScheme_; }

    // Whether `desktop` (XDG_CURRENT_DESKTOP's form: names joined by ':')
    // is GNOME Shell with its dark top bar.
    static bool darkBarHost(const QString& desktop);
    // The tone a `color-scheme` value stands for (unknown for 0 and others).
    static BarTone toneOfScheme(uint32_t scheme);

  signals:
    // tone() or ink() may have changed.
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

  private:
    void readPortal(bool oldMethod = false);
    void setColorScheme(std::optional<uint32_t> value);

    QString desktop_;
    QDBusConnection bus_;
    QDBusServiceWatcher* portalWatcher_ = nullptr;
    std::optional<uint32_t> colorScheme_;
    uint64_t asked_ = 0;  // portal questions asked, and owners gone
};

}  // namespace hc::app
