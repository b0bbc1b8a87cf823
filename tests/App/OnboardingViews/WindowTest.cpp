// The window around the screens: how a change of step moves, the question
// before closing on a recovery key, the move from the turn-on step once the
// drive is mounted, and key creation on opening at the key step.

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "Shell/ShellWindow.h"
#include "ViewsFixture.h"

namespace viewstest {
namespace {

TEST_F(ViewsTest, AChangeOfStepSlidesInFromTheTrailingEdgeAndFades) {
    hctest::app::ScopedMotion motion(/*reduced=*/false);
    OnboardingView& v = buildView(OnboardingStep::welcome);
    const QRect place(36, 28, 448, 544);
    EXPECT_EQ(v.screen()->geometry(), place);

    c().setStep(OnboardingStep::code);
    ASSERT_TRUE(v.transitioning());
    EXPECT_EQ(v.shownStep(), OnboardingStep::code);
    // At the start: one whole width to the right, invisible; the old one whole.
    EXPECT_DOUBLE_EQ(v.incomingOffset(), 448);
    EXPECT_DOUBLE_EQ(v.incomingOpacity(), 0);
    EXPECT_DOUBLE_EQ(v.outgoingOpacity(), 1);

    struct Frame {
        int64_t atMs;
        double offsetBelow, offsetAbove;
    };
    // The spring (response 0.4 s, damping 0.9) covers most of the way in
    // its first 0.2 s.
    const Frame frames[] = {{50, 300, 448}, {150, 20, 200}, {300, -10, 10}};
    int64_t now = 0;
    double lastOpacity = 0;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.atMs);
        hctest::app::advanceClock(f.atMs - now);
        now = f.atMs;
        v.transitionFrame();
        ASSERT_TRUE(v.transitioning());
        EXPECT_GT(v.incomingOffset(), f.offsetBelow);
        EXPECT_LT(v.incomingOffset(), f.offsetAbove);
        EXPECT_EQ(v.screen()->x(), 36 + qRound(v.incomingOffset()));
        EXPECT_GT(v.incomingOpacity(), lastOpacity);
        EXPECT_NEAR(v.outgoingOpacity(), 1 - v.incomingOpacity(), 1e-9);
        lastOpacity = v.incomingOpacity();
    }
    hctest::app::advanceClock(1000);
    v.transitionFrame();
    EXPECT_FALSE(v.transitioning());
    EXPECT_EQ(v.screen()->geometry(), place);
    EXPECT_EQ(v.screen()->graphicsEffect(), nullptr);

    // A change in the middle of another starts afresh from the new screen.
    c().setStep(OnboardingStep::welcome);
    hctest::app::advanceClock(100);
    c().setStep(OnboardingStep::code);
    EXPECT_DOUBLE_EQ(v.incomingOffset(), 448);
    EXPECT_EQ(v.findChildren<OnboardingScreen*>().size(), 1);
}

TEST_F(ViewsTest, WithMotionReducedAChangeIsInstant) {
    OnboardingView& v = buildView(OnboardingStep::welcome);
    for (OnboardingStep step : {OnboardingStep::code, OnboardingStep::unlock,
                                OnboardingStep::waiting, OnboardingStep::welcome}) {
        SCOPED_TRACE(OnboardingSteps::name(step));
        c().setStep(step);
        EXPECT_FALSE(v.transitioning());
        EXPECT_EQ(v.shownStep(), step);
        EXPECT_EQ(v.screen()->objectName(), OnboardingSteps::name(step));
        EXPECT_EQ(v.screen()->geometry(), QRect(36, 28, 448, 544));
        EXPECT_EQ(v.findChildren<OnboardingScreen*>().size(), 1);
    }
}

// Clicks the button titled `title` of the next modal box to appear, and
// records the question it asked.
void answerNextBox(const QString& title, QString* question) {
    QTimer::singleShot(0, [title, question] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        *question = box->text() + "|" + box->informativeText();
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == title) b->click();
        }
    });
}

TEST_F(ViewsTest, ClosingOnANewRecoveryKeyAsksFirst) {
    AppModel& m = buildModel(/*snapshot=*/true);
    m.setPendingRecoveryKey("ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789");
    auto* content = new OnboardingView(m, std::nullopt, {}, services());
    ShellWindow window({520, 600}, "Halcyra", "OnboardingTest", {}, content);
    window.front();
    ASSERT_TRUE(waitFor([&] { return window.isVisible(); }));
    ASSERT_EQ(content->shownStep(), OnboardingStep::recoveryKey);
    ASSERT_TRUE(content->asksBeforeClosing());

    QString asked;
    answerNextBox(OnboardingView::keepOpenTitle, &asked);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(asked, QString(OnboardingView::closeQuestion) + "|" + OnboardingView::closeDetail);

    asked.clear();
    answerNextBox(OnboardingView::closeTitle, &asked);
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(asked.isEmpty());
    // The key stays with the model: the next window shows it again.
    EXPECT_TRUE(m.pendingRecoveryKey());

    // Without a key on screen, or at another step, the window just closes;
    // so does a window the application closes itself (to replace it).
    struct Case {
        const char* name;
        bool key;
        OnboardingStep step;
        bool byUser;
    };
    const Case cases[] = {{"no key yet", false, OnboardingStep::recoveryKey, true},
                          {"another step", true, OnboardingStep::unlock, true},
                          {"replaced by a new window", true, OnboardingStep::recoveryKey, false}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        m.setPendingRecoveryKey(e.key ? std::optional<std::string>("KEY") : std::nullopt);
        auto* other = new OnboardingView(m, e.step, {}, services());
        ShellWindow plain({520, 600}, "Halcyra", "OnboardingTest", {}, other);
        plain.front();
        ASSERT_TRUE(waitFor([&] { return plain.isVisible(); }));
        if (!e.byUser) other->markReplaced();
        EXPECT_FALSE(other->asksBeforeClosing());
        EXPECT_TRUE(plain.close());
        EXPECT_FALSE(plain.isVisible());
    }
}

TEST_F(ViewsTest, TheTurnOnStepMovesToDoneOnceTheDriveIsMounted) {
    AppModel& m = buildModel(/*snapshot=*/true);
    m.setPhase(AppModel::Phase::ready);
    // Opened at the turn-on step with the drive already mounted: done at once.
    m.setDomainEnabled(true);
    EXPECT_EQ(buildView(OnboardingStep::turnOnDrive).shownStep(), OnboardingStep::done);

    // The flag turning true elsewhere than the turn-on step changes nothing.
    m.setDomainEnabled(false);
    OnboardingView& v = buildView(OnboardingStep::welcome);
    m.setDomainEnabled(true);
    EXPECT_EQ(v.shownStep(), OnboardingStep::welcome);
    m.setDomainEnabled(std::nullopt);
    c().setStep(OnboardingStep::turnOnDrive);
    EXPECT_EQ(v.shownStep(), OnboardingStep::turnOnDrive);
    m.setDomainEnabled(false);
    EXPECT_EQ(v.shownStep(), OnboardingStep::turnOnDrive);
    m.setDomainEnabled(true);
    EXPECT_EQ(v.shownStep(), OnboardingStep::done);
}

TEST_F(ViewsTest, KeyCreationStartsOnlyWhenTheWindowOpensAtTheKeyStep) {
    AppModel& m = startedModel(signIn(/*keys=*/false));
    ASSERT_EQ(m.phase(), AppModel::Phase::needsKeys);
    const int before = requestCount("GET", "/v1/keys");
    // Opened at another step: nothing is asked, also not when it moves there.
    OnboardingView& v = buildView(OnboardingStep::unlock);
    c().setStep(OnboardingStep::recoveryKey);
    settle(100ms);
    EXPECT_EQ(requestCount("GET", "/v1/keys"), before);
    EXPECT_FALSE(m.pendingRecoveryKey());
    EXPECT_EQ(v.shownStep(), OnboardingStep::recoveryKey);
    // Opened at the key step: the key is made.
    buildView(OnboardingStep::recoveryKey);
    ASSERT_TRUE(waitFor([&] { return m.pendingRecoveryKey().has_value(); }));
}

}  // namespace
}  // namespace viewstest
