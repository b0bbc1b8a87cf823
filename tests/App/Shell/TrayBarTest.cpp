// The tray glyph follows the bar it sits on (a settings portal on the
// program's private D-Bus session, the desktop's name, or nothing), and the
// panel and its toasts stay off the bar, at the top of the screen or at its
// bottom (the X server's work area, as a desktop's bars leave it).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/Support/Harness.h"
#include "Platform/LogObserver.h"
#include "ShellFixture.h"
#include "Shell/StatusItem.h"
#include "Shell/Toast.h"

namespace shelltest {

using hc::BarTone;
using hc::app::AppDelegate;
using hc::app::AppModel;
using hc::app::StatusItemController;
using hc::app::TrayBar;

namespace {

// The settings portal's half that the tray asks: `color-scheme` of
// org.freedesktop.appearance, through ReadOne (or, as older portals do, only
// through Read), and its SettingChanged signal. It answers on a connection
// of its own, as another process would.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    FakePortal(uint32_t scheme, bool readOne = true)
        : scheme_(scheme),
          readOne_(readOne),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)) {
        registered_ =
            bus_.registerObject(QString::fromLatin1(TrayBar::portalPath), this,
                                QDBusConnection::ExportAllSlots) &&
            bus_.registerService(QString::fromLatin1(TrayBar::portalService));
    }
    ~FakePortal() override {
        bus_.unregisterService(QString::fromLatin1(TrayBar::portalService));
        bus_.unregisterObject(QString::fromLatin1(TrayBar::portalPath));
        QDBusConnection::disconnectFromBus(connectionName);
    }
    bool registered() const { return registered_; }

    void change(const QString& group, const QString& key, uint32_t scheme) {
        if (group == QLatin1String(TrayBar::appearanceNamespace)) scheme_ = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(TrayBar::portalPath),
                                                         QString::fromLatin1(TrayBar::portalInterface),
                                                         QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        bus_.send(signal);
    }

  public slots:
    QDBusVariant ReadOne(const QString& group, const QString& key) {
        if (!readOne_) {
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
            return {};
        }
        return QDBusVariant(value(group, key));
    }
    QDBusVariant Read(const QString& group, const QString& key) {
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value(group, key))));
    }

  private:
    static constexpr const char* connectionName = "halcyra-test-portal";
    QVariant value(const QString& group, const QString& key) {
        if (group != QLatin1String(TrayBar::appearanceNamespace) ||
            key != QLatin1String(TrayBar::colorSchemeKey)) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            return {};
        }
        return QVariant::fromValue(scheme_);
    }

    uint32_t scheme_;
    bool readOne_;
    QDBusConnection bus_;
    bool registered_ = false;
};

const QColor lightBar(239, 239, 239), darkBar(0, 0, 0);

// The application's palette for a scope: a platform theme's dark colour
// scheme, say, which colours the application and says nothing of the bar.
class AppPalette {
  public:
    explicit AppPalette(const QPalette& palette) : saved_(QGuiApplication::palette()) {
        QApplication::setPalette(palette);
    }
    ~AppPalette() { QApplication::setPalette(saved_); }

  private:
    QPalette saved_;
};
const QPalette darkPalette(QColor(30, 30, 30));

class TrayBarTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(startFromTheSameScreen(d)); }
    AppDelegate& d = delegate();
};

// The tray icon at `side`, as the tray host gets it.
QImage trayGlyph(StatusItemController& status, int side) {
    return status.tray().icon().pixmap(QSize(side, side)).toImage().convertToFormat(
        QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

// What the portal and the desktop's name say, and in which order; the
// application's palette says nothing of the bar. Only a named bar drops the
// glyph's rim.
TEST_F(TrayBarTest, TheBarIsWhatTheDesktopSays) {
    struct Case {
        const char* name;
        QString desktop;
        std::optional<uint32_t> scheme;  // none: no portal
        bool readOne;
        bool darkPalette;
        BarTone tone;
    } cases[] = {
        {"no portal, no desktop", "", std::nullopt, true, false, BarTone::unknown},
        {"portal: dark", "", 1u, true, false, BarTone::dark},
        {"portal: light", "KDE", 2u, true, false, BarTone::light},
        {"portal: no preference", "", 0u, true, false, BarTone::unknown},
        {"an older portal with Read only", "", 1u, false, false, BarTone::dark},
        {"GNOME's top bar is dark, whatever the scheme", "ubuntu:GNOME", 2u, true, false,
         BarTone::dark},
        {"GNOME without a portal", "GNOME", std::nullopt, true, false, BarTone::dark},
        {"GNOME's Classic mode follows the scheme", "GNOME-Classic:GNOME", 2u, true, false,
         BarTone::light},
        {"a dark palette alone names no bar", "", std::nullopt, true, true, BarTone::unknown},
        {"a dark palette, the portal: light", "", 2u, true, true, BarTone::light},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakePortal> portal;
        if (c.scheme) {
            portal = std::make_unique<FakePortal>(*c.scheme, c.readOne);
            ASSERT_TRUE(portal->registered());
        }
        std::optional<AppPalette> palette;
        if (c.darkPalette) palette.emplace(darkPalette);
        TrayBar bar(nullptr, c.desktop);
        EXPECT_TRUE(waitFor([&] { return bar.tone() == c.tone && bar.colorScheme() == c.scheme; }))
            << int(bar.tone());
        EXPECT_EQ(bar.ink().rim.alpha() > 0, c.tone == BarTone::unknown);
    }
}

// The bar's changes reach the tray: a portal that appears, a changed
// setting, another setting (nothing), the portal leaving; and a dark
// palette, which names no bar, on a light bar too.
TEST_F(TrayBarTest, TheTrayGlyphFollowsTheBarAndShowsOnEitherWhenNothingSays) {
    StatusItemController& status = *d.status();
    const hc::GlyphState state = status.drawnState();
    auto expectInk = [&](BarTone tone) {
        SCOPED_TRACE(int(tone));
        EXPECT_TRUE(waitFor([&] { return status.bar().tone() == tone; }));
        for (int side : {22, 64}) {
            SCOPED_TRACE(side);
            EXPECT_TRUE(waitFor([&] {
                return trayGlyph(status, side) ==
                       hc::GlyphImage::make(state, status.blinkOn(), side, status.bar().ink());
            }));
            const QImage glyph = trayGlyph(status, side);
            for (const QColor& bar : {lightBar, darkBar}) {
                // Where the bar is named, the glyph is for that bar alone.
                if ((tone == BarTone::light && bar == darkBar) ||
                    (tone == BarTone::dark && bar == lightBar))
                    continue;
                EXPECT_TRUE(hctest::app::glyphStandsOut(hctest::app::onBar(glyph, bar), bar,
                                                        state, status.blinkOn()))
                    << bar.name().toStdString();
            }
        }
    };
    // This program's desktop names no bar and its palette is light.
    expectInk(BarTone::unknown);
    {
        FakePortal portal(1);
        ASSERT_TRUE(portal.registered());
        expectInk(BarTone::dark);
        portal.change(QString::fromLatin1(TrayBar::appearanceNamespace),
                      QString::fromLatin1(TrayBar::colorSchemeKey), 2);
        expectInk(BarTone::light);
        portal.change(QStringLiteral("org.gnome.desktop.interface"),
                      QString::fromLatin1(TrayBar::colorSchemeKey), 1);
        settle(200ms);
        expectInk(BarTone::light);
    }
    expectInk(BarTone::unknown);
    {
        AppPalette dark(darkPalette);
        expectInk(BarTone::unknown);
    }
    expectInk(BarTone::unknown);
}

namespace {

// Sets the X server's work area (what the desktop's bars leave free) and
// waits until the screen shows it; takes it away again at the end.
class WorkArea {
  public:
    explicit WorkArea(QRect area) {
        const QString value = QStringLiteral("%1, %2, %3, %4")
                                  .arg(area.x())
                                  .arg(area.y())
                                  .arg(area.width())
                                  .arg(area.height());
        set_ = run({"/usr/bin/xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set",
                    "_NET_WORKAREA", value.toStdString()}) == 0 &&
               waitFor([&] { return screen().availableGeometry() == area; });
    }
    ~WorkArea() {
        run({"/usr/bin/xprop", "-root", "-remove", "_NET_WORKAREA"});
        waitFor([] { return screen().availableGeometry() == screen().geometry(); });
    }
    bool set() const { return set_; }
    static QScreen& screen() { return *QGuiApplication::primaryScreen(); }

  private:
    bool set_ = false;
};

}  // namespace

// A 28-pixel bar at the top, then at the bottom; the tray reports no icon
// geometry, so the anchor is the cursor where the icon was clicked, on the
// bar. The panel opens 6 from the bar and stays inside the free area as its
// height follows its content, and the log says where it went and from what;
// a toast goes beside it, inside the area too.
TEST_F(TrayBarTest, PanelAndToastStayOffTheBarAtTheTopAndAtTheBottom) {
    StatusItemController& status = *d.status();
    const QRect screen = WorkArea::screen().geometry();
    std::mutex mutex;
    std::vector<std::string> lines;
    hc::setLogObserver([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    const std::shared_ptr<void> observing(nullptr, [](void*) { hc::setLogObserver({}); });
    struct Case {
        const char* name;
        QRect free;
        QPoint click;
    } cases[] = {
        {"bar at the top", screen.adjusted(0, 28, 0, 0), {700, 14}},
        {"bar at the bottom", screen.adjusted(0, 0, 0, -28), {700, screen.bottom() - 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkArea area(c.free);
        ASSERT_TRUE(area.set());
        const bool atBottom = c.free.top() == screen.top();
        QCursor::setPos(c.click);
        ASSERT_TRUE(waitFor([&] { return QCursor::pos() == c.click; }));
        emit status.tray().activated(QSystemTrayIcon::Trigger);
        ASSERT_TRUE(waitFor([&] { return status.panelShown(); }));
        hc::app::PanelWindow& panel = *status.panel();
        auto placed = [&] {
            const QRect frame = panel.frameGeometry();
            return c.free.contains(frame) &&
                   (atBottom ? frame.bottom() + 1 == c.free.bottom() + 1 - 6
                             : frame.top() == c.free.top() + 6);
        };
        EXPECT_TRUE(waitFor(placed));
        // The height follows the content; the edge by the bar stays.
        EXPECT_TRUE(waitFor([&] { return panel.height() == panel.contentHeight(); }));
        EXPECT_TRUE(placed()) << panel.frameGeometry().y() << " " << panel.frameGeometry().height();
        {
            const std::string start = "app.halcyra: [app] panel at " +
                                      std::to_string(panel.frameGeometry().x()) + ",";
            const std::string end = QStringLiteral(" anchor %1,%2 0x0 area %3,%4 %5x%6")
                                        .arg(c.click.x())
                                        .arg(c.click.y())
                                        .arg(c.free.x())
                                        .arg(c.free.y())
                                        .arg(c.free.width())
                                        .arg(c.free.height())
                                        .toStdString();
            std::lock_guard lock(mutex);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.rfind(start, 0) == 0 && line.size() > end.size() &&
                       line.compare(line.size() - end.size(), end.size(), end) == 0;
            })) << start << "…" << end;
            lines.clear();
        }

        d.model()->events().hcToast(QStringLiteral("Uploaded \"photo.jpg\""));
        ASSERT_TRUE(d.toast()->window());
        hc::app::ToastWindow& toast = *d.toast()->window();
        ASSERT_TRUE(waitFor([&] { return toast.isVisible(); }));
        EXPECT_TRUE(c.free.contains(toast.frameGeometry()));
        EXPECT_FALSE(toast.frameGeometry().intersects(panel.frameGeometry()));

        status.closePanel();
        ASSERT_TRUE(waitFor([&] { return !status.panelShown(); }));
    }
}

}  // namespace shelltest

#include "TrayBarTest.moc"
