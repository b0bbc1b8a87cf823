// The real thing: halcyrafs mounted through /dev/fuse for a signed-in data
// folder and ejected by the volume controller. A volume counts as the
// user's own only for an unprivileged owner, so the test runs this program
// again as "nobody", inside a keyring session of that user, and the child
// does the mounting.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "MountHelperInfo.h"

#include "Storage/HCPaths.h"
#include "StreamingFixture.h"
#include "common/StagedPrograms.h"
#include "common/TestSupport.h"

namespace streamingtest {
namespace {

// These tests mount a real volume through FUSE and eject it again, using two processes. The first
// test needs root: it checks the machine, stages copies of the programs and starts this executable
// again as "nobody" in a keyring session. The second test skips itself unless the environment
// marks it as that child; it signs in, mounts, ejects, mounts again and tries to eject while a
// folder is held open. The parent then judges the child by its exit status and its log.
std::optional<std::string> whyNotReal() {
    const fs::path daemon = hctest::buildPath("FSModule/halcyrafs");
    if (!fs::exists(daemon)) return "pending: no halcyrafs in the build tree";
    struct stat fuse {};
    if (stat("/dev/fuse", &fuse) != 0) return "no /dev/fuse on this machine";
    // The last octal digit holds the rights of other users, and both read (4) and write (2) are
    // needed: mode 0666 passes, 0660 leads to a skip.
    if ((fuse.st_mode & 0006) != 0006) return "/dev/fuse isn't open to unprivileged users";
    if (getuid() != 0) return "needs root to run a child as another user";
    if (getpwnam("nobody") == nullptr) return "no user \"nobody\" on this machine";
    return std::nullopt;
}

TEST(RealMount, AsAnUnprivilegedUser) {
    if (auto why = whyNotReal()) GTEST_SKIP() << *why;
    passwd* nobody = getpwnam("nobody");
    hctest::TempDir base;
    const fs::path home = base / "home";
    fs::create_directories(home);
    // The temporary folder is opened for passing through, and only the home inside it is handed to
    // "nobody", who must be able to write there.
    chmod(base.path().c_str(), 0755);
    (void)!chown(home.c_str(), nobody->pw_uid, nobody->pw_gid);
    const fs::path output = base / "child.log";
    // The user starts copies of this program, the daemon and the script: the
    // build may lie where they can't enter.
    hctest::StagedPrograms staged;
    std::string sanitizers;
    for (const auto& entry : staged.sanitizerEnvironment()) sanitizers += " '" + entry + "'";
    // The variables of the parent's own session are removed so that the child can't join its
    // keyring or bus. The log is opened by the outer shell, still as root, because "nobody" may
    // not create files in the base folder.
    const std::string command =
        "/usr/bin/setpriv --reuid=" + std::to_string(nobody->pw_uid) +
        " --regid=" + std::to_string(nobody->pw_gid) +
        " --clear-groups /usr/bin/env -u HC_IN_KEYRING_SESSION -u XDG_RUNTIME_DIR"
        " -u DBUS_SESSION_BUS_ADDRESS -u HC_HOME HOME='" +
        home.string() + "' HC_STREAMING_CHILD=1 HC_TEST_HALCYRAFS='" +
        staged.stage(hctest::buildPath("FSModule/halcyrafs")) +
        "' QT_QPA_PLATFORM=offscreen HC_SERVER='" + hctest::app::serverURL() + "'" + sanitizers +
        " /usr/bin/bash '" + staged.stage(HC_SOURCE_DIR "/scripts/with-keyring.sh") + "' '" +
        staged.stage(hctest::selfExecutable()) + "' --gtest_filter=RealMountChild.* > '" +
        output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << log;
    // The exit status isn't enough: a child that skipped its test would also end with 0, so the
    // line reporting success must be in the log.
    EXPECT_NE(log.find("[       OK ] RealMountChild.MountsShowsAndEjects"), std::string::npos)
        << log;
}

// Runs only as the child of the test above.
TEST(RealMountChild, MountsShowsAndEjects) {
    if (!std::getenv("HC_STREAMING_CHILD")) GTEST_SKIP() << "runs as the child of RealMount";
    hctest::TempDir dir;
    const fs::path data = dir / "data";
    // Set before the session is saved and the model is built, so that both use this test's data
    // folder. The last line of the test takes it back.
    HCPaths::setSharedOverride(data);
    HCPaths::ensure(data);
    const std::string mountPoint = (dir / "Halcyra").string();

    hctest::DevAccount account = hctest::signInWithCode(hctest::app::serverURL());
    StoredSession session{hctest::app::serverURL(), account.token, account.accountId, account.email,
                          account.deviceId,         "Test device", std::nullopt,      1};
    auto api = APIClient::make(hctest::app::serverURL(), account.token);
    // The model is only built further down; it finds this session, keys included, when it starts.
    SessionStore::save(AccountSetup::createKeys(session, *api).session);

    VolumeSystem system;
    system.halcyrafs = std::getenv("HC_TEST_HALCYRAFS");  // the parent's staged copy
    system.mountPointDefault = [mountPoint] { return std::optional<std::string>(mountPoint); };
    AppEvents events;
    std::vector<std::string> toasts;
    QObject::connect(&events, &AppEvents::hcToast,
                     [&](const QString& text) { toasts.push_back(text.toStdString()); });
    AppModelServices s;
    s.network = std::make_shared<FakeNetworkProbe>();
    s.power = std::make_shared<FakePowerProbe>();
    s.disk = std::make_shared<FakeDiskProbe>();
    s.notifications = std::make_shared<RecordingNotifications>();
    s.events = &events;
    s.volume = std::make_shared<VolumeController>(system);
    auto model = std::make_unique<AppModel>(false, s);
    auto streaming = std::make_shared<StreamingModel>(*model);
    model->setStreaming(streaming);
    VolumeController& volume = model->volume();
    // Unmounts even when an ASSERT leaves the test early. Locals are destroyed in reverse order,
    // so this runs while the temporary folder declared at the top still exists.
    struct Unmounter {
        std::string at;
        ~Unmounter() { hc::MountHelperInfo::run("/usr/bin/fusermount3", {"-u", at}, 30); }
    } unmounter{mountPoint};

    model->start();
    ASSERT_TRUE(waitFor([&] { return model->domainEnabled() == true; }, std::chrono::seconds(60)))
        << (volume.state().isFailed() ? volume.state().text : "not mounted");
    EXPECT_EQ(volume.state(), State::mounted(mountPoint));
    EXPECT_TRUE(toasts.empty());  // the first state after launch is never announced
    EXPECT_EQ(model->fileManagerRootURL(), std::optional<fs::path>(mountPoint));

    // Waits for the controller's answer, then has the streaming model take over the volume's new
    // state, which the domainEnabled check after the first eject relies on. No answer within 100
    // seconds counts as a failed eject.
    auto eject = [&] {
        std::optional<bool> result;
        volume.unmount([&](bool ok) { result = ok; });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }, std::chrono::seconds(100)));
        streaming->streamingApplyState();
        return result.value_or(false);
    };
    ASSERT_TRUE(eject());
    EXPECT_EQ(model->domainEnabled(), std::optional<bool>(false));
    EXPECT_FALSE(hc::MountHelperInfo::ownMount(data.string(), getuid()));

    streaming->streamingMount();
    ASSERT_TRUE(waitFor([&] { return model->domainEnabled() == true; }, std::chrono::seconds(60)));
    // The list was empty until now, so this also shows that the first eject raised no toast.
    EXPECT_EQ(toasts, std::vector<std::string>{"Halcyra is mounted. Find it in Files."});

    // A folder held open on the disk keeps it from ejecting until closed.
    int held = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(eject());
    EXPECT_EQ(volume.state(), State::failed(VolumeController::filesOpenText));
    close(held);
    EXPECT_TRUE(eject());
    // A successful eject also clears the failed state left by the refused one.
    EXPECT_EQ(volume.state(), State{});
    // The streaming model was built on a reference to the model, so the test lets go of it first.
    streaming.reset();
    model.reset();
    HCPaths::setSharedOverride(std::nullopt);
}

}  // namespace
}  // namespace streamingtest
