// The turn-on screen and the panel's banner over a volume controller whose
// system is a temporary folder: a mount table file, a daemon script, a
// systemctl script, and no FUSE device until a test makes one.

#include <QSignalSpy>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Brand/BrandFont.h"
#include "Drive/StreamingSwitchesCard.h"
#include "Drive/VolumeController.h"
#include "Onboarding/TurnOnDriveScreen.h"
#include "Panel/FilesBanner.h"
#include "ViewsFixture.h"

namespace viewstest {
namespace {

namespace fs = std::filesystem;

// Counts the model's calls into its streaming support.
class CountingStreaming : public DriveStreaming {
  public:
    void streamingMount() override { ++mounts; }
    void streamingCheck() override { ++checks; }
    int mounts = 0;
    int checks = 0;
};

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
    out.close();
    // A script that is being started cannot be opened for writing (ETXTBSY).
    EXPECT_TRUE(out.good()) << "could not write " << path;
    fs::permissions(path, fs::perms::owner_all);
}

class TurnOnTest : public ViewsTest {
  protected:
    // A model whose volume runs in `systemFolder`; `helperPath` keeps the mount
    // point "/Volumes/Halcyra", else it is a folder of the test.
    AppModel& buildVolumeModel(bool snapshot, bool helperPath) {
        if (!helperPath) savedMountPoint = (systemFolder / "mnt").string();
        return buildVolumeModel(snapshot);
    }

    // A model whose volume runs in `systemFolder`, its mount point savedMountPoint
    // ("/Volumes/Halcyra" while none), pkexec a script of the test that
    // exists while `withPkexec` is set.
    AppModel& buildVolumeModel(bool snapshot) {
        writeScript(systemFolder / "halcyrafs", "echo 'no FUSE here' >&2\nexit 3");
        writeScript(systemFolder / "systemctl", "echo disabled");
        if (withPkexec) writeScript(systemFolder / "pkexec", "exit 0");
        std::ofstream(systemFolder / "mountinfo").flush();
        VolumeSystem system;
        system.mountTable = (systemFolder / "mountinfo").string();
        system.dataFolder = systemFolder / "data";
        system.halcyrafs = (systemFolder / "halcyrafs").string();
        system.fuseDevice = (systemFolder / "fuse").string();
        system.systemctl = (systemFolder / "systemctl").string();
        system.pkexec = (systemFolder / "pkexec").string();
        system.helperSocket = (systemFolder / "helper.sock").string();  // no helper listens
        system.uid = ownUid;  // whose volumes count (never root's)
        system.toolTimeout = 5;
        system.mountPointDefault = [this] { return savedMountPoint; };
        system.home = systemFolder / "home";
        system.saveMountPoint = [this](const std::string& point) { savedMountPoint = point; };
        system.askToRun = [this](const QString& why, const QStringList& command) {
            askedToRun.push_back(why + " " + command.join(' '));
            return agree;
        };
        system.askToUseHome = [this](const QString& why, const QString& home) {
            askedToUseHome.push_back(why + " | " + home);
            return agree;
        };
        return buildModel(snapshot, [&](AppModelServices& s) {
            s.volume = std::make_shared<VolumeController>(system);
            s.streaming = streaming;
        });
    }

    // Refreshes the model's volume and waits for it.
    void refreshVolume() {
        bool refreshed = false;
        model->volume().refresh([&] { refreshed = true; });
        ASSERT_TRUE(waitFor([&] { return refreshed; }));
    }

    static constexpr uint32_t ownUid = 61234;
    std::optional<std::string> savedMountPoint;
    bool withPkexec = true;
    bool agree = false;
    std::vector<QString> askedToUseHome;
    hctest::TempDir folder;
    // Where the volume's system lives: `folder`, or a folder of its own.
    fs::path systemFolder = folder.path();
    std::shared_ptr<CountingStreaming> streaming = std::make_shared<CountingStreaming>();
};

TEST_F(TurnOnTest, TheLedeCountsWhatLinuxNeeds) {
    for (bool helperPath : {true, false}) {
        SCOPED_TRACE(helperPath);
        savedMountPoint.reset();
        buildVolumeModel(/*snapshot=*/true, helperPath);
        OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
        auto& s = screen<StreamingTurnOnDrive>();
        EXPECT_EQ(s.ledeText(),
                  helperPath ? StreamingTurnOnDrive::helperLede : StreamingTurnOnDrive::plainLede);
        for (const char* text : {"Step 3 of 3", "Turn on Halcyra's disk.",
                                 "Open Halcyra when I log in", "Skip for Now", "Turn On…"}) {
            SCOPED_TRACE(text);
            EXPECT_TRUE(shows(text));
        }
        auto* card = v.findChild<StreamingSwitchesCard*>();
        ASSERT_NE(card, nullptr);
        // The card's form follows the same helper-path rule as the lede.
        EXPECT_EQ(card->shownStatus(),
                  helperPath ? "Waiting for the switches" : "Waiting for the switch");
        view.reset();
    }
}

// The mount point decides whether the helper is needed; the lede, the card's
// rows and status line, and the volume controller answer alike.
TEST_F(TurnOnTest, OneRuleSaysWhetherTheMountPointNeedsTheHelper) {
    struct Case {
        std::optional<std::string> point;
        bool helper;
    };
    const Case cases[] = {{std::nullopt, true},
                          {"/Volumes/Halcyra", true},
                          {"/Volumes/Other", false},
                          {"/srv/Halcyra", false},
                          {"~/Halcyra", false}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.point.value_or("(default)"));
        savedMountPoint = e.point;
        buildVolumeModel(/*snapshot=*/true);
        OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
        EXPECT_EQ(model->volume().helperPathApplies(), e.helper);
        EXPECT_EQ(screen<StreamingTurnOnDrive>().ledeText(),
                  e.helper ? StreamingTurnOnDrive::helperLede : StreamingTurnOnDrive::plainLede);
        auto* card = v.findChild<StreamingSwitchesCard*>();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(StreamingSwitchesCard::twoSwitchForm(model->volume()), e.helper);
        EXPECT_EQ(card->shownStatus(),
                  e.helper ? "Waiting for the switches" : "Waiting for the switch");
        EXPECT_EQ(shows(StreamingSwitchesCard::helperRow.place), e.helper);
        view.reset();
    }
}

// "Turn On…" offers only what can work on this system: pkexec where it is
// installed, the administrator's command where it isn't or where only
// installing helps, the home folder where the helper is missing, and the
// error of a command that failed.
TEST_F(TurnOnTest, TurnOnOffersOnlyWhatCanWorkHere) {
    struct Case {
        const char* name;
        const char* systemctl;  // the fake's output for is-enabled
        bool fuse;              // the FUSE device is there
        bool pkexec;            // pkexec is installed
        const char* pkexecRun;  // its script when installed ({dir}: the test's folder)
        bool agree;
        bool asksToRun;
        bool asksHome;
        std::vector<const char*> errorHas;  // empty: no error shown
        bool movesHome;
    };
    const Case cases[] = {
        {"unit missing, no pkexec",
         "echo 'Failed to get unit file state for halcyra-mount-helper.socket: No such file' "
         ">&2; exit 1",
         true,
         false,
         "",
         false,
         false,
         true,
         {"isn't installed", "cmake --install",
          "systemctl enable --now halcyra-mount-helper.socket", "home"},
         false},
        {"unit missing, pkexec there, home taken",
         "echo not-found; exit 1",
         true,
         true,
         "exit 0",
         true,
         false,
         true,
         {"cmake --install", "systemctl enable --now halcyra-mount-helper.socket"},
         true},
        {"unit off, no pkexec, home taken",
         "echo disabled; exit 1",
         true,
         false,
         "",
         true,
         false,
         true,
         {"An administrator", "enable --now halcyra-mount-helper.socket"},
         true},
        {"unit off, pkexec fails",
         "echo disabled; exit 1",
         true,
         true,
         "echo 'Not authorized' >&2; exit 127",
         true,
         true,
         false,
         {"exit 127", "Not authorized"},
         false},
        {"unit off, pkexec works",
         "[ -e {dir}/ran ] && echo enabled || echo disabled",
         true,
         true,
         "touch {dir}/ran",
         true,
         true,
         false,
         {},
         false},
        {"no FUSE device, no pkexec",
         "echo enabled",
         false,
         false,
         "",
         true,
         false,
         false,
         {"An administrator", "/usr/sbin/modprobe fuse"},
         false},
        {"no FUSE device, pkexec there",
         "echo enabled",
         false,
         true,
         "touch {dir}/fuse",
         true,
         true,
         false,
         {},
         false},
    };
    int index = 0;
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        // Each case's system is a folder of its own: the volume of the case
        // before may still run a tool there (its look at the unit after a
        // failed turn-on), which must not meet this case's scripts being
        // written.
        systemFolder = folder / ("case" + std::to_string(index++));
        fs::create_directory(systemFolder);
        savedMountPoint.reset();
        askedToRun.clear();
        askedToUseHome.clear();
        withPkexec = e.pkexec;
        agree = e.agree;
        auto withDir = [&](std::string text) {
            for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
                text.replace(at, 5, systemFolder.string());
            return text;
        };
        if (e.fuse) std::ofstream(systemFolder / "fuse").flush();
        buildVolumeModel(/*snapshot=*/true);
        writeScript(systemFolder / "systemctl", withDir(e.systemctl));
        if (e.pkexec) writeScript(systemFolder / "pkexec", withDir(e.pkexecRun));
        refreshVolume();
        OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
        auto& s = screen<StreamingTurnOnDrive>();

        s.turnOnButton()->click();
        EXPECT_EQ(askedToRun.size(), e.asksToRun ? 1u : 0u);
        for (const QString& asked : askedToRun) EXPECT_TRUE(asked.startsWith("Halcyra"));
        EXPECT_EQ(askedToUseHome.size(), e.asksHome ? 1u : 0u);
        auto* line = v.findChild<ErrorLine*>();
        ASSERT_NE(line, nullptr);
        if (e.errorHas.empty()) {
            // A command that worked turns on what was missing, and the line
            // stays empty.
            ASSERT_TRUE(waitFor([&] { return model->volume().turnOnOffer().why.isEmpty(); }));
            EXPECT_FALSE(line->isVisibleTo(&v));
        } else {
            ASSERT_TRUE(waitFor([&] { return line->isVisibleTo(&v); }));
            for (const char* part : e.errorHas) {
                SCOPED_TRACE(part);
                EXPECT_TRUE(line->text().contains(part)) << line->text().toStdString();
            }
        }
        // Taking the home folder moves the mount point there: the helper is
        // out of the picture and the mount starts.
        EXPECT_EQ(savedMountPoint == std::optional<std::string>("~/Halcyra"), e.movesHome);
        if (e.movesHome) {
            EXPECT_FALSE(model->volume().helperPathApplies());
            EXPECT_EQ(s.ledeText(), StreamingTurnOnDrive::plainLede);
            EXPECT_TRUE(waitFor([&] { return model->volume().state().isFailed(); }));
        }
        view.reset();
        model.reset();
    }
}

TEST_F(TurnOnTest, ShowingTheScreenMountsAndChecksUntilTheStepChanges) {
    AppModel& m = buildVolumeModel(/*snapshot=*/false, /*helperPath=*/true);
    m.setPhase(AppModel::Phase::ready);
    OnboardingController& c = buildController(OnboardingStep::turnOnDrive);
    StreamingTurnOnDrive screen(c, m.volume(), nullptr, 30ms);
    render(screen);
    // Shown: the helper's unit is looked at (and, being off, offered to be
    // turned on), and a forced mount starts.
    EXPECT_EQ(streaming->mounts, 1);
    ASSERT_TRUE(waitFor([&] { return !askedToRun.empty(); }));
    QPointer<QTimer> timer = screen.checkTimer();
    ASSERT_TRUE(timer);
    ASSERT_TRUE(waitFor([&] { return streaming->checks >= 2; }));

    // Not ready: the timer keeps ticking without checks.
    m.setPhase(AppModel::Phase::locked);
    settle(60ms);
    const int checks = streaming->checks;
    settle(150ms);
    EXPECT_EQ(streaming->checks, checks);
    EXPECT_TRUE(timer);
    m.setPhase(AppModel::Phase::ready);
    ASSERT_TRUE(waitFor([&] { return streaming->checks > checks; }));

    // Skip for Now leaves the step; the timer ends at its next tick.
    screen.skipButton()->click();
    EXPECT_EQ(c.step(), OnboardingStep::done);
    ASSERT_TRUE(waitFor([&] { return timer.isNull(); }));
    const int after = streaming->checks;
    settle(150ms);
    EXPECT_EQ(streaming->checks, after);
    EXPECT_EQ(streaming->mounts, 1);
}

TEST_F(TurnOnTest, InSnapshotModeNothingMountsOrTicks) {
    buildVolumeModel(/*snapshot=*/true, /*helperPath=*/true);
    OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
    settle(100ms);
    EXPECT_EQ(streaming->mounts, 0);
    EXPECT_EQ(screen<StreamingTurnOnDrive>().checkTimer(), nullptr);
    EXPECT_TRUE(askedToRun.empty());
    EXPECT_EQ(v.shownStep(), OnboardingStep::turnOnDrive);
}

TEST_F(TurnOnTest, TheButtonsTurnOnSkipAndSetTheLoginItem) {
    buildVolumeModel(/*snapshot=*/true, /*helperPath=*/false);
    OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
    auto& s = screen<StreamingTurnOnDrive>();

    // Turn On… (Return) offers the command that makes FUSE usable.
    pressReturn(v);
    ASSERT_EQ(askedToRun.size(), 1u);
    EXPECT_TRUE(askedToRun[0].contains("modprobe fuse")) << askedToRun[0].toStdString();

    // The login box shows and saves the setting.
    EXPECT_EQ(s.loginBox()->isChecked(), model->settings().openAtLogin);
    const bool before = model->settings().openAtLogin;
    s.loginBox()->click();
    EXPECT_EQ(model->settings().openAtLogin, !before);
    EXPECT_EQ(SettingsStore::load().openAtLogin, !before);
    s.loginBox()->click();
    EXPECT_EQ(model->settings().openAtLogin, before);

    findByText<QAbstractButton>(v, "Skip for Now")->click();
    EXPECT_EQ(v.shownStep(), OnboardingStep::done);
}

TEST_F(TurnOnTest, TheBannerShowsWhyAndLeadsToTheTurnOnStep) {
    AppModel& m = buildVolumeModel(/*snapshot=*/false, /*helperPath=*/false);
    StreamingFilesBanner banner(m);
    render(banner, {.size = QSize(384, 0)});
    EXPECT_EQ(banner.detailText(), StreamingFilesBanner::standardDetail);
    EXPECT_NE(findByText(banner, "Halcyra isn't mounted"), nullptr);

    // A failed mount shows its message instead.
    std::ofstream(systemFolder / "fuse").flush();
    bool done = false;
    m.volume().mount(true, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(m.volume().state().isFailed());
    EXPECT_EQ(banner.detailText().toStdString(), m.volume().state().text);

    // Turn On asks for onboarding at the turn-on step.
    QSignalSpy asked(&events, &AppEvents::hcShowOnboarding);
    banner.turnOnButton()->click();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0][0].toString(), "turnOnDrive");

    // Where the banner shows, as far as the model says.
    struct Case {
        AppModel::Phase phase;
        std::optional<bool> mounted;
        bool wanted;
    };
    using P = AppModel::Phase;
    const Case cases[] = {{P::ready, false, true},         {P::ready, true, false},
                          {P::ready, std::nullopt, false}, {P::locked, false, false},
                          {P::signedOut, false, false},    {P::needsKeys, false, false}};
    for (const Case& e : cases) {
        SCOPED_TRACE(testing::Message() << int(e.phase) << " " << e.mounted.value_or(-1));
        m.setPhase(e.phase);
        m.setDomainEnabled(e.mounted);
        EXPECT_EQ(StreamingFilesBanner::wanted(m), e.wanted);
    }
}

TEST_F(ViewsTest, ALongReasonWrapsToAtMostThreeLines) {
    Label label({}, 12, QFont::Normal, Label::Tone::secondary);
    label.setMaxLines(3);
    struct Case {
        int words;
        int lines;
    };
    const Case cases[] = {{1, 1}, {8, 2}, {15, 3}, {60, 3}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.words);
        QStringList words;
        for (int i = 0; i < e.words; ++i) words << "mount";
        label.setText(words.join(' '));
        // About seven "mount " fit in 260 points at 12.
        const int width = QFontMetrics(label.font()).horizontalAdvance("mount ") * 7;
        const QStringList lines = label.lines(width);
        EXPECT_EQ(lines.size(), e.lines);
        EXPECT_EQ(label.heightForWidth(width),
                  int(std::ceil(e.lines * QFontMetricsF(label.font()).lineSpacing())));
        // What does not fit ends in an ellipsis.
        EXPECT_EQ(lines.last().endsWith(QChar(0x2026)), e.words == 60);
    }
}

// "Turn On…" with nothing switched off mounts, and where that fails it says
// why and, for a mount point other than the home folder's, offers that one:
// every press ends in a mount, the reason on screen, or a choice that works.
// The daemon mounts on any folder and refuses anything else with its
// message, as halcyrafs does.
TEST_F(TurnOnTest, TurnOnMountsOrSaysWhyAndOffersWhatWorksForEveryMountPoint) {
    struct Case {
        const char* name;
        std::optional<std::string> point;  // none: /Volumes/Halcyra
        bool homeIsAFile;                  // the home folder's mount point can't be made
        bool agree;
        const char* mountedAt;  // under the test's folder; null: not mounted
        std::vector<const char*> errorHas;
        bool asksHome;
    };
    const Case cases[] = {
        {"the home folder's", "~/Halcyra", false, false, "home/Halcyra", {}, false},
        {"another folder of the user's", "{dir}/elsewhere/Halcyra", false, false,
         "elsewhere/Halcyra", {}, false},
        {"one that can't be a folder, home taken", "{dir}/file/Other", false, true,
         "home/Halcyra", {"{dir}/file/Other is not a folder to mount on", "home"}, true},
        {"one that can't be a folder, home declined", "{dir}/file/Other", false, false, nullptr,
         {"{dir}/file/Other is not a folder to mount on", "home"}, true},
        {"the helper's, which doesn't answer, home taken", std::nullopt, false, true,
         "home/Halcyra", {"Halcyra's helper isn't"}, true},
        {"the home folder's, which can't be a folder", "~/Halcyra", true, true, nullptr,
         {"home/Halcyra is not a folder to mount on"}, false},
    };
    std::string dir;
    auto withDir = [&](std::string text) {
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
        return text;
    };
    int index = 0;
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        // Each case's system is a folder of its own, as in the table above.
        systemFolder = folder / ("case" + std::to_string(index++));
        fs::create_directory(systemFolder);
        dir = systemFolder.string();
        savedMountPoint = e.point ? std::optional(withDir(*e.point)) : std::nullopt;
        askedToRun.clear();
        askedToUseHome.clear();
        agree = e.agree;
        fs::remove_all(systemFolder / "home");
        fs::remove_all(systemFolder / "elsewhere");
        if (e.homeIsAFile) std::ofstream(systemFolder / "home").put('x');
        std::ofstream(systemFolder / "file").put('x');
        std::ofstream(systemFolder / "fuse").flush();
        buildVolumeModel(/*snapshot=*/true);
        writeScript(systemFolder / "systemctl", "echo enabled");
        writeScript(systemFolder / "halcyrafs",
                    "[ -d \"$2\" ] || { echo \"halcyrafs: $2 is not a folder to mount on\" >&2; "
                    "exit 1; }\necho \"90 22 0:99 / $2 rw,nosuid,nodev - fuse.HalcyraFS $1 "
                    "rw,user_id=" + std::to_string(ownUid) + ",group_id=0\" >> '" +
                        (systemFolder / "mountinfo").string() + "'");
        refreshVolume();
        OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
        auto& s = screen<StreamingTurnOnDrive>();
        auto* line = v.findChild<ErrorLine*>();
        ASSERT_NE(line, nullptr);
        VolumeController& volume = model->volume();

        s.turnOnButton()->click();
        if (e.mountedAt) {
            EXPECT_TRUE(waitFor([&] {
                return volume.state() == VolumeController::State::mounted(dir + "/" + e.mountedAt);
            })) << volume.state().text;
        } else {
            EXPECT_TRUE(waitFor([&] { return volume.state().isFailed() && line->isVisibleTo(&v); }));
            EXPECT_FALSE(volume.state().isMounted());
        }
        EXPECT_TRUE(askedToRun.empty());
        ASSERT_EQ(askedToUseHome.size(), e.asksHome ? 1u : 0u);
        // The reason shows under the card, and is what the question says.
        EXPECT_TRUE(waitFor([&] { return line->isVisibleTo(&v) == !e.errorHas.empty(); }));
        for (const char* part : e.errorHas) {
            SCOPED_TRACE(part);
            EXPECT_TRUE(line->text().contains(QString::fromStdString(withDir(part))))
                << line->text().toStdString();
            if (e.asksHome) {
                EXPECT_TRUE(askedToUseHome[0].contains(QString::fromStdString(withDir(part))))
                    << askedToUseHome[0].toStdString();
            }
        }
        if (e.asksHome) {
            EXPECT_TRUE(askedToUseHome[0].endsWith("| ~/Halcyra"));
        }
        // Declining leaves the mount point as it was.
        if (e.asksHome && !e.agree) {
            EXPECT_EQ(savedMountPoint, std::optional(withDir(*e.point)));
        }
        view.reset();
        model.reset();
    }
}

}  // namespace
}  // namespace viewstest
