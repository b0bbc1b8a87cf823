#include <gtest/gtest.h>

#include <QCursor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "API/APIClient.h"
#include "Engine/AccountSetup.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Model/ProbeFakes.h"
#include "Platform/LogObserver.h"
#include "Session/SessionStore.h"
#include "Shell/AppMain.h"
#include "Shell/UrlRoute.h"
#include "Shell/X11.h"
#include "ShellFixture.h"
#include "common/DevAccount.h"
#include "common/StagedPrograms.h"
#include "common/TestSupport.h"

namespace shelltest {

using hc::app::AppDelegate;
using hc::app::AppModel;
using hc::app::PanelWindow;
using hc::app::StatusItemController;
using hc::app::ToastController;

AppDelegate& delegate() {
    static AppDelegate* instance = [] {
        AppDelegate::Options options;
        options.services.network = std::make_shared<hc::app::FakeNetworkProbe>();
        options.services.power = std::make_shared<hc::app::FakePowerProbe>();
        options.services.disk = std::make_shared<hc::app::FakeDiskProbe>();
        options.launchDelay = 0ms;
        auto* d = new AppDelegate(options);
        d->launch();
        static hc::app::SingleInstance socket;
        EXPECT_TRUE(socket.listen());
        d->attach(socket);
        // The launch's delayed step opens onboarding for an account that is
        // not set up; the tests look after it ran.
        EXPECT_TRUE(waitFor([&] { return d->onboardingWindow() != nullptr; }));
        return d;
    }();
    return *instance;
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    hctest::ChildProcess child(argv, env);
    std::optional<int> status;
    // The child may talk to this process: keep its event loop running.
    waitFor([&] { return (status = child.wait(1ms)).has_value(); }, 20s);
    return status.value_or(-1);
}

bool startFromTheSameScreen(AppDelegate& d) {
    for (auto* w : {d.onboardingWindow(), d.settingsWindow(), d.freeUpWindow()}) {
        if (w) w->close();
    }
    if (d.status()->panel()) d.status()->panel()->hide();
    d.model()->setPhase(AppModel::Phase::signedOut);
    return waitFor([&] { return d.status()->glyphState() == hc::GlyphState::attention; });
}

int secondLaunch(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{hctest::buildPath("App/halcyra").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all{"QT_QPA_PLATFORM=offscreen"};
    all.insert(all.end(), env.begin(), env.end());
    return run(argv, all);
}

QStringList registeredTrayItems() {
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"));
    return watcher.property("RegisteredStatusNotifierItems").toStringList();
}

namespace {

QRect available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Shows another window of the application, gives it the focus and waits
// until the panel has closed; the window goes once the wait is over.
bool anotherWindowTakingTheFocusClosesThePanel(StatusItemController& status) {
    QWidget other;
    other.setGeometry(100, 500, 200, 100);
    other.show();
    other.activateWindow();
    return waitFor([&] { return !status.panelShown(); });
}

// Whether the X server's input focus is on `window` (Qt may count a window
// active before the server moved the focus to it).
bool serverFocusIsOn(const QWidget& window) {
    return hc::app::x11FocusIsOn(static_cast<xcb_window_t>(window.winId()));
}

// Opens the panel and waits until it holds the focus, for Qt and the server;
// says which side never came, should that fail.
::testing::AssertionResult openPanelHoldingTheFocus(StatusItemController& status) {
    status.showPanel();
    PanelWindow& panel = *status.panel();
    if (waitFor([&] { return panel.isActiveWindow() && serverFocusIsOn(panel); })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "visible " << panel.isVisible() << ", active for Qt " << panel.isActiveWindow()
           << ", Qt's focus window " << (QGuiApplication::focusWindow() == panel.windowHandle())
           << ", the server's focus " << serverFocusIsOn(panel);
}

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override { startFromTheSameScreen(d); }
    AppDelegate& d = delegate();
};

// ---- mode and routing ----

TEST(ShellModeTest, CommandLineChoosesTheMode) {
    using Kind = hc::app::LaunchMode::Kind;
    struct Case {
        QStringList args;
        Kind kind;
        QString folder;
    } cases[] = {
        {{"halcyra"}, Kind::tray, {}},
        {{"halcyra", "--snapshot", "/tmp/s"}, Kind::snapshot, "/tmp/s"},
        {{"halcyra", "--app-selftest", "--snapshot", "/tmp/s"}, Kind::snapshot, "/tmp/s"},
        {{"halcyra", "--snapshot"}, Kind::tray, {}},
        {{"halcyra", "--app-selftest", "--snapshot"}, Kind::selfTest, {}},
        {{"halcyra", "--app-selftest"}, Kind::selfTest, {}},
        {{"halcyra", "halcyra://panel"}, Kind::tray, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        EXPECT_EQ(hc::app::chooseMode(c.args), (hc::app::LaunchMode{c.kind, c.folder}));
    }
}

TEST(ShellModeTest, ArgumentsSplitIntoURLsAndFiles) {
    const auto request = hc::app::requestFromArguments({"halcyra", "halcyra://settings/account",
                                                        "file:///tmp/a%20b.txt", "/tmp/c.txt",
                                                        "--flag", "https://example.com/x"});
    EXPECT_EQ(request.urls, (QStringList{"halcyra://settings/account", "https://example.com/x"}));
    EXPECT_EQ(request.files, (QStringList{"/tmp/a b.txt", "/tmp/c.txt"}));
}

// Every host of the scheme, handed over by a real second process.
TEST_F(ShellTest, SecondLaunchRoutesItsURL) {
    enum class Shown { panel, onboarding, settings, freeUp };
    struct Case {
        std::string url;
        Shown shown;
        QString page;
    } cases[] = {
        {"halcyra:", Shown::panel, {}},
        {"halcyra://open", Shown::panel, {}},
        {"halcyra://panel", Shown::panel, {}},
        {"halcyra://nowhere/at/all", Shown::panel, {}},
        {"halcyra://Settings/account", Shown::panel, {}},  // hosts compare exactly
        {"halcyra://signed-in", Shown::onboarding, {}},
        {"halcyra://settings/encryption", Shown::settings, "encryption"},
        {"halcyra://settings/devices/", Shown::settings, "devices"},
        {"halcyra://settings/unknown", Shown::settings, "general"},
        {"halcyra://settings", Shown::settings, "general"},
        {"halcyra://free-up", Shown::onboarding, {}},  // the account is not ready
        {"halcyra://setup/unlock", Shown::onboarding, "unlock"},
        {"halcyra://setup/recoveryKey", Shown::onboarding, "recoveryKey"},
        {"halcyra://setup/nothing", Shown::onboarding, {}},
        {"halcyra://setup", Shown::onboarding, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SetUp();
        ASSERT_EQ(secondLaunch({c.url}), 0);
        switch (c.shown) {
            case Shown::panel:
                EXPECT_TRUE(waitFor([&] { return d.status()->panelShown(); }));
                break;
            case Shown::onboarding:
                ASSERT_TRUE(waitFor(
                    [&] { return d.onboardingWindow() && d.onboardingWindow()->isVisible(); }));
                EXPECT_EQ(d.onboardingWindow()->page(), c.page);
                EXPECT_FALSE(d.status()->panelShown());
                break;
            case Shown::settings:
                ASSERT_TRUE(
                    waitFor([&] { return d.settingsWindow() && d.settingsWindow()->isVisible(); }));
                EXPECT_EQ(d.settingsWindow()->page(), c.page);
                EXPECT_EQ(d.settingsWindow()->windowTitle(), "Halcyra Settings");
                EXPECT_EQ(d.settingsWindow()->size(), QSize(780, 560));
                break;
            case Shown::freeUp:
                break;
        }
    }
}

TEST_F(ShellTest, WindowsAreReplacedOrFrontedAsAsked) {
    d.model()->setPhase(AppModel::Phase::ready);
    d.showFreeUp();
    ASSERT_TRUE(d.freeUpWindow());
    EXPECT_EQ(d.freeUpWindow()->windowTitle(), "Free Up Space");
    EXPECT_EQ(d.freeUpWindow()->size(), QSize(680, 520));

    // Settings visible: no pane fronts it unchanged, a pane rebuilds it.
    d.showSettings("storage");
    hc::app::ShellWindow* first = d.settingsWindow();
    d.handleURL("halcyra://settings/nothing");
    EXPECT_EQ(d.settingsWindow(), first);
    EXPECT_EQ(d.settingsWindow()->page(), "storage");
    d.handleURL("halcyra://settings/account");
    EXPECT_NE(d.settingsWindow(), first);
    EXPECT_EQ(d.settingsWindow()->page(), "account");

    // "signed-in" only fronts a visible onboarding window; a closed one is rebuilt.
    d.showOnboarding("code");
    hc::app::ShellWindow* onboarding = d.onboardingWindow();
    d.handleURL("halcyra://signed-in");
    EXPECT_EQ(d.onboardingWindow(), onboarding);
    EXPECT_EQ(d.onboardingWindow()->page(), "code");
    onboarding->close();
    d.handleURL("halcyra://signed-in");
    EXPECT_NE(d.onboardingWindow(), onboarding);
    EXPECT_EQ(d.onboardingWindow()->page(), "");

    // Opening a window closes the panel first.
    d.status()->showPanel();
    ASSERT_TRUE(d.status()->panelShown());
    d.showSettings({});
    EXPECT_TRUE(waitFor([&] { return !d.status()->panelShown(); }));

    // Text that is no URL does nothing.
    d.handleURL("not a url");
    d.handleURL("");
    EXPECT_FALSE(d.status()->panelShown());
}

TEST_F(ShellTest, WindowFrameIsKeptUnderItsSaveName) {
    d.showSettings("general");
    d.settingsWindow()->move(available().topLeft() + QPoint(40, 60));
    ASSERT_TRUE(waitFor([&] { return d.settingsWindow()->pos() != QPoint(); }));
    const QPoint moved = d.settingsWindow()->pos();
    d.settingsWindow()->close();
    d.showSettings("account");
    EXPECT_EQ(d.settingsWindow()->pos(), moved);
}

TEST_F(ShellTest, SecondLaunchHandsOverFilesAndReopen) {
    hctest::TempDir folder;
    hctest::writeFile(folder / "a b.txt", "a");
    hctest::writeFile(folder / "c.txt", "c");
    QSignalSpy uploads(&d, &AppDelegate::uploadRequested);
    ASSERT_EQ(secondLaunch({(folder / "a b.txt").string(), "https://example.com/",
                            "file://" + (folder / "c.txt").string()}),
              0);
    ASSERT_TRUE(waitFor([&] { return uploads.size() == 1; }));
    const QList<QUrl> files = uploads[0][0].value<QList<QUrl>>();
    EXPECT_EQ(
        files,
        (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((folder / "a b.txt").string())),
                     QUrl::fromLocalFile(QString::fromStdString((folder / "c.txt").string()))}));
    EXPECT_EQ(uploads[0][1].toString(), "root");
    // They reached the model's upload, which opens onboarding while the
    // account is not ready.
    EXPECT_TRUE(waitFor([&] { return d.onboardingWindow() && d.onboardingWindow()->isVisible(); }));

    if (d.status()->panel()) d.status()->panel()->hide();
    ASSERT_EQ(secondLaunch({}), 0);
    EXPECT_TRUE(waitFor([&] { return d.status()->panelShown(); }));
    EXPECT_EQ(uploads.size(), 1);
}

// The socket is the owner's alone, and the peer's uid is checked even when
// the file's mode would let another user in.
TEST_F(ShellTest, AnotherUserCannotDriveTheApplication) {
    const std::string socket = hc::app::SingleInstance::socketPath().toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    // The runtime folder as loose as /tmp, so only the socket itself stands in the way.
    const auto folder = std::filesystem::path(socket).parent_path();
    ::chmod(folder.c_str(), 01777);
    // The other user starts a copy: the build may lie where they can't enter.
    hctest::StagedPrograms staged;
    const std::vector<std::string> asNobody{"/usr/bin/setpriv",
                                            "--reuid=65534",
                                            "--regid=65534",
                                            "--clear-groups",
                                            staged.stage(hctest::buildPath("App/halcyra")),
                                            "halcyra://settings/account"};
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "HOME=/nonexistent"};
    for (const auto& entry : staged.sanitizerEnvironment()) env.push_back(entry);
    EXPECT_NE(run(asNobody, env), 0);
    settle(200ms);
    EXPECT_FALSE(d.settingsWindow() && d.settingsWindow()->isVisible());

    ::chmod(socket.c_str(), 0777);
    EXPECT_NE(run(asNobody, env), 0);
    settle(200ms);
    EXPECT_FALSE(d.settingsWindow() && d.settingsWindow()->isVisible());
    ::chmod(socket.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);

    // The socket is still there and still serves its owner.
    ASSERT_EQ(secondLaunch({"halcyra://settings/account"}), 0);
    EXPECT_TRUE(waitFor([&] { return d.settingsWindow() && d.settingsWindow()->isVisible(); }));
}

// Another user (nobody) listening on "halcyra.instance" in `folder`, which
// it makes open to all when missing, and holding the lock a running instance
// holds there. It answers "ok" to whatever it is sent, as an instance would,
// and keeps what it heard.
class OtherUserListener {
  public:
    explicit OtherUserListener(const std::string& folder) {
        int ready[2], heard[2];
        if (pipe(ready) != 0 || pipe(heard) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(heard[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(1);
            mkdir(folder.c_str(), 0777);
            chmod(folder.c_str(), 0777);
            const std::string path = folder + "/halcyra.instance";
            int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                chmod(path.c_str(), 0777) != 0 || listen(fd, 8) != 0 ||
                write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                std::string got;
                char buffer[4096];
                ssize_t n;
                while (got.find("end\n") == std::string::npos &&
                       (n = read(c, buffer, sizeof buffer)) > 0)
                    got.append(buffer, static_cast<size_t>(n));
                if (write(heard[1], got.data(), got.size()) < 0 || write(c, "ok\n", 3) < 0) {
                }
                close(c);
            }
        }
        close(ready[1]);
        close(heard[1]);
        char c = 0;
        ready_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        heard_ = heard[0];
        fcntl(heard_, F_SETFL, O_NONBLOCK);
    }
    ~OtherUserListener() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (heard_ >= 0) close(heard_);
    }
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    bool ready() const { return ready_; }
    // What it was sent so far.
    std::string heard() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(heard_, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }

  private:
    pid_t pid_ = -1;
    int heard_ = -1;
    bool ready_ = false;
};

// Without a runtime folder the socket lies in "halcyra-<uid>" of the
// temporary folder. Another user who made that folder (or who listens in a
// loose runtime folder) first must get nothing the launch hands over.
TEST_F(ShellTest, ALaunchHandsNothingToAnotherUsersListener) {
    hctest::TempDir tmp;
    ::chmod(tmp.path().c_str(), 01777);  // as /tmp
    const std::string fallback = (tmp / ("halcyra-" + std::to_string(geteuid()))).string();
    const std::string loose = (tmp / "runtime").string();
    ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
    ::chmod(loose.c_str(), 0777);
    struct Case {
        const char* what;
        std::string folder;  // where the other user listens
        std::vector<std::string> env;
    } cases[] = {
        {"the fallback folder, made by the other user",
         fallback,
         {"XDG_RUNTIME_DIR=", "TMPDIR=" + tmp.path().string()}},
        {"a runtime folder open to everybody", loose, {"XDG_RUNTIME_DIR=" + loose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OtherUserListener listener(c.folder);
        ASSERT_TRUE(listener.ready());
        std::vector<std::string> env = c.env;
        env.push_back("QT_QPA_PLATFORM=offscreen");
        EXPECT_NE(run({hctest::buildPath("App/halcyra").string(),
                       "halcyra://settings/account?code=123456"},
                      env),
                  0);
        EXPECT_EQ(listener.heard(), "");
    }
}

// URLs are logged without their query and fragment (a sign-in code or a
// token may be there) and without user information.
TEST_F(ShellTest, URLsAreLoggedRedacted) {
    struct Case {
        std::string url;
        std::string logged;
    } cases[] = {
        {"halcyra://setup/unlock?code=SECRET", "url halcyra://setup/unlock"},
        {"halcyra://settings/account#SECRET", "url halcyra://settings/account"},
        {"halcyra://user:SECRET@settings/devices?x=SECRET#SECRET",
         "url halcyra://settings/devices"},
        {"halcyra:panel?SECRET", "url halcyra:panel"},
    };
    std::mutex mutex;
    std::vector<std::string> lines;
    hc::setLogObserver([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        d.handleURL(QString::fromStdString(c.url));
        std::lock_guard lock(mutex);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "app.halcyra: [app] " + c.logged),
                  lines.end());
        for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
    hc::setLogObserver({});
}

// The desktop entry claims the URL scheme alone: were Halcyra made the
// default for a file type, opening such a file would hand it over for upload.
TEST(DesktopEntryTest, ClaimsOnlyTheURLScheme) {
    const std::string text = hctest::readFile(HC_DESKTOP_FILE);
    ASSERT_FALSE(text.empty());
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"MimeType", "x-scheme-handler/halcyra;"},
        {"Exec", "halcyra %U"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(keys[c.key], c.value);
    }
}

// ---- panel ----

TEST(PanelPlacementTest, FollowsTheAnchorWithinTheScreen) {
    const QRect area(0, 30, 1280, 770);
    struct Case {
        const char* name;
        std::optional<QRect> anchor;
        QPoint expected;
    } cases[] = {
        {"centred under the icon", QRect(600, 0, 24, 30), {612 - 192, 36}},
        {"far right", QRect(1270, 0, 10, 30), {1280 - 384 - 8, 36}},
        {"far left", QRect(0, 0, 20, 30), {8, 36}},
        {"icon at the bottom of the area: over it", QRect(600, 770, 24, 30), {420, 514}},
        {"cursor point", QRect(700, 400, 0, 0), {508, 406}},
        {"cursor point on the bar", QRect(700, 14, 0, 0), {508, 36}},
        {"no anchor", std::nullopt, {8, 36}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect frame = StatusItemController::position(c.anchor, 250, area);
        EXPECT_EQ(frame.topLeft(), c.expected);
        EXPECT_EQ(frame.size(), QSize(384, 250));
        EXPECT_TRUE(area.contains(frame));
    }
    // A bar at the bottom: the panel opens over the icon, or over the point
    // of the click on the bar, 6 above the bar.
    const QRect above(0, 0, 1280, 772);
    for (const QRect anchor : {QRect(600, 772, 24, 28), QRect(612, 786, 0, 0)}) {
        const QRect frame = StatusItemController::position(anchor, 250, above);
        EXPECT_EQ(frame.topLeft(), QPoint(420, 772 - 6 - 250));
        EXPECT_TRUE(above.contains(frame));
    }
    // Taller than the free area: its top stays at the area's top.
    EXPECT_EQ(StatusItemController::position(QRect(600, 772, 24, 28), 900, above).y(), 0);
    // A screen narrower than the panel: the right bound wins.
    EXPECT_EQ(StatusItemController::position(QRect(100, 0, 20, 20), 200, QRect(0, 0, 300, 600)).x(),
              300 - 384 - 8);
}

TEST_F(ShellTest, PanelOpensAtItsPlaceAndClosesOnEscapeAndFocusLoss) {
    StatusItemController& status = *d.status();
    // The tray host reports no geometry: the panel opens at the cursor of the
    // activation.
    QCursor::setPos(700, 300);
    ASSERT_TRUE(waitFor([] { return QCursor::pos() == QPoint(700, 300); }));
    emit status.tray().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitFor([&] { return status.panelShown() && status.panel()->isActiveWindow(); }));
    PanelWindow& panel = *status.panel();
    const QRect frame = panel.frameGeometry();
    EXPECT_EQ(frame.topLeft(), QPoint(700 - 192, 306));
    EXPECT_EQ(frame.width(), 384);
    // It opens at least 200 high; the content then sets its height, the top
    // edge staying.
    EXPECT_GE(frame.height(), panel.contentHeight());
    EXPECT_TRUE(waitFor([&] { return panel.height() == panel.contentHeight(); }));
    EXPECT_EQ(panel.y(), 306);
    EXPECT_EQ(panel.windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);

    // Escape, typed on the X server.
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Escape"}), 0);
    EXPECT_TRUE(waitFor([&] { return !status.panelShown(); }));

    // Another window taking the focus closes it.
    status.showPanel();
    ASSERT_TRUE(waitFor([&] { return panel.isActiveWindow(); }));
    EXPECT_TRUE(anotherWindowTakingTheFocusClosesThePanel(status));

    // A second activation toggles it closed again.
    emit status.tray().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitFor([&] { return status.panelShown(); }));
    emit status.tray().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(waitFor([&] { return !status.panelShown(); }));
}

TEST_F(ShellTest, PanelHeightFollowsItsContentWithTheTopFixed) {
    StatusItemController& status = *d.status();
    status.showPanel();
    ASSERT_TRUE(waitFor([&] { return status.panelShown(); }));
    PanelWindow& panel = *status.panel();
    const int top = panel.y();
    ASSERT_TRUE(waitFor([&] { return panel.height() == panel.contentHeight(); }));
    const int settled = panel.height();
    auto* grow = new QLabel(QStringLiteral("grow"));
    grow->setFixedHeight(420);
    panel.content()->layout()->addWidget(grow);
    EXPECT_TRUE(waitFor([&] { return panel.height() >= settled + 420; }));
    EXPECT_EQ(panel.y(), top);
    delete grow;
    EXPECT_TRUE(waitFor([&] { return panel.height() == settled; }));
    EXPECT_EQ(panel.y(), top);
}

// ---- toast ----

TEST(ToastPlacementTest, SitsUnderItsAnchorWithinTheScreenClearOfThePanel) {
    const QRect area(0, 30, 1280, 770);
    const QSize size(200, 40);
    struct Case {
        const char* name;
        std::optional<QRect> anchor;
        std::optional<QRect> panel;
        QPoint expected;
    } cases[] = {
        {"under the icon", QRect(600, 0, 24, 30), std::nullopt, {512, 38}},
        {"far right", QRect(1270, 0, 10, 30), std::nullopt, {1280 - 200 - 8, 38}},
        {"far left", QRect(0, 0, 20, 30), std::nullopt, {8, 38}},
        {"no anchor", std::nullopt, std::nullopt, {1280 - 200 - 16, 38}},
        {"panel elsewhere", QRect(600, 0, 24, 30), QRect(900, 38, 384, 500), {512, 38}},
        {"panel under the icon: left of it",
         QRect(600, 0, 24, 30),
         QRect(420, 38, 384, 500),
         {420 - 8 - 200, 38}},
        {"panel at the left edge: below it",
         QRect(0, 0, 20, 30),
         QRect(0, 38, 384, 500),
         {8, 38 + 500 + 8}},
        {"panel at the left, full height: right of it",
         QRect(0, 0, 20, 30),
         QRect(0, 38, 384, 760),
         {384 + 8, 38}},
        {"cursor point on the bar", QRect(612, 14, 0, 0), std::nullopt, {512, 38}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = ToastController::place(size, c.anchor, area, c.panel);
        EXPECT_EQ(at, c.expected);
        if (c.panel) {
            EXPECT_FALSE(QRect(at, size).intersects(*c.panel));
        }
        EXPECT_TRUE(area.contains(QRect(at, size)));
    }
    // A bar at the bottom: over the icon, and over the panel that opened
    // over it when it has no room on the panel's left.
    const QRect above(0, 0, 1280, 772);
    const QRect icon(600, 772, 24, 28);
    struct Bottom {
        const char* name;
        QRect anchor;
        std::optional<QRect> panel;
        QPoint expected;
    } bottoms[] = {
        {"over the icon", icon, std::nullopt, {512, 772 - 8 - 40}},
        {"panel over the icon: left of it", icon, QRect(420, 266, 384, 500), {420 - 8 - 200, 724}},
        {"panel at the left edge: over it",
         QRect(0, 772, 20, 28),
         QRect(8, 266, 384, 500),
         {8, 266 - 8 - 40}},
    };
    for (const Bottom& c : bottoms) {
        SCOPED_TRACE(c.name);
        const QPoint at = ToastController::place(size, c.anchor, above, c.panel);
        EXPECT_EQ(at, c.expected);
        EXPECT_TRUE(above.contains(QRect(at, size)));
        if (c.panel) {
            EXPECT_FALSE(QRect(at, size).intersects(*c.panel));
        }
    }
}

TEST_F(ShellTest, ToastShowsItsTextWithoutFocusAndGoesAfterItsTime) {
    QWidget focused;
    focused.setGeometry(100, 100, 200, 100);
    focused.show();
    focused.activateWindow();
    ASSERT_TRUE(waitFor([&] { return focused.isActiveWindow(); }));

    ToastController toast;
    toast.setHideAfter(300ms);
    const QString message = QStringLiteral(
        "<b>Uploaded</b> \"report.pdf\" and a rather long name "
        "that has to wrap onto a second line of the toast");
    toast.show(message, QRect(600, 0, 24, 30));
    ASSERT_TRUE(toast.window());
    hc::app::ToastWindow& window = *toast.window();
    ASSERT_TRUE(waitFor([&] { return window.isVisible() && window.windowOpacity() > 0.99; }));
    EXPECT_EQ(window.message(), message);  // shown as plain text, markup and all
    EXPECT_LE(window.width(), 300 + 28);
    EXPECT_GT(window.height(), 2 * 13 + 20);  // wrapped
    EXPECT_EQ(window.pos(),
              ToastController::place(window.size(), QRect(600, 0, 24, 30), available()));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowTransparentForInput);
    settle(100ms);
    EXPECT_TRUE(focused.isActiveWindow());
    EXPECT_FALSE(window.isActiveWindow());

    // A second toast replaces the text and restarts the time.
    settle(200ms);
    toast.show(QStringLiteral("Second"), std::nullopt);
    EXPECT_EQ(window.message(), "Second");
    settle(200ms);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(waitFor([&] { return !window.isVisible(); }, 3s));
    EXPECT_TRUE(focused.isActiveWindow());
}

TEST_F(ShellTest, ToastEventShowsNearTheTrayIcon) {
    d.model()->events().hcToast(QStringLiteral("Hello"));
    ASSERT_TRUE(d.toast()->window());
    EXPECT_TRUE(waitFor([&] { return d.toast()->window()->isVisible(); }));
    EXPECT_EQ(d.toast()->window()->message(), "Hello");
}

TEST_F(ShellTest, AToastOverTheOpenPanelGoesClearOfIt) {
    StatusItemController& status = *d.status();
    status.showPanel();
    ASSERT_TRUE(waitFor([&] { return status.panelShown(); }));
    PanelWindow& panel = *status.panel();
    d.model()->events().hcToast(QStringLiteral("Uploaded \"photo.jpg\""));
    ASSERT_TRUE(d.toast()->window());
    hc::app::ToastWindow& toast = *d.toast()->window();
    ASSERT_TRUE(waitFor([&] { return toast.isVisible(); }));
    EXPECT_FALSE(toast.frameGeometry().intersects(panel.frameGeometry()))
        << "toast " << toast.frameGeometry().x() << "," << toast.frameGeometry().y() << " panel "
        << panel.frameGeometry().x() << "," << panel.frameGeometry().y() << " "
        << panel.frameGeometry().width() << "x" << panel.frameGeometry().height();
    status.closePanel();
}

// ---- tray ----

TEST_F(ShellTest, TrayIconAppearsOnTheTrayHost) {
    ASSERT_TRUE(d.status());
    EXPECT_TRUE(waitFor([] { return !registeredTrayItems().isEmpty(); }));
    EXPECT_TRUE(d.status()->tray().isVisible());
}

TEST_F(ShellTest, TrayTooltipAndGlyphFollowThePhase) {
    StatusItemController& status = *d.status();
    struct Case {
        AppModel::Phase phase;
        hc::GlyphState glyph;
        QString tooltip;
    } cases[] = {
        {AppModel::Phase::launching, hc::GlyphState::loading, "Halcyra: finish setting up"},
        {AppModel::Phase::signedOut, hc::GlyphState::attention, "Halcyra: finish setting up"},
        {AppModel::Phase::locked, hc::GlyphState::attention, "Halcyra: finish setting up"},
        {AppModel::Phase::ready, hc::GlyphState::loading, "Halcyra: Reading your file list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        d.model()->setPhase(c.phase);
        waitFor([&] { return status.glyphState() == c.glyph && status.tray().toolTip() == c.tooltip; });
        EXPECT_EQ(status.glyphState(), c.glyph);
        EXPECT_EQ(status.tray().toolTip(), c.tooltip);
    }
    d.model()->setDropTargeted(true);
    EXPECT_EQ(status.drawnState(), hc::GlyphState::attention);
    d.model()->setDropTargeted(false);
}

TEST_F(ShellTest, TrayMenuFollowsThePauseState) {
    StatusItemController& status = *d.status();
    const QStringList running{"Open Panel", "Open Halcyra in Files", "Upload Files…",
                              "",           "Pause for 1 Hour",      "Pause Until Tomorrow",
                              "",           "Free Up Space…",        "Settings…",
                              "",           "Quit Halcyra"};
    QStringList paused = running;
    paused.removeAt(5);
    paused[4] = "Resume Uploads";
    for (AppModel::Phase phase : {AppModel::Phase::signedOut, AppModel::Phase::ready}) {
        d.model()->setPhase(phase);
        for (bool pause : {false, true}) {
            SCOPED_TRACE(QString("phase %1 paused %2").arg(int(phase)).arg(pause).toStdString());
            if (pause) {
                d.model()->pause(3600.0);
            } else {
                d.model()->resume();
            }
            emit status.menu()->aboutToShow();
            QStringList texts;
            for (QAction* action : status.menu()->actions()) {
                texts << action->text();
                EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
            }
            EXPECT_EQ(texts, pause ? paused : running);
        }
    }
    // "Resume Uploads" resumes; "Free Up Space…" opens onboarding while not ready.
    d.model()->setPhase(AppModel::Phase::signedOut);
    d.model()->pause(3600.0);
    emit status.menu()->aboutToShow();
    status.menu()->actions()[4]->trigger();
    EXPECT_FALSE(d.model()->settings().isPaused());
    emit status.menu()->aboutToShow();
    status.menu()->actions()[7]->trigger();
    EXPECT_TRUE(d.onboardingWindow() && d.onboardingWindow()->isVisible());
    EXPECT_FALSE(d.freeUpWindow() && d.freeUpWindow()->isVisible());
}

// ---- hot key ----

TEST_F(ShellTest, HotKeyTogglesThePanel) {
    // The key presses are typed in the C locale whatever the test runs in:
    // xdotool maps key names through the locale's keyboard tables.
    ASSERT_TRUE(d.hotKey());
    ASSERT_TRUE(d.hotKey()->grabbed());
    for (const char* keys : {"ctrl+alt+e", "ctrl+alt+e"}) {
        const bool shown = d.status()->panelShown();
        ASSERT_EQ(run({"/usr/bin/env", "LC_ALL=C", "/usr/bin/xdotool", "key", keys}), 0);
        EXPECT_TRUE(waitFor([&] { return d.status()->panelShown() != shown; }));
    }
    // With Num Lock on too.
    const bool shown = d.status()->panelShown();
    ASSERT_EQ(run({"/usr/bin/env", "LC_ALL=C", "/usr/bin/xdotool", "key", "Num_Lock", "ctrl+alt+e",
                   "Num_Lock"}), 0);
    EXPECT_TRUE(waitFor([&] { return d.status()->panelShown() != shown; }));
}

TEST_F(ShellTest, HotKeyHeldDownTogglesOnce) {
    // A held key repeats, as more presses (detectable auto-repeat) or as
    // release and press pairs with one time stamp; each hold toggles once.
    int fired = 0;
    hc::app::HotKey key([&] { ++fired; });
    ASSERT_NE(key.keycode(), 0);
    auto deliver = [&](uint8_t type, uint32_t time) {
        xcb_key_press_event_t event{};
        event.response_type = type;
        event.detail = key.keycode();
        event.time = time;
        event.state = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2;
        return key.nativeEventFilter("xcb_generic_event_t", &event, nullptr);
    };
    // Delivered in one go: the event loop runs only afterwards, so no event
    // of the X server comes in between.
    EXPECT_TRUE(deliver(XCB_KEY_PRESS, 100));
    deliver(XCB_KEY_PRESS, 130);  // detectable repeat
    deliver(XCB_KEY_RELEASE, 160);
    deliver(XCB_KEY_PRESS, 160);  // a release and press pair of one repeat
    deliver(XCB_KEY_RELEASE, 200);
    deliver(XCB_KEY_PRESS, 900);  // the next hold; its release never arrives
    deliver(XCB_KEY_PRESS, 5000);  // long after: a new press all the same
    EXPECT_TRUE(waitFor([&] { return fired == 3; }));
    settle(100ms);
    EXPECT_EQ(fired, 3);
}

TEST_F(ShellTest, PanelStaysOpenWhenALossIsReportedWhileItHoldsTheFocus) {
    // Qt reports the loss of focus of a hidden panel late; by then the panel
    // may have opened again and hold the focus. Such a report keeps it open.
    StatusItemController& status = *d.status();
    ASSERT_TRUE(openPanelHoldingTheFocus(status));
    PanelWindow& panel = *status.panel();
    QSignalSpy lost(&panel, &PanelWindow::deactivated);
    QApplication::setActiveWindow(nullptr);
    EXPECT_EQ(lost.count(), 0);
    // A real loss still closes it.
    QApplication::setActiveWindow(&panel);
    ASSERT_TRUE(waitFor([&] { return panel.isActiveWindow(); }));
    EXPECT_TRUE(anotherWindowTakingTheFocusClosesThePanel(status));
    EXPECT_EQ(lost.count(), 1);
}

TEST_F(ShellTest, PanelOpenedAgainStaysOpenWhenALossIsReportedBeforeItHasTheFocus) {
    // Hidden while it holds the focus and opened again at once, as the hot
    // key closing and reopening it does. Qt still counts the hidden panel its
    // focus window (it reports the loss later), so the new opening counts as
    // active for Qt at once; the late report then comes before the server
    // gave the new opening the focus, as on a loaded desktop. The panel stays
    // open and takes the focus.
    StatusItemController& status = *d.status();
    ASSERT_TRUE(openPanelHoldingTheFocus(status));
    PanelWindow& panel = *status.panel();
    QSignalSpy lost(&panel, &PanelWindow::deactivated);
    panel.hide();
    status.showPanel();
    ASSERT_EQ(QGuiApplication::focusWindow(), panel.windowHandle())
        << "Qt reported the first opening's loss already";
    QApplication::setActiveWindow(&panel);
    QApplication::setActiveWindow(nullptr);
    EXPECT_EQ(lost.count(), 0);
    EXPECT_TRUE(waitFor(
        [&] { return status.panelShown() && panel.isActiveWindow() && serverFocusIsOn(panel); }));
    // A real loss of this opening's focus closes it.
    EXPECT_TRUE(anotherWindowTakingTheFocusClosesThePanel(status));
    EXPECT_EQ(lost.count(), 1);
}

TEST_F(ShellTest, HotKeyHeldByAnotherClientNeverEndsTheProcess) {
    // Release the application's own grab, let another client take the key,
    // then grab again here.
    hc::app::HotKey* own = d.hotKey();
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->grabbed());
    own->release();
    hctest::ChildProcess holder({hctest::selfExecutable()}, {"HC_SHELL_CHILD=grab"});
    ASSERT_EQ(holder.readLine(20s), std::optional<std::string>("grabbed 1"));

    int fired = 0;
    {
        hc::app::HotKey second([&] { ++fired; });
        EXPECT_FALSE(second.grabbed());
        ASSERT_EQ(run({"/usr/bin/xdotool", "key", "ctrl+alt+e"}), 0);
        EXPECT_EQ(holder.readLine(10s), std::optional<std::string>("fired"));
        settle(100ms);
        EXPECT_EQ(fired, 0);
    }
    holder.signal(SIGTERM);
    holder.wait(5s);
    own->grab();
    EXPECT_TRUE(own->grabbed());
}

}  // namespace
// For an account that is set up, files handed over by a second launch are
// uploaded into the drive's root: read back from the service by another
// machine's engine. Defined last so that it runs last: the program's one model
// keeps the synced drive's state afterwards.
class ShellSignedInTest : public ShellTest {};

TEST_F(ShellSignedInTest, SecondLaunchFilesReachTheService) {
    const std::string server = std::getenv("HC_SERVER");
    const hctest::DevAccount account = hctest::signInWithCode(server);
    hc::StoredSession session{server,           account.token, account.accountId, account.email,
                              account.deviceId, "Test device", std::nullopt,      1};
    session =
        hc::AccountSetup::createKeys(session, *hc::APIClient::make(server, account.token)).session;
    hc::SessionStore::save(session);
    ASSERT_TRUE(waitFor([&] { return d.model()->phase() == AppModel::Phase::ready; }, 20s));

    hctest::TempDir folder;
    hctest::writeFile(folder / "handed over.txt", "from a second launch");
    ASSERT_EQ(secondLaunch({(folder / "handed over.txt").string()}), 0);

    hctest::TempDir other;
    hc::Engine reader(session, std::make_shared<hc::DriveMirror>(other / "drive.sqlite"));
    std::optional<hc::LocalNode> node;
    EXPECT_TRUE(waitFor(
        [&] {
            reader.sync();
            node = reader.nodeAtPath("handed over.txt");
            return node.has_value();
        },
        30s));
    if (node) {
        EXPECT_EQ(node->parentId.value_or(""), std::string(hc::DriveMirror::rootId));
        reader.download(*node, other / "out");
        EXPECT_EQ(hctest::readFile(other / "out"), "from a second launch");
    }

    // Signed out again, for the tests that follow.
    hc::SessionStore::clear();
    EXPECT_TRUE(waitFor([&] { return d.model()->phase() != AppModel::Phase::ready; }, 20s));
}

// A data folder that another user owns, or in a folder another user could
// change, holds a session that user could have written: the application
// refuses it with the reason and doesn't start (on a display the reason also
// stays in a window until the user closes it; offscreen there is none).
TEST(ShellDataFolder, AFolderAnotherUserCouldChangeIsRefused) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to a throw-away user";
    const uid_t other = 60241;
    hctest::TempDir tmp;
    const fs::path runtime = tmp / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    for (const char* name : {"theirs", "open"}) {
        fs::create_directory(tmp / name);
        ASSERT_EQ(::chown((tmp / name).c_str(), other, other), 0);
        ::chmod((tmp / name).c_str(), 0777);
    }
    struct Case {
        fs::path home;
        std::string problem;
    } cases[] = {
        {tmp / "theirs", (tmp / "theirs").string() + " belongs to another user"},
        {tmp / "open" / "home", (tmp / "open").string() + " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.string());
        hctest::ChildProcess app({"/bin/sh", "-c", "exec \"$0\" 2>&1",
                                  hctest::buildPath("App/halcyra").string()},
                                 {"QT_QPA_PLATFORM=offscreen", "HC_HOME=" + c.home.string(),
                                  "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "XDG_CONFIG_HOME=" + (tmp / "config").string()});
        const std::string refusal = "halcyra: Halcyra won't use " + c.home.string() +
                                    " as its data folder: " + c.problem + ".";
        std::string output;
        while (std::optional<std::string> line = app.readLine(std::chrono::seconds(20))) {
            output += *line + "\n";
            if (*line == refusal) break;
        }
        EXPECT_NE(output.find(refusal + "\n"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(c.home / "session.json"));
        EXPECT_EQ(app.wait(std::chrono::seconds(10)), 1) << output;
    }
}

// The refusal shows in a window as well (started from a desktop, nobody
// reads standard error), and no folder is answered. The folder is judged as
// the kernel follows it: ".." after a link goes up from where the link led,
// into the other user's folder here, where nothing is made.
TEST(ShellDataFolder, TheRefusalShowsInAWindow) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to a throw-away user";
    const uid_t other = 60242;
    hctest::TempDir tmp;
    fs::create_directories(tmp / "theirs" / "box");
    for (const fs::path& folder : {tmp / "theirs", tmp / "theirs" / "box"}) {
        ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
        ::chmod(folder.c_str(), 0777);
    }
    fs::create_directory(tmp / "mine");
    fs::create_directory_symlink(tmp / "theirs" / "box", tmp / "mine" / "inbox");
    struct Case {
        fs::path folder;
        std::string problem;
    } cases[] = {
        {tmp / "theirs", (tmp / "theirs").string() + " belongs to another user"},
        {tmp / "mine" / "inbox" / ".." / "home",
         (tmp / "theirs").string() + " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // Reads and closes the message window once it shows.
        QString shown;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(window);
                if (box == nullptr || !box->isVisible()) continue;
                shown = box->text();
                box->accept();
            }
        });
        look.start(20);
        EXPECT_EQ(hc::app::claimDataFolder(c.folder), std::nullopt);
        EXPECT_EQ(shown.toStdString(), "Halcyra won't use " + c.folder.string() +
                                           " as its data folder: " + c.problem + ".");
    }
    for (const fs::path& made : {tmp / "theirs" / "home", tmp / "mine" / "home"})
        EXPECT_FALSE(fs::exists(made)) << made;
}

}  // namespace shelltest
