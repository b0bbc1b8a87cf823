// Whole sign-ins through the window, as a user goes through them: a new
// account from welcome to done, and a second computer that unlocks.

#include <filesystem>
#include <fstream>

#include "Onboarding/TurnOnDriveScreen.h"
#include "ViewsFixture.h"

namespace viewstest {
namespace {

// Signs in with the e-mailed code through the code screen, from welcome.
void signInWithCode(OnboardingView& v, const std::string& email) {
    findByText<QAbstractButton>(v, "Use an email code instead")->click();
    auto* code = dynamic_cast<CodeScreen*>(v.screen());
    ASSERT_NE(code, nullptr);
    type(*code->emailField(), QString::fromStdString(email));
    pressReturn(v);
    ASSERT_TRUE(hctest::app::waitFor([&] { return code->codeHalf(); }));
    // The development code arrives filled in; Return signs in.
    ASSERT_EQ(code->codeField()->text().size(), 6);
    pressReturn(v);
}

TEST_F(ViewsTest, ANewAccountGoesFromWelcomeToDone) {
    AppModel& m = buildModel();
    OnboardingView& v = buildView();
    ASSERT_EQ(v.shownStep(), OnboardingStep::welcome);
    signInWithCode(v, hctest::uniqueEmail("new"));
    ASSERT_TRUE(waitFor([&] { return m.pendingRecoveryKey().has_value(); }))
        << c().error().value_or("");
    ASSERT_EQ(v.shownStep(), OnboardingStep::recoveryKey);
    auto& key = screen<RecoveryKeyScreen>();
    ASSERT_TRUE(key.keyLabel()->isVisibleTo(&v));
    const std::string recoveryKey = *m.pendingRecoveryKey();
    EXPECT_TRUE(key.keyLabel()->text().contains(QString::fromStdString(recoveryKey.substr(0, 19))));

    // Save PDF into a temporary folder: the box ticks itself, Continue goes on.
    hctest::TempDir folder;
    const auto pdf = folder / "Halcyra Recovery Key.pdf";
    savePaths.push_back(QString::fromStdString(pdf.string()));
    key.saveButton()->click();
    ASSERT_EQ(suggestedNames.size(), 1u);
    EXPECT_EQ(suggestedNames[0], OnboardingController::documentName);
    std::ifstream in(pdf, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-");
    findByText<QAbstractButton>(v, "Continue")->click();
    EXPECT_FALSE(m.pendingRecoveryKey());
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);

    // The drive is not mounted yet: turn it on; once mounted, done.
    ASSERT_EQ(v.shownStep(), OnboardingStep::turnOnDrive);
    EXPECT_TRUE(shows("Step 3 of 3"));
    m.setDomainEnabled(false);
    EXPECT_EQ(v.shownStep(), OnboardingStep::turnOnDrive);
    m.setDomainEnabled(true);
    ASSERT_EQ(v.shownStep(), OnboardingStep::done);
    EXPECT_TRUE(shows("You're set up."));

    // Escape is Done: it closes the window.
    pressEscape(v);
    EXPECT_EQ(closes, 1);
}

// The login switch on the turn-on screen tells the truth once onboarding is
// over: the autostart entry exists exactly when the switch was on, whether
// the user skipped or the drive mounted.
TEST_F(ViewsTest, FinishingOnboardingWritesTheAutostartEntryTheSwitchShows) {
    struct Case {
        const char* name;
        bool loginOn;
        bool skip;  // else the drive mounts
    };
    const Case cases[] = {{"on, skipped", true, true},
                          {"on, mounted", true, false},
                          {"off, skipped", false, true},
                          {"off, mounted", false, false}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        AppModel& m = buildModel();
        m.setPhase(AppModel::Phase::ready);
        m.setDomainEnabled(false);
        OnboardingView& v = buildView(OnboardingStep::turnOnDrive);
        auto& s = screen<StreamingTurnOnDrive>();
        // The switch starts on (the setting's default) with no entry yet.
        EXPECT_TRUE(s.loginBox()->isChecked());
        std::filesystem::remove(m.autostartFile());
        if (!e.loginOn) s.loginBox()->click();
        ASSERT_EQ(s.loginBox()->isChecked(), e.loginOn);
        EXPECT_FALSE(std::filesystem::exists(m.autostartFile()));

        if (e.skip) {
            findByText<QAbstractButton>(v, "Skip for Now")->click();
        } else {
            m.setDomainEnabled(true);
        }
        ASSERT_EQ(v.shownStep(), OnboardingStep::done);
        EXPECT_EQ(std::filesystem::exists(m.autostartFile()), e.loginOn);
        view.reset();
        model.reset();
        SettingsStore::save(DriveSettings{});
    }
}

TEST_F(ViewsTest, ASecondComputerUnlocksWithTheKeyTypedLoosely) {
    const std::string email = hctest::uniqueEmail("second");
    std::string recoveryKey;
    signIn(/*keys=*/true, &recoveryKey, email);
    AppModel& m = buildModel();
    OnboardingView& v = buildView();
    signInWithCode(v, email);
    ASSERT_TRUE(waitFor([&] { return v.shownStep() == OnboardingStep::unlock; }))
        << c().error().value_or("");
    EXPECT_EQ(m.phase(), AppModel::Phase::locked);

    // Lower case with spaces for dashes.
    QString loose = QString::fromStdString(recoveryKey).toLower();
    loose.replace('-', ' ');
    UnlockScreen& s = screen<UnlockScreen>();
    type(*s.keyField(), loose);
    ASSERT_TRUE(s.unlockButton()->isEnabled());
    m.setDomainEnabled(true);
    pressReturn(*s.keyField());
    ASSERT_TRUE(waitFor([&] { return v.shownStep() == OnboardingStep::done; }))
        << c().error().value_or("");
    EXPECT_EQ(c().recoveryInput(), "");
    ASSERT_TRUE(SessionStore::load());
    EXPECT_TRUE(SessionStore::load()->masterKey);
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);
}

}  // namespace
}  // namespace viewstest
