// Account keys, the recovery key, unlocking a second computer and signing
// out, against the development service.

#include <filesystem>
#include <fstream>

#include "OnboardingFixture.h"

namespace onboardingtest {
namespace {

// The typed form of a key: lower case, spaces instead of dashes.
std::string typedLoosely(std::string key) {
    // The key comes in by value, so the caller's copy keeps its dashes and capitals.
    for (char& ch : key) {
        // The cast matters because std::tolower is undefined for a negative char. "ABCD-EFGH"
        // leaves the function as "  abcd efgh ", with blanks on both ends.
        ch = ch == '-' ? ' ' : char(std::tolower(static_cast<unsigned char>(ch)));
    }
    return "  " + key + " ";
}

// signIn(false) leaves the account without a key record, and startedModel returns only once the
// key query has finished, so the phase can be checked at once. The controller gets no explicit
// step and has to derive it from that phase.
TEST_F(OnboardingTest, ANewAccountStartsAtTheKeyStepAndGetsItsKeysMade) {
    AppModel& m = startedModel(signIn(/*keys=*/false));
    ASSERT_EQ(m.phase(), AppModel::Phase::needsKeys);
    OnboardingController& c = buildController();
    ASSERT_EQ(c.step(), OnboardingStep::recoveryKey);
    c.createKeysIfNeeded();
    // Checked before the event loop runs again, so busy has to be set within the call itself.
    EXPECT_TRUE(c.busy());
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    // The streamed text is evaluated only when the assertion fails, and then the error is set, so
    // the dereference holds.
    ASSERT_FALSE(c.error()) << *c.error();
    ASSERT_TRUE(m.pendingRecoveryKey());
    EXPECT_EQ(c.step(), OnboardingStep::recoveryKey);
    EXPECT_FALSE(c.savedKey());
    // The phase is already ready while the step stays put: the pending key holds the window here,
    // not the phase.
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);
    ASSERT_TRUE(SessionStore::load());
    EXPECT_TRUE(SessionStore::load()->masterKey);

    // With a key waiting, asking again changes nothing.
    const int puts = requestCount("PUT", "/v1/keys");
    c.createKeysIfNeeded();
    EXPECT_FALSE(c.busy());
    // Gives a stray request time to reach the service; comparing the counts straight away could
    // miss one still under way.
    settle(100ms);
    EXPECT_EQ(requestCount("PUT", "/v1/keys"), puts);

    // Going on forgets the key and picks the next step by the mount.
    for (std::optional<bool> mounted : {std::optional<bool>(true), std::optional<bool>()}) {
        SCOPED_TRACE(mounted.has_value());
        // finishRecoveryKey clears the key, so each round has to put one back. The second round
        // starts from done and must still end on turnOnDrive, which shows that the step is chosen
        // afresh.
        m.setPendingRecoveryKey("KEY");
        m.setDomainEnabled(mounted);
        c.finishRecoveryKey();
        EXPECT_FALSE(m.pendingRecoveryKey());
        // The condition asks whether the optional holds a value; that is enough here because the
        // only value held is true.
        EXPECT_EQ(c.step(), mounted ? OnboardingStep::done : OnboardingStep::turnOnDrive);
    }
}

// The model has settled on needsKeys before the keys exist, so its view is out of date when the
// controller asks. The controller must then lead to unlock and show no key of its own.
TEST_F(OnboardingTest, KeysMadeMeanwhileElsewhereLeadToUnlock) {
    AppModel& m = startedModel(signIn(false));
    ASSERT_EQ(m.phase(), AppModel::Phase::needsKeys);
    // Another computer makes the keys before this window asks.
    auto api = APIClient::make(serverURL(), m.session()->token);
    AccountSetup::createKeys(*m.session(), *api);
    // createKeys ran in this process, so the journal is removed to let this data folder stand for
    // a computer that did not make the keys.
    AccountSetup::removeJournal();
    OnboardingController& c = buildController(OnboardingStep::recoveryKey);
    c.createKeysIfNeeded();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    EXPECT_EQ(c.step(), OnboardingStep::unlock);
    EXPECT_FALSE(m.pendingRecoveryKey());
}

// No session is stored, so there is neither an account to make keys for nor a pending key to copy,
// save or print.
TEST_F(OnboardingTest, NothingHappensAtTheKeyStepWithoutASession) {
    OnboardingController& c = buildController(OnboardingStep::recoveryKey);
    c.createKeysIfNeeded();
    EXPECT_FALSE(c.busy());
    c.copyKey();
    c.saveKeyPDF();
    c.printKey();
    EXPECT_FALSE(c.copied());
    // The fixture's hooks fill these two lists, so empty lists mean that neither the save dialog
    // nor the printer was reached.
    EXPECT_TRUE(suggestedNames.empty());
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(c.step(), OnboardingStep::recoveryKey);
}

TEST_F(OnboardingTest, ASecondComputerUnlocksWithTheKeyTypedLoosely) {
    std::string recoveryKey;
    // The returned session is never stored here; only its e-mail and device id are used later, so
    // this data folder starts out signed out.
    const StoredSession first = signIn(/*keys=*/true, &recoveryKey);
    AccountSetup::removeJournal();

    // The same account signs in on this computer through the code road.
    OnboardingController& c = buildController(OnboardingStep::code);
    c.setEmail(first.email);
    c.sendCode();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    // No code is typed in: sendCode has already filled in the development code.
    c.verifyCode();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    ASSERT_FALSE(c.error()) << *c.error();
    ASSERT_EQ(c.step(), OnboardingStep::unlock);
    EXPECT_EQ(model->phase(), AppModel::Phase::locked);
    EXPECT_FALSE(model->pendingRecoveryKey());

    struct Attempt {
        std::string typed;
        std::string expectedError;
    };
    std::string wrong = recoveryKey;
    // Changes one character and keeps the length and the dashes, so this attempt has the shape of
    // a real key. The other attempt has two groups where a real key has eight.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    const Attempt refused[] = {
        {wrong, "That recovery key doesn't look right. Check it and try again."},
        {"ABCD-EFGH", "That recovery key doesn't look right. Check it and try again."},
    };
    for (const Attempt& a : refused) {
        SCOPED_TRACE(a.typed);
        c.setRecoveryInput(a.typed);
        c.unlock();
        ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
        ASSERT_TRUE(c.error());
        EXPECT_EQ(*c.error(), a.expectedError);
        // A refused key stays in the field so that it can be corrected; only a successful unlock
        // empties it.
        EXPECT_EQ(c.recoveryInput(), a.typed);
        EXPECT_EQ(c.step(), OnboardingStep::unlock);
        EXPECT_FALSE(SessionStore::load()->masterKey);
    }

    c.setRecoveryInput(typedLoosely(recoveryKey));
    c.unlock();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    EXPECT_FALSE(c.error()) << *c.error();
    EXPECT_EQ(c.recoveryInput(), "");
    EXPECT_EQ(c.step(), OnboardingStep::turnOnDrive);
    auto stored = SessionStore::load();
    ASSERT_TRUE(stored && stored->masterKey);
    // Signing in again registered a device of its own rather than taking over the first one.
    EXPECT_NE(stored->deviceId, first.deviceId);
    EXPECT_EQ(model->phase(), AppModel::Phase::ready);
}

TEST_F(OnboardingTest, UnlockWithoutASessionGoesBackToWelcome) {
    OnboardingController& c = buildController(OnboardingStep::unlock);
    c.setRecoveryInput("anything");
    c.unlock();
    // Nothing is waited for: without a session, unlock has to change the step before it returns.
    EXPECT_EQ(c.step(), OnboardingStep::welcome);
    EXPECT_FALSE(c.error());
    EXPECT_FALSE(c.busy());
}

// The session from signIn carries no master key even though the account has a key record, and that
// combination is what makes the phase locked.
TEST_F(OnboardingTest, SignOutFromALockedComputerStaysLocalAndReturnsToWelcome) {
    AppModel& m = startedModel(signIn(/*keys=*/true));
    AccountSetup::removeJournal();
    ASSERT_EQ(m.phase(), AppModel::Phase::locked);
    OnboardingController& c = buildController();
    ASSERT_EQ(c.step(), OnboardingStep::unlock);
    const int before = requestCount("POST", "/v1/auth/signout");
    c.signOut();
    ASSERT_TRUE(waitFor([&] { return c.step() == OnboardingStep::welcome; }));
    EXPECT_EQ(m.phase(), AppModel::Phase::signedOut);
    EXPECT_FALSE(m.session());
    EXPECT_FALSE(SessionStore::load());
    EXPECT_EQ(requestCount("POST", "/v1/auth/signout"), before);
}

TEST_F(OnboardingTest, KeysTheServiceAcceptedSurviveASessionThatCantBeSaved) {
    AppModel& m = startedModel(signIn(false));
    ASSERT_EQ(m.phase(), AppModel::Phase::needsKeys);
    // A folder in the place of session.json: no write replaces it.
    const auto file = data.path() / "session.json";
    // The file has to go first, since no folder can be created beneath a regular file.
    std::filesystem::remove(file);
    // The inner folder keeps session.json from being empty, so a plain remove fails on it too.
    std::filesystem::create_directories(file / "blocker");

    OnboardingController& c = buildController();
    c.createKeysIfNeeded();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    ASSERT_TRUE(c.error());
    // Only a part of the message is compared, which leaves the rest free to vary.
    EXPECT_NE(c.error()->find("Couldn't save the sign-in"), std::string::npos) << *c.error();
    // The key is still shown, and it opens the keys the service now holds.
    ASSERT_TRUE(m.pendingRecoveryKey());
    EXPECT_EQ(c.step(), OnboardingStep::recoveryKey);
    ASSERT_TRUE(m.unsavedKeysSession());
    auto api = APIClient::make(serverURL(), m.session()->token);
    // Unlocks through the service with the key on show and compares the result with the master key
    // held in memory, so the two are proven to belong together.
    EXPECT_EQ(AccountSetup::unlock(*m.session(), *m.pendingRecoveryKey(), *api).masterKey,
              m.unsavedKeysSession()->masterKey);

    // Going on tries the save again, and stays while it fails.
    c.finishRecoveryKey();
    EXPECT_EQ(c.step(), OnboardingStep::recoveryKey);
    EXPECT_TRUE(m.pendingRecoveryKey());
    EXPECT_TRUE(c.error());

    // A window opened meanwhile starts at the key again.
    EXPECT_EQ(OnboardingController::initialStep(m), OnboardingStep::recoveryKey);

    // remove_all is needed because the folder is not empty. After it the path is free and the next
    // save can succeed.
    std::filesystem::remove_all(file);
    c.finishRecoveryKey();
    EXPECT_FALSE(c.error());
    EXPECT_EQ(c.step(), OnboardingStep::turnOnDrive);
    EXPECT_FALSE(m.pendingRecoveryKey());
    EXPECT_FALSE(m.unsavedKeysSession());
    // No earlier save could have succeeded, so a master key found here was written by the
    // finishRecoveryKey call just above.
    auto stored = SessionStore::load();
    ASSERT_TRUE(stored && stored->masterKey);
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);
}

}  // namespace
}  // namespace onboardingtest
