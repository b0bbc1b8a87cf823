// The turn-on screen and the panel's banner over a volume controller whose
// system is a temporary folder: a mount table file, a daemon script, a
// systemctl script, and no FUSE device until a test makes one.

#include <QSignalSpy>

#include <filesystem>
#include <fstream>

#include "AppStreaming/Views/FinderBanner.h"
#include "AppStreaming/Views/TurnOnDriveScreen.h"
#include "AppStreaming/VolumeController.h"
#include "Brand/BrandFont.h"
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
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

class TurnOnTest : public ViewsTest {
  protected:
    // A model whose volume runs in `folder`; `helperPath` keeps the mount
    // point "/Volumes/Halcyra", else it is a folder of the test.
    AppModel& buildVolumeModel(bool snapshot, bool helperPath) {
        writeScript(folder / "halcyrafs", "echo 'no FUSE here' >&2\nexit 3");
        writeScript(folder / "systemctl", "echo disabled");
        std::ofstream(folder / "mountinfo").flush();
        VolumeSystem system;
        system.mountTable = (folder / "mountinfo").string();
        system.dataFolder = folder / "data";
        system.halcyrafs = (folder / "halcyrafs").string();
        system.fuseDevice = (folder / "fuse").string();
        system.systemctl = (folder / "systemctl").string();
        system.toolTimeout = 5;
        const std::string mountPoint = (folder / "mnt").string();
        system.mountPointDefault = [helperPath, mountPoint]() -> std::optional<std::string> {
            if (helperPath) return std::nullopt;
            return mountPoint;
        };
        system.askToRun = [this](const QString& why, const QStringList& command) {
            askedToRun.push_back(why + " " + command.join(' '));
            return false;
        };
        return buildModel(snapshot, [&](AppModelServices& s) {
            s.volume = std::make_shared<VolumeController>(system);
            s.streaming = streaming;
        });
    }

    hctest::TempDir folder;
    std::shared_ptr<CountingStreaming> streaming = std::make_shared<CountingStreaming>();
};

TEST_F(TurnOnTest, TheLedeCountsWhatLinuxNeeds) {
    for (bool helperPath : {true, false}) {
        SCOPED_TRACE(helperPath);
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
        EXPECT_NE(v.findChild<StreamingSwitchesCardPlaceholder*>(), nullptr);
        view.reset();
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
    StreamingFinderBanner banner(m);
    render(banner, {.size = QSize(384, 0)});
    EXPECT_EQ(banner.detailText(), StreamingFinderBanner::standardDetail);
    EXPECT_NE(findByText(banner, "Halcyra isn't mounted"), nullptr);

    // A failed mount shows its message instead.
    std::ofstream(folder / "fuse").flush();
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
        EXPECT_EQ(StreamingFinderBanner::wanted(m), e.wanted);
    }
}

TEST_F(ViewsTest, ALongReasonWrapsToAtMostThreeLines) {
    LineLimitedLabel label(hc::BrandFont::system(12), ToneLabel::Tone::secondary, 3);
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
        const QStringList lines = label.shownLines(width);
        EXPECT_EQ(lines.size(), e.lines);
        EXPECT_EQ(label.heightForWidth(width), e.lines * QFontMetrics(label.font()).lineSpacing());
        // What does not fit ends in an ellipsis.
        EXPECT_EQ(lines.last().endsWith(QChar(0x2026)), e.words == 60);
    }
}

}  // namespace
}  // namespace viewstest
