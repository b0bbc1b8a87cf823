// The volume controller over a fake system: mount table, tools and helper.

#include "common/TestSupport.h"
#include "VolumeFixture.h"

#include <fstream>
#include <iterator>

#include "Storage/HCPaths.h"

namespace streamingtest {
namespace {

namespace protocol = hc::MountHelperProtocol;
using Call = protocol::Call;

// The mount point used when none is set. The helper path applies to exactly this path, not to
// other folders under /Volumes, as MountPointOverrideRules shows.
const std::string volumesPoint = "/Volumes/Halcyra";

TEST_F(VolumeTest, MountStartsTheDaemonAndFindsTheOwnVolume) {
    // Neither "deep" nor "drive" exists yet, and the fake daemon's script makes no folders, so the
    // directory checked below must come from the mount itself. The path also lies outside
    // /Volumes, which keeps the helper out of this test.
    fake.mountPointValue = (fake.dir / "deep" / "drive").string();
    mountNow(false);
    EXPECT_EQ(controller().state(), State::mounted(*fake.mountPointValue));
    EXPECT_EQ(controller().extensionEnabled(), std::optional<bool>(true));
    EXPECT_EQ(controller().failures(), 0);
    EXPECT_FALSE(controller().busy());
    // The folder is made with its parents; the daemon gets data and point.
    EXPECT_TRUE(fs::is_directory(*fake.mountPointValue));
    // runs() leaves out systemctl lines, so this compares only the daemon and the eject tools.
    EXPECT_EQ(fake.runs(), std::vector<std::string>{"halcyrafs " + fake.data.string() + " " +
                                                    *fake.mountPointValue});
}

// What the daemon printed becomes the failure text as it stands, and the exit status is then
// dropped: status 3 with output shows no "3". Only a daemon that printed nothing gets the general
// sentence with its status.
TEST_F(VolumeTest, MountFailureTexts) {
    struct Case {
        int status;
        std::string output, expected;
    } cases[] = {
        {1, "", "Linux didn't mount Halcyra (halcyrafs exited 1)."},
        {7, "", "Linux didn't mount Halcyra (halcyrafs exited 7)."},
        {3, "fuse: device not found", "fuse: device not found"},
    };
    fake.mountPointValue = (fake.dir / "mp").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        fake.daemonFails(c.status, c.output);
        // Forced, because the fake clock stands still between the cases and the back-off after the
        // first failure would otherwise hold back the next two. One controller runs through the
        // whole table, which is why the count ends at 3.
        mountNow(true);
        EXPECT_EQ(controller().state(), State::failed(c.expected));
        EXPECT_FALSE(controller().busy());
    }
    EXPECT_EQ(controller().failures(), 3);
}

// The rows come in pairs one millisecond apart around a delay: after 2 failures 4999 ms is too
// early and 5000 ms is enough, so the limit itself already allows an attempt. Four and six
// failures both wait 30000 ms, so the delay no longer grows between them.
TEST_F(VolumeTest, BackOffAfterFailures) {
    // After n failures in a row, a mount without force waits the table's
    // delay after the last one; with force it always runs.
    struct Case {
        int failures;
        int64_t elapsedMs;
        bool attempts;
    } cases[] = {
        {1, 1999, false}, {1, 2000, true},   {2, 4999, false}, {2, 5000, true},   {3, 9999, false},
        {3, 10000, true}, {4, 29999, false}, {4, 30000, true}, {6, 29999, false}, {6, 30000, true},
    };
    fake.mountPointValue = (fake.dir / "mp").string();
    fake.daemonFails(1, "");
    for (const Case& c : cases) {
        SCOPED_TRACE("failures " + std::to_string(c.failures) + " after " +
                     std::to_string(c.elapsedMs) + " ms");
        // Dropping the controller starts the row at zero failures. The count is then built up with
        // forced mounts, since unforced ones would be held back by the very delay under test.
        volume.reset();
        while (controller().failures() < c.failures) mountNow(true);
        // The controller reads its time from fake.clock, which stands still while the failures
        // pile up. The elapsed time of the row is therefore measured exactly from the last
        // failure.
        const int64_t failedAt = controller().lastFailure();
        EXPECT_EQ(failedAt, fake.clock);
        // The log keeps growing from row to row, so attempts are counted as a difference from
        // here.
        const int before = fake.runsOf("halcyrafs");
        fake.clock += c.elapsedMs;
        mountNow(false);
        EXPECT_EQ(fake.runsOf("halcyrafs") - before, c.attempts ? 1 : 0);
        // Forced, it always tries.
        mountNow(true);
        // For 1 failure and 1999 ms the unforced mount is skipped and the forced one runs, giving
        // 1. At 2000 ms both run, giving 2, although the forced one follows a new failure with no
        // time passed.
        EXPECT_EQ(fake.runsOf("halcyrafs") - before, c.attempts ? 2 : 1);
    }
}

// A failure gives out one retry delay in seconds, and taking it uses it up. The first three
// failures in a row give 2, 5 and 10, the same delays as the back-off, and from the fourth on
// there is none, so quick retries come to an end by themselves.
TEST_F(VolumeTest, QuickRetryOncePerFailureForTheFirstThree) {
    fake.mountPointValue = (fake.dir / "mp").string();
    fake.daemonFails(1, "");
    EXPECT_EQ(controller().takeQuickRetry(), std::nullopt);  // nothing failed yet
    struct Step {
        std::optional<double> first;
    } steps[] = {{2.0}, {5.0}, {10.0}, {std::nullopt}, {std::nullopt}};
    int failures = 0;
    for (const Step& s : steps) {
        // Forced, as no time passes on the fake clock between the steps.
        mountNow(true);
        ++failures;
        SCOPED_TRACE("after failure " + std::to_string(failures));
        EXPECT_EQ(controller().takeQuickRetry(), s.first);
        EXPECT_EQ(controller().takeQuickRetry(), std::nullopt);  // only once
    }
    // A success resets the count: the next failure allows 2 s again.
    fake.daemonMounts();
    mountNow(true);
    EXPECT_EQ(controller().failures(), 0);
    EXPECT_EQ(controller().takeQuickRetry(), std::nullopt);
}

// A missing daemon, one without execute permission and a missing FUSE device lead to the same
// state. The check comes before the attempt and force doesn't skip it. Since nothing was tried,
// the failure count stays at 0 and no back-off begins.
TEST_F(VolumeTest, ExtensionOffGivesNeedsExtensionWithoutAnAttempt) {
    struct Case {
        std::string name;
        std::function<void(FakeSystem&)> breakIt;
    } cases[] = {
        {"no daemon", [](FakeSystem& f) { fs::remove(f.tool("halcyrafs")); }},
        {"daemon not executable",
         [](FakeSystem& f) {
             // The file still exists but has lost its execute bit, so a check for existence alone
             // would not notice this case.
             fs::permissions(f.tool("halcyrafs"), fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"no /dev/fuse", [](FakeSystem& f) { fs::remove(f.device); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case damages a system of its own, before the controller is built, so no damage
        // carries over to the next one.
        FakeSystem system;
        system.mountPointValue = (system.dir / "mp").string();
        c.breakIt(system);
        VolumeController controller(system.system());
        bool done = false;
        controller.mount(true, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(controller.state(), State::of(Kind::needsExtension));
        EXPECT_EQ(controller.extensionEnabled(), std::optional<bool>(false));
        EXPECT_EQ(controller.failures(), 0);
        EXPECT_EQ(system.runs(), std::vector<std::string>{});
    }
}

// With the default mount point, the unit's state decides before anything else happens: neither the
// daemon nor the helper is contacted, and the refusal does not count as a failure. Disabled and
// masked units both need approval, while an unknown unit is reported as not found.
TEST_F(VolumeTest, HelperNotEnabledGivesNeedsHelper) {
    struct Case {
        std::string unit;
        VolumeController::HelperStatus status;
    } cases[] = {
        {"disabled", VolumeController::HelperStatus::requiresApproval},
        {"masked", VolumeController::HelperStatus::requiresApproval},
        {"not-found", VolumeController::HelperStatus::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        FakeSystem system;
        // This has to be set before system(), which writes the state into the systemctl script.
        system.unitState = c.unit;
        // The helper really listens, so the empty call list below shows that the controller held
        // back, not that it failed to get through.
        FakeHelper helper(system.dir / "helper.sock");
        VolumeController controller(system.system());
        ASSERT_TRUE(controller.helperPathApplies());
        bool done = false;
        controller.mount(true, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(controller.state(), State::of(Kind::needsHelper));
        EXPECT_EQ(controller.helperStatus(), c.status);
        EXPECT_EQ(controller.failures(), 0);
        EXPECT_EQ(system.runs(), std::vector<std::string>{});
        EXPECT_TRUE(helper.calls().empty());
    }
}

// The order on the default mount point is fixed: the helper prepares the folder, the program
// starts the daemon itself, and only if that fails is the helper asked to mount. A refused
// preparation ends the attempt before the daemon starts.
TEST_F(VolumeTest, HelperPath) {
    struct Case {
        std::string name;
        // The helper's error text for the preparation; no value means that it succeeded.
        std::optional<std::string> prepareReply;
        bool ownStartMounts;
        HelperAnswer mount;  // action true: the helper mounts
        // A flag in place of an action in the table, because the action needs the FakeSystem that
        // is made inside the loop.
        bool helperMounts;
        State expected;
        std::vector<Call> calls;
    };
    // The mount table decides, not the helper's answer. In "helper silent on success" the helper
    // reports no error but no volume appears, so the mount fails with the daemon's own "boom". If
    // the helper does give a reason, as with "halcyrafs exited 9", that text replaces "boom".
    std::vector<Case> cases = {
        {"own start mounts",
         std::nullopt,
         true,
         {},
         false,
         State::mounted(volumesPoint),
         {Call::prepareMountPoint}},
        {"prepare refused",
         std::string("Something is in the way at /Volumes/Halcyra."),
         true,
         {},
         false,
         State::failed("Something is in the way at /Volumes/Halcyra."),
         {Call::prepareMountPoint}},
        {"helper mounts",
         std::nullopt,
         false,
         {},
         true,
         State::mounted(volumesPoint),
         {Call::prepareMountPoint, Call::mount}},
        {"helper says why",
         std::nullopt,
         false,
         {std::string("halcyrafs exited 9"), {}, false},
         false,
         State::failed("halcyrafs exited 9"),
         {Call::prepareMountPoint, Call::mount}},
        {"helper silent on success",
         std::nullopt,
         false,
         {},
         false,
         State::failed("boom"),
         {Call::prepareMountPoint, Call::mount}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        FakeHelper helper(system.dir / "helper.sock");
        helper.answer(Call::prepareMountPoint, {c.prepareReply, {}, false});
        // The action runs before the helper sends its reply, so the volume is already in the table
        // when the controller hears back.
        if (c.helperMounts) c.mount.action = [&system] { system.addOwnVolume(volumesPoint); };
        helper.answer(Call::mount, c.mount);
        // A new FakeSystem has a daemon that mounts, so only the failing start needs setting up.
        if (!c.ownStartMounts) system.daemonFails(1, "boom");
        VolumeController controller(system.system());
        bool done = false;
        controller.mount(true, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(controller.state(), c.expected);
        EXPECT_EQ(controller.helperStatus(), VolumeController::HelperStatus::enabled);
        std::vector<Call> calls;
        for (const auto& r : helper.calls()) calls.push_back(r.call);
        EXPECT_EQ(calls, c.calls);
        // The daemon is started once after an accepted preparation, even where the helper does the
        // mounting in the end.
        EXPECT_EQ(system.runsOf("halcyrafs"), c.prepareReply ? 0 : 1);
        EXPECT_FALSE(controller.busy());
    }
}

// The reason in brackets is the system's text for the error. Without a listener the socket file
// doesn't exist, which gives ENOENT; a helper that takes the request and stays silent gives
// ETIMEDOUT. Unlike a unit that isn't enabled, both count as a failure.
TEST_F(VolumeTest, HelperThatDoesNotAnswerIsAFailureThatClearsBusy) {
    struct Case {
        std::string name;
        bool listening;
        std::string expected;
    } cases[] = {
        {"no helper", false, "Halcyra's helper isn't answering (" + hctest::systemText(ENOENT) + ")."},
        {"silent helper", true, "Halcyra's helper isn't answering (" + hctest::systemText(ETIMEDOUT) + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        std::optional<FakeHelper> helper;
        if (c.listening) {
            helper.emplace(system.dir / "helper.sock");
            helper->answer(Call::prepareMountPoint, {std::nullopt, {}, true});
        }
        VolumeSystem s = system.system();
        // Shortens the fixture's 10 seconds, which the silent case would otherwise wait out in
        // full.
        s.helperTimeout = std::chrono::milliseconds(300);
        VolumeController controller(s);
        bool done = false;
        controller.mount(true, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(controller.state(), State::failed(c.expected));
        EXPECT_FALSE(controller.busy());
        EXPECT_EQ(controller.failures(), 1);
    }
}

// An unset and an empty value both mean the default. A tilde is replaced by the home folder only
// when it stands alone or before a slash, so "~other/x" is kept as written. The helper is used for
// the default path alone, even if it was given explicitly.
TEST_F(VolumeTest, MountPointOverrideRules) {
    const std::string home = hc::HCPaths::realHome().string();
    struct Case {
        std::optional<std::string> value;
        std::string point;
        bool helper;
    } cases[] = {
        {std::nullopt, "/Volumes/Halcyra", true},
        {std::string(""), "/Volumes/Halcyra", true},
        {std::string("/Volumes/Halcyra"), "/Volumes/Halcyra", true},
        {std::string("~"), home, false},
        {std::string("~/Halcyra Drive"), (fs::path(home) / "Halcyra Drive").string(), false},
        {std::string("~other/x"), "~other/x", false},
        {std::string("/media/me/Halcyra"), "/media/me/Halcyra", false},
        {std::string("/Volumes/Other"), "/Volumes/Other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // The system hands out this value anew on each request, so the same controller follows the
        // change.
        fake.mountPointValue = c.value;
        EXPECT_EQ(controller().mountPoint(), c.point);
        EXPECT_EQ(controller().helperPathApplies(), c.helper);
    }
}

// Runs a failed mount, a successful one, an eject and a registration, the steps that could involve
// the helper. Had the disabled unit been looked at, the first mount would have ended in
// needsHelper instead of reaching the daemon.
TEST_F(VolumeTest, OutsideVolumesTheHelperIsNeverAskedOrQueried) {
    FakeHelper helper(fake.dir / "helper.sock");
    fake.mountPointValue = (fake.dir / "mp").string();
    fake.unitState = "disabled";
    fake.daemonFails(1, "");
    mountNow(true);
    fake.daemonMounts();
    mountNow(true);
    EXPECT_TRUE(controller().state().isMounted());
    EXPECT_TRUE(unmountNow());
    controller().registerHelper();
    // Leaves time for a late call to the helper or to systemctl to show up before the checks.
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(helper.calls().empty());
    // Reads the log itself, because runs() hides exactly the systemctl lines looked for here.
    std::ifstream in(fake.log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("systemctl"), std::string::npos);
}

// The steps share one controller and build on each other's table. The own volume is found at a
// path other than the configured mount point, so it is recognised by what its table line says and
// not by where it is mounted.
TEST_F(VolumeTest, RefreshFollowsTheMountTable) {
    fake.mountPointValue = (fake.dir / "mp").string();
    const std::string other = (fake.dir / "elsewhere").string();
    struct Step {
        std::string name;
        std::function<void()> change;
        State expected;
    } steps[] = {
        {"nothing mounted", [] {}, State{}},
        // Another user's volume naming this data folder is not ours.
        {"foreign owner",
         [&] {
             std::string line = fake.ownLine(other);
             // 12 is the length of the text being replaced. The fixture's uid has to be 4242 for
             // this: otherwise find returns npos and replace throws.
             line.replace(line.find("user_id=4242"), 12, "user_id=1001");
             fake.writeTable(line + "\n");
         },
         State{}},
        {"own volume", [&] { fake.addOwnVolume(other); }, State::mounted(other)},
        {"gone again", [&] { fake.writeTable(""); }, State{}},
    };
    for (const Step& s : steps) {
        // In the "own volume" step the foreign line is still in the table ahead of the new one, so
        // the search must go on past a volume that isn't ours.
        SCOPED_TRACE(s.name);
        s.change();
        bool done = false;
        controller().refresh([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(controller().state(), s.expected);
    }
    // A failure stays when nothing is mounted.
    fake.daemonFails(2, "");
    mountNow(true);
    bool done = false;
    controller().refresh([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(controller().state().isFailed());
}

// fusermount3 goes first and umount is tried only after it fails. With nothing mounted the eject
// succeeds without running a tool. If both tools fail, the result is false and the state carries
// the text about open files.
TEST_F(VolumeTest, Eject) {
    struct Case {
        std::string name;
        bool mounted;
        bool fusermountWorks, umountWorks;
        bool result;
        std::vector<std::string> tools;
    } cases[] = {
        {"nothing mounted", false, true, true, true, {}},
        {"fusermount ejects", true, true, true, true, {"fusermount3"}},
        {"umount after fusermount", true, false, true, true, {"fusermount3", "umount"}},
        {"both fail", true, false, false, false, {"fusermount3", "umount"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.mountPointValue = (system.dir / "mp").string();
        // The volume is written straight into the table instead of being mounted, which keeps the
        // daemon out of the list of tools compared below.
        if (c.mounted) system.addOwnVolume(*system.mountPointValue);
        if (!c.fusermountWorks) system.fusermountFails();
        if (!c.umountWorks) system.umountFails();
        VolumeController controller(system.system());
        std::optional<bool> result;
        controller.unmount([&](bool ok) { result = ok; });
        // The state changes before unmount returns, so it can be checked here without running the
        // event loop.
        if (c.mounted) {
            EXPECT_EQ(controller.state(), State::of(Kind::unmounting));
        }
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.result);
        EXPECT_EQ(controller.state(),
                  c.result ? State{} : State::failed(VolumeController::filesOpenText));
        std::vector<std::string> tools;
        for (const std::string& run : system.runs()) tools.push_back(run.substr(0, run.find(' ')));
        EXPECT_EQ(tools, c.tools);
        EXPECT_FALSE(controller.busy());
    }
}

// The helper gets exactly one unmount request in both cases, even when the table holds no volume.
TEST_F(VolumeTest, EjectOnTheHelperPathLetsTheHelperCleanUp) {
    for (bool mounted : {false, true}) {
        SCOPED_TRACE(mounted ? "mounted" : "nothing mounted");
        FakeSystem system;
        FakeHelper helper(system.dir / "helper.sock");
        if (mounted) system.addOwnVolume(volumesPoint);
        VolumeController controller(system.system());
        bool refreshed = false;
        controller.refresh([&] { refreshed = true; });  // learns the unit is enabled
        ASSERT_TRUE(waitFor([&] { return refreshed; }));
        std::optional<bool> result;
        controller.unmount([&](bool ok) { result = ok; });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
        EXPECT_TRUE(*result);
        ASSERT_EQ(helper.calls().size(), 1u);
        EXPECT_EQ(helper.calls()[0], (protocol::Request{Call::unmount, false}));
    }
}

TEST_F(VolumeTest, BusyAndUnmountingWaits) {
    fake.mountPointValue = (fake.dir / "mp").string();
    // The delay keeps the first mount running for 0.4 seconds, long enough to send the other
    // requests into it.
    fake.daemonMounts("0.4");
    bool firstDone = false, secondDone = false;
    std::optional<bool> ejected;
    controller().mount(true, [&] { firstDone = true; });
    ASSERT_TRUE(waitFor([&] { return controller().state() == State::of(Kind::mounting); }));
    // A second mount while one runs returns at once and changes nothing.
    controller().mount(true, [&] { secondDone = true; });
    // The callback of the refused mount has already run inside the call, without the event loop. A
    // caller must be ready for that.
    EXPECT_TRUE(secondDone);
    EXPECT_FALSE(firstDone);
    // An eject waits for the mount, then ejects what it mounted.
    controller().unmount([&](bool ok) { ejected = ok; });
    ASSERT_TRUE(waitFor([&] { return ejected.has_value(); }));
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(*ejected);
    EXPECT_EQ(controller().state(), State{});
    std::vector<std::string> tools;
    for (const std::string& run : fake.runs()) tools.push_back(run.substr(0, run.find(' ')));
    // A single daemon run shows that the second mount was dropped and not queued, and the order
    // shows that the eject waited for the first.
    EXPECT_EQ(tools, (std::vector<std::string>{"halcyrafs", "fusermount3"}));

    // A mount asked for while an eject runs returns at once.
    fake.daemonMounts();
    fake.addOwnVolume(*fake.mountPointValue);
    // A slow eject that leaves time for the mount request. It takes its line out of the table like
    // the usual script, so the eject can succeed, but it writes nothing to the log.
    fake.script("fusermount3", "sleep 0.3\n/usr/bin/grep -v ' " + *fake.mountPointValue + " rw' '" +
                                   fake.table.string() + "' > '" + fake.table.string() +
                                   ".new'\n/usr/bin/mv '" + fake.table.string() + ".new' '" +
                                   fake.table.string() + "'\n");
    ejected.reset();
    controller().unmount([&](bool ok) { ejected = ok; });
    bool mountDone = false;
    controller().mount(true, [&] { mountDone = true; });
    EXPECT_TRUE(mountDone);
    ASSERT_TRUE(waitFor([&] { return ejected.has_value(); }));
    // This one run is from the first half of the test; the mount asked for during the eject added
    // none.
    EXPECT_EQ(fake.runsOf("halcyrafs"), 1);
}

}  // namespace
}  // namespace streamingtest

namespace streamingtest {
namespace {

// What is missing decides the command: a disabled unit is enabled through systemctl, a missing
// FUSE device leads to modprobe, and with nothing missing no command is offered. The fixture's own
// askToRun declines, so the test replaces it with one that records the command and answers as the
// case says.
TEST(VolumeTurnOn, ShowsTheCommandAndRunsItOnlyWhenTheUserAgrees) {
    struct Case {
        std::string name;
        std::string unit;
        bool removeDevice;
        bool agree;
        std::vector<std::string> command;  // after pkexec; empty: nothing asked
    } cases[] = {
        {"helper disabled, agreed",
         "disabled",
         false,
         true,
         {"SYSTEMCTL", "enable", "--now", "halcyra-mount-helper.socket"}},
        {"helper disabled, declined",
         "disabled",
         false,
         false,
         {"SYSTEMCTL", "enable", "--now", "halcyra-mount-helper.socket"}},
        {"no FUSE device", "enabled", true, true, {"/usr/sbin/modprobe", "fuse"}},
        {"all on", "enabled", false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.unitState = c.unit;
        if (c.removeDevice) fs::remove(system.device);
        // This pkexec only logs its arguments, so agreeing changes nothing on the machine running
        // the tests.
        system.script("pkexec", "echo \"pkexec $*\" >> '" + system.log.string() + "'\n");
        VolumeSystem s = system.system();
        s.pkexec = system.tool("pkexec").string();
        std::vector<QStringList> asked;
        s.askToRun = [&](const QString&, const QStringList& command) {
            asked.push_back(command);
            return c.agree;
        };
        // With all on, Turn On mounts; its failure here (no helper listens)
        // offers the home folder, declined.
        s.askToUseHome = [](const QString&, const QString&) { return false; };
        VolumeController controller(s);
        bool refreshed = false;
        controller.refresh([&] { refreshed = true; });
        ASSERT_TRUE(waitFor([&] { return refreshed; }));
        controller.openSettings();
        std::vector<std::string> expected;
        for (const std::string& word : c.command) {
            // The path of systemctl is known only once the FakeSystem exists, so the table says
            // SYSTEMCTL and the path is filled in here.
            expected.push_back(word == "SYSTEMCTL" ? s.systemctl : word);
        }
        if (expected.empty()) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            std::vector<std::string> shown;
            for (const QString& word : asked[0]) shown.push_back(word.toStdString());
            // The user is shown the whole command, with pkexec at its front.
            EXPECT_EQ(shown.front(), s.pkexec);
            EXPECT_EQ(std::vector<std::string>(shown.begin() + 1, shown.end()), expected);
        }
        // Puts a space before each word to match the log, as in "pkexec /usr/sbin/modprobe fuse".
        std::string ran;
        for (const std::string& word : expected) ran += " " + word;
        const bool runs = c.agree && !expected.empty();
        if (runs) {
            EXPECT_TRUE(waitFor([&] { return system.runsOf("pkexec") == 1; }));
            EXPECT_EQ(system.runs().back(), "pkexec" + ran);
        } else {
            // Nothing signals that a command was not run, so the test gives a wrong run time to
            // reach the log.
            settle(std::chrono::milliseconds(100));
            EXPECT_EQ(system.runsOf("pkexec"), 0);
        }
    }
}

}  // namespace
}  // namespace streamingtest
