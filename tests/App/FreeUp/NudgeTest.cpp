// The Free Up Space suggestion: free-space threshold, the 72-hour snooze on
// the model's clock, forced scans.

#include "FreeUpFixture.h"

using namespace freeuptest;

namespace {

// Gives the model one old video to suggest, plus a clock and a free-space figure that each test
// sets by hand.
class Nudge : public FreeUpTest {
  protected:
    void SetUp() override {
        FreeUpTest::SetUp();
        writeFile(home / "Videos" / "old.mov", std::string(5000, 'v'));
        age(home / "Videos" / "old.mov");
    }
    // A ready model over home/Videos whose clock reads `clock`.
    AppModel& readyNudge() {
        storeSession(signIn(true));
        AppModelServices s = services();
        // The closure reads the member anew on each call, so a test passes hours by adding to
        // clock.
        s.now = [this] { return clock; };
        s.scanner = std::make_shared<FreeUpScanner>(
            FreeUpScannerOptions{nullptr, std::vector<fs::path>{home / "Videos"}, {}});
        model = std::make_unique<AppModel>(false, s);
        model->start();
        EXPECT_TRUE(waitFor([&] { return model->phase() == AppModel::Phase::ready; }));
        DriveSettings st = model->settings();
        // old.mov has only 5000 bytes, so any minimum of a megabyte or more would rule it out.
        st.freeUpMinSizeMB = 0;
        model->setSettings(st);
        return *model;
    }
    // Runs updateNudge and answers whether a scan ran (its result applied).
    bool update(bool force) {
        bool scanned = false;
        auto k = QObject::connect(model.get(), &AppModel::nudgeScanned, [&] { scanned = true; });
        model->updateNudge(force);
        // When no scan is due, this wait runs out after 300 ms. Its result is ignored because the
        // flag carries the answer.
        waitFor([&] { return scanned; }, std::chrono::milliseconds(300));
        QObject::disconnect(k);
        return scanned;
    }
    int64_t clock = 1'800'000'000'000;
};

constexpr int64_t GB = 1'000'000'000;

}  // namespace

TEST_F(Nudge, ThresholdSnoozeAndForce) {
    AppModel& m = readyNudge();
    struct Step {
        const char* what;
        int64_t freeBytes;
        int64_t advanceMs;  // on the model's clock, before the step
        bool dismissFirst;
        bool force;
        bool scans;
    };
    // The steps build on each other and can't be reordered. The dismissal in the fourth starts the
    // snooze; 71 h 59 min and then 60000 ms bring the clock to exactly 72 h, where the suggestion
    // returns.
    const Step steps[] = {
        {"14.9 GB free is short of the default 15", 14'900'000'000, 0, false, false, true},
        {"15 GB free is enough", 15 * GB, 0, false, false, false},
        {"short again", 1 * GB, 0, false, false, true},
        {"dismissed: snoozed", 1 * GB, 0, true, false, false},
        {"71 h 59 min later: still snoozed", 1 * GB, 71 * 3600000LL + 59 * 60000LL, false, false,
         false},
        {"forced: snooze and free space don't count", 100 * GB, 0, false, true, true},
        {"72 h after the dismissal: back", 1 * GB, 60000, false, false, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock += s.advanceMs;
        disk->info.free = s.freeBytes;
        if (s.dismissFirst) {
            m.dismissNudge();
            // The dismissal is read back from the stored settings, stamped with the model's clock
            // and not the system's.
            EXPECT_EQ(SettingsStore::load().dismissedNudgeAt, clock);
        }
        EXPECT_EQ(update(s.force), s.scans);
        if (s.scans) {
            ASSERT_TRUE(m.nudge());
            ASSERT_EQ(m.nudge()->candidates.size(), 1u);
            EXPECT_EQ(m.nudge()->candidates[0].name, "old.mov");
        } else {
            // Earlier steps left a suggestion behind, so this also checks that enough space or a
            // dismissal withdraws it.
            EXPECT_FALSE(m.nudge());
        }
    }
}

TEST_F(Nudge, OffNotReadyNothingFoundAndAHugeThreshold) {
    AppModel& m = readyNudge();
    disk->info.free = 1 * GB;
    DriveSettings s = m.settings();
    // A threshold past any byte count is clamped: the disk is always short.
    s.nudgeThresholdGB = 1e300;
    disk->info.free = 900 * GB;
    m.setSettings(s);
    EXPECT_TRUE(update(false));
    EXPECT_TRUE(m.nudge());

    s.nudgeWhenMacIsFull = false;
    m.setSettings(s);
    // Force overrides the snooze and the free space, but not the switched-off setting.
    EXPECT_FALSE(update(true));
    EXPECT_FALSE(m.nudge());

    // Nothing qualifies: no nudge though space is short.
    s.nudgeWhenMacIsFull = true;
    s.freeUpMinSizeMB = 1'000'000;
    m.setSettings(s);
    // Here the scan does run; old.mov is far below the minimum size, so its empty result leaves no
    // suggestion.
    EXPECT_TRUE(update(true));
    EXPECT_FALSE(m.nudge());

    s.freeUpMinSizeMB = 0;
    m.setSettings(s);
    // The settings would allow a suggestion again, so the locked phase alone stops even a forced
    // scan.
    m.setPhase(AppModel::Phase::locked);
    EXPECT_FALSE(update(true));
    EXPECT_FALSE(m.nudge());
}
