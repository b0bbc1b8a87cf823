// Starts an X server (Xvfb on a free display), a private D-Bus session with a
// fake StatusNotifierWatcher and the real Secret Service, and the development
// service, then runs the tests on the xcb platform.
// Run again with HC_SHELL_CHILD set, the program is one of the helpers:
// "watcher" (the fake tray host) or "grab" (another client holding the hot key).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QSettings>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "App/Support/Harness.h"
#include "Model/MainThread.h"
#include "Shell/HotKey.h"
#include "Storage/HCPaths.h"
#include "common/DevServerProcess.h"
#include "common/PrivateRuntimeFolder.h"
#include "common/TestSupport.h"

namespace {

// The tray host's half of the StatusNotifierItem protocol: it records which
// items registered and says a host is there, which is all Qt asks of it.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  public:
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

  public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        items_ << (service.startsWith(QLatin1Char('/')) ? message.service() + service : service);
        emit StatusNotifierItemRegistered(items_.last());
    }
    void RegisterStatusNotifierHost(const QString&) {}

  signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

  private:
    QStringList items_;
};

int runWatcher(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeWatcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

// Holds Control-Alt-E on the X server and reports each press.
int runGrabHolder(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    hc::app::HotKey key([] {
        std::printf("fired\n");
        std::fflush(stdout);
    });
    std::printf("grabbed %d\n", key.grabbed() ? 1 : 0);
    std::fflush(stdout);
    return app.exec();
}

std::unique_ptr<hctest::ChildProcess> xServer, bus, watcher;
std::unique_ptr<hctest::TempDir> home;
std::unique_ptr<hctest::DevServerProcess> service;

}  // namespace

int main(int argc, char** argv) {
    if (const char* child = std::getenv("HC_SHELL_CHILD")) {
        const std::string mode = child;
        if (mode == "watcher") return runWatcher(argc, argv);
        if (mode == "grab") return runGrabHolder(argc, argv);
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    hctest::installPrivateRuntimeFolder();

    // A display number of the server's own choosing, written to its output.
    xServer = std::make_unique<hctest::ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    const auto display = xServer->readLine(std::chrono::seconds(20));
    if (!display) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    bus = std::make_unique<hctest::ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    const auto address = bus->readLine(std::chrono::seconds(20));
    if (!address) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    home = std::make_unique<hctest::TempDir>();
    // The Secret Service on the private bus: it forks into the background,
    // owns its name on the bus before the starting process exits, and ends
    // with the bus.
    hctest::ChildProcess keyring(
        {"/bin/sh", "-c",
         "printf halcyra-test-keyring | gnome-keyring-daemon --unlock --components=secrets "
         ">/dev/null"},
        {"DBUS_SESSION_BUS_ADDRESS=" + *address,
         "XDG_DATA_HOME=" + (home->path() / "keyring").string()});
    if (keyring.wait(std::chrono::seconds(20)) != std::optional<int>(0)) {
        std::fprintf(stderr, "gnome-keyring-daemon did not start\n");
        return 1;
    }
    service = std::make_unique<hctest::DevServerProcess>();
    // Before any thread starts.
    setenv("HC_SERVER", service->baseURL().c_str(), 1);
    setenv("DISPLAY", (":" + *display).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("HOME", home->path().c_str(), 1);
    // No desktop names the tray's bar: the tests name it themselves.
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
    watcher =
        std::make_unique<hctest::ChildProcess>(std::vector<std::string>{hctest::selfExecutable()},
                                               std::vector<std::string>{"HC_SHELL_CHILD=watcher"});
    if (watcher->readLine(std::chrono::seconds(20)) != std::optional<std::string>("ready")) {
        std::fprintf(stderr, "the fake tray host did not start\n");
        return 1;
    }
    hc::HCPaths::setSharedOverride(home->path() / "data");

    hctest::app::application();
    QApplication::setOrganizationName(QStringLiteral("Halcyra"));
    QApplication::setApplicationName(QStringLiteral("Halcyra"));
    QApplication::setQuitOnLastWindowClosed(false);
    hc::app::installMainThreadNotify();
    const int status = RUN_ALL_TESTS();
    watcher.reset();
    service.reset();
    bus.reset();
    xServer.reset();
    return status;
}

#include "TestMain.moc"
