// Steps, the browser sign-in with its polled link, the e-mailed code and the
// server address, against the development service.

#include <fstream>

#include "OnboardingFixture.h"

namespace onboardingtest {
namespace {

// Walks through the list of steps instead of naming them, so a step added to that list is covered
// without a change here.
TEST(OnboardingStepTest, NamesRoundTripAndOnlyExactNamesParse) {
    for (OnboardingStep step : OnboardingSteps::all) {
        SCOPED_TRACE(OnboardingSteps::name(step));
        EXPECT_EQ(OnboardingSteps::fromName(OnboardingSteps::name(step)), step);
    }
    // The near misses differ from a real name by capitals, a trailing blank or added dashes, so
    // parsing may neither fold case nor trim.
    for (const char* text : {"", "Welcome", "recoverykey", "done ", "turn-on-drive"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(OnboardingSteps::fromName(text));
    }
}

// The model's state is set by hand for each row, with no session or service involved. Each row is
// checked twice, through initialStep and through a controller built without a step, so the two
// can't drift apart.
TEST_F(OnboardingTest, InitialStepFollowsThePhaseAndAPendingKey) {
    AppModel& m = buildModel(/*snapshot=*/true);
    struct Case {
        AppModel::Phase phase;
        // Three states: mounted, not mounted and not known. For a ready model the last two both
        // lead to turnOnDrive.
        std::optional<bool> mounted;
        bool pendingKey;
        OnboardingStep expected;
    };
    using P = AppModel::Phase;
    using S = OnboardingStep;
    const Case cases[] = {
        {P::launching, std::nullopt, false, S::welcome},
        {P::signedOut, std::nullopt, false, S::welcome},
        {P::needsKeys, std::nullopt, false, S::recoveryKey},
        {P::locked, std::nullopt, false, S::unlock},
        {P::ready, true, false, S::done},
        {P::ready, false, false, S::turnOnDrive},
        {P::ready, std::nullopt, false, S::turnOnDrive},
        // A key made and not yet confirmed is shown again in any phase.
        {P::ready, true, true, S::recoveryKey},
        {P::signedOut, std::nullopt, true, S::recoveryKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.phase) << " mounted " << c.mounted.value_or(-1)
                                        << " pending " << c.pendingKey);
        m.setPhase(c.phase);
        m.setDomainEnabled(c.mounted);
        // Also clears the key where a row has none. The model is shared by all rows, so a key left
        // from an earlier row would turn the expected step into recoveryKey.
        m.setPendingRecoveryKey(c.pendingKey ? std::optional<std::string>("KEY") : std::nullopt);
        EXPECT_EQ(OnboardingController::initialStep(m), c.expected);
        EXPECT_EQ(OnboardingController(m, std::nullopt, services()).step(), c.expected);
        // An explicit step always wins.
        EXPECT_EQ(OnboardingController(m, OnboardingStep::code, services()).step(),
                  OnboardingStep::code);
    }
}

// Follows the whole road: ask for a link, open it, poll until it is approved, store the session,
// make the keys. The test never calls createKeysIfNeeded; the controller goes on to the keys by
// itself.
TEST_F(OnboardingTest, BrowserSignInOpensThePagePollsAndMakesTheKeysOfANewAccount) {
    OnboardingController& c = buildController();
    ASSERT_EQ(c.step(), OnboardingStep::welcome);
    c.signInWithBrowser();
    EXPECT_TRUE(c.busy());
    ASSERT_TRUE(waitFor([&] { return c.step() == OnboardingStep::waiting; }));
    EXPECT_FALSE(c.busy());
    ASSERT_TRUE(c.linkSession());
    ASSERT_TRUE(c.pendingLinkURL());
    ASSERT_EQ(opened.size(), 1u);
    // The openURL hook records the address instead of starting a browser.
    EXPECT_EQ(opened[0].toString().toStdString(), *c.pendingLinkURL());
    ASSERT_TRUE(c.linkURL());
    EXPECT_TRUE(c.polling());

    // Polling keeps going while the link is pending, without an error.
    const int before = requestCount("GET", "/v1/auth/link/");
    // Waits for two more requests, since a single one might have been under way when the count was
    // taken.
    ASSERT_TRUE(waitFor([&] { return requestCount("GET", "/v1/auth/link/") >= before + 2; }));
    EXPECT_FALSE(c.error());
    EXPECT_EQ(c.step(), OnboardingStep::waiting);

    // A new address on each run gives a new account, which has no keys yet.
    const std::string email = hctest::uniqueEmail("browser");
    // A failed assertion inside the helper ends only the helper, not this test; the wait below
    // would then run out.
    approveLink(*c.linkSession(), email);
    ASSERT_TRUE(waitFor([&] { return c.step() == OnboardingStep::recoveryKey; }))
        << c.error().value_or("");
    EXPECT_FALSE(c.error());
    EXPECT_FALSE(c.polling());
    ASSERT_TRUE(model->pendingRecoveryKey());
    // 32 characters and the 7 dashes between the groups make 39.
    EXPECT_EQ(model->pendingRecoveryKey()->size(), 39u);  // eight groups of four, dashed
    EXPECT_FALSE(c.savedKey());
    auto stored = SessionStore::load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email, email);
    EXPECT_TRUE(stored->masterKey);
    EXPECT_EQ(stored->serverURL, serverURL());
    ASSERT_TRUE(model->session());
    EXPECT_TRUE(model->session()->masterKey);
    EXPECT_EQ(model->phase(), AppModel::Phase::ready);

    // The device was named as this computer, on Linux.
    bool named = false;
    for (const auto& m : control().findText("Test computer")) {
        // The path and the place are checked as well, so the name turning up in some other request
        // doesn't count.
        named = named || (m.path == "/v1/auth/link" && m.in == "body");
    }
    EXPECT_TRUE(named);
}

TEST_F(OnboardingTest, WithoutOpenBrowserNothingOpensButThePollRuns) {
    OnboardingController& c = buildController();
    // Has to be set before the sign-in starts, as that is when the page would be opened.
    c.openBrowser = false;
    c.signInWithBrowser();
    ASSERT_TRUE(waitFor([&] { return c.step() == OnboardingStep::waiting; }));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(c.polling());
}

TEST_F(OnboardingTest, AnExpiredOrUnknownLinkEndsOnWelcomeAfterRetryingOtherFailures) {
    for (int status : {404, 410}) {
        SCOPED_TRACE(status);
        OnboardingController& c = buildController();
        hctest::ScriptedFault broken;
        // The pattern wants something after the last slash, and the method is GET, so the request
        // that creates the link is left alone and only the polls are hit.
        broken.path = "/v1/auth/link/.+";
        broken.method = "GET";
        broken.status = 500;
        // Copied after path and method are set, so both faults aim at the same polls: the first
        // gets a 500, the second a 404 or 410.
        hctest::ScriptedFault expired = broken;
        expired.status = status;
        expired.error = "expired";
        control().script(std::vector<hctest::ScriptedFault>{broken, expired});
        c.signInWithBrowser();
        // The 500 must pass without an error. If it set one, this wait would end early and the
        // text check below would fail.
        ASSERT_TRUE(waitFor([&] { return c.error().has_value(); }));
        EXPECT_EQ(*c.error(), OnboardingController::linkExpiredText);
        EXPECT_EQ(c.step(), OnboardingStep::welcome);
        EXPECT_FALSE(c.polling());
        // Both faults were used up, which proves that the poll went on after the 500 instead of
        // stopping there.
        EXPECT_TRUE(control().pendingFaults().empty());
        controller.reset();
    }
}

// Takes the two ways a poll can end early, cancelling it and destroying its controller, and checks
// that the service hears no more of that link.
TEST_F(OnboardingTest, ACancelledOrReplacedPollStopsAsking) {
    for (bool replaceWindow : {false, true}) {
        SCOPED_TRACE(replaceWindow ? "window replaced" : "cancelled");
        OnboardingController& c = buildController();
        c.signInWithBrowser();
        ASSERT_TRUE(waitFor([&] { return c.polling(); }));
        // A copy, because the controller that owns the link may be destroyed below while the id is
        // still needed for counting.
        const std::string session = *c.linkSession();
        ASSERT_TRUE(waitFor([&] { return requestCount("GET", "/v1/auth/link/" + session) >= 1; }));
        if (replaceWindow) {
            // The old controller goes before the new one is built; buildController alone would
            // construct the new one first. The reference c is dangling from here on and isn't used
            // again in this round.
            controller.reset();
            buildController();
        } else {
            c.cancelPoll();
            EXPECT_FALSE(c.polling());
        }
        settle(150ms);  // a request under way may still land
        const int after = requestCount("GET", "/v1/auth/link/" + session);
        // Six poll intervals of 50 ms, so a loop still running would show up in the count.
        settle(300ms);
        EXPECT_EQ(requestCount("GET", "/v1/auth/link/" + session), after);
        controller.reset();
    }
}

// Both loops would be free to run side by side, so the requests are counted for each link apart:
// the first count must stand still while the second keeps growing.
TEST_F(OnboardingTest, ASecondBrowserSignInReplacesTheFirstLoop) {
    OnboardingController& c = buildController();
    c.signInWithBrowser();
    ASSERT_TRUE(waitFor([&] { return c.polling(); }));
    const std::string first = *c.linkSession();
    c.signInWithBrowser();
    ASSERT_TRUE(waitFor([&] { return c.linkSession() != first; }));
    const std::string second = *c.linkSession();
    settle(150ms);
    const int firstAfter = requestCount("GET", "/v1/auth/link/" + first);
    const int secondAfter = requestCount("GET", "/v1/auth/link/" + second);
    settle(300ms);
    EXPECT_EQ(requestCount("GET", "/v1/auth/link/" + first), firstAfter);
    // Guards against a replacement that stops both loops.
    EXPECT_GT(requestCount("GET", "/v1/auth/link/" + second), secondAfter);
}

// Goes from a padded address through five wrong codes and a refusal for too many tries to a fresh
// challenge that succeeds. The order matters, as the tries are spent on the first challenge and
// the second one has to work regardless.
TEST_F(OnboardingTest, CodeRoadTrimsFillsTheDevCodeAndShowsFriendlyRefusals) {
    OnboardingController& c = buildController(OnboardingStep::code);
    const std::string email = hctest::uniqueEmail("code");
    c.setEmail(" \t" + email + "\t ");
    c.sendCode();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    ASSERT_FALSE(c.error()) << *c.error();
    ASSERT_TRUE(c.challengeId());
    ASSERT_TRUE(c.devCode());
    // The controller has put the development code into the field itself, as nothing here has typed
    // one.
    EXPECT_EQ(c.code(), *c.devCode());
    EXPECT_EQ(c.step(), OnboardingStep::code);
    // Sent without the blanks around it.
    bool sent = false;
    // The quotes are part of the search: an address sent with its blanks would have them between
    // the quotes and not match.
    for (const auto& m : control().findText("\"" + email + "\"")) {
        sent = sent || (m.path == "/v1/auth/start" && m.in == "body");
    }
    EXPECT_TRUE(sent);

    const std::string right = c.code();
    // Picks another code if the right one happens to be 000000, so the wrong code is wrong on each
    // run.
    const std::string wrong = right == "000000" ? "111111" : "000000";
    // Five wrong codes are refused as wrong; then the service refuses tries.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        c.setCode(wrong);
        c.verifyCode();
        EXPECT_TRUE(c.busy());
        ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
        ASSERT_TRUE(c.error());
        // Rounds 0 to 4 give the wrong-code text, and round 5, the sixth try, gives the rate-limit
        // text.
        EXPECT_EQ(*c.error(), i < 5 ? OnboardingController::wrongCodeText
                                    : OnboardingController::rateLimitedText);
        EXPECT_EQ(c.step(), OnboardingStep::code);
    }
    EXPECT_FALSE(SessionStore::load());

    // A fresh challenge with the right code, typed with a trailing tab.
    c.sendCode();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    // The tab shows that the code is trimmed too, not only the address.
    c.setCode(c.devCode().value_or("") + "\t");
    c.verifyCode();
    ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
    EXPECT_FALSE(c.error()) << *c.error();
    // Busy ends only after the keys are made as well, so one wait covers both the sign-in and the
    // pending key checked next.
    EXPECT_EQ(c.step(), OnboardingStep::recoveryKey);
    EXPECT_TRUE(model->pendingRecoveryKey());
    ASSERT_TRUE(model->account());
    EXPECT_EQ(model->account()->email, email);
}

// sendCode was never called, so there is no challenge for the code to answer, and the call must
// return without a request or an error.
TEST_F(OnboardingTest, VerifyWithoutAChallengeDoesNothing) {
    OnboardingController& c = buildController(OnboardingStep::code);
    c.setCode("123456");
    const int before = requestCount("POST", "/v1/auth/verify");
    c.verifyCode();
    EXPECT_FALSE(c.busy());
    settle(100ms);
    EXPECT_FALSE(c.error());
    EXPECT_EQ(requestCount("POST", "/v1/auth/verify"), before);
}

// Each address is tried on both roads, the e-mailed code and the browser. The ftp address is well
// formed but has an unusable scheme; the plain http one gets a text of its own.
TEST_F(OnboardingTest, AServerAddressThatCantBeUsedSendsNothing) {
    struct Case {
        const char* address;
        std::string expected;
    };
    const Case cases[] = {
        {"not a server", OnboardingController::invalidServerText},
        {"", OnboardingController::invalidServerText},
        {"ftp://127.0.0.1:1/", OnboardingController::invalidServerText},
        {"http://example.com/", AddressError::text(AddressError::Reason::insecureAddress)},
    };
    OnboardingController& c = buildController(OnboardingStep::code);
    c.setEmail(hctest::uniqueEmail("address"));
    // Starts from an empty record so that the last check can demand no requests at all, whatever
    // their path.
    control().clearRequests();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address);
        c.setServerURL(k.address);
        c.sendCode();
        ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
        ASSERT_TRUE(c.error());
        EXPECT_EQ(*c.error(), k.expected);
        EXPECT_FALSE(c.challengeId());

        c.signInWithBrowser();
        ASSERT_TRUE(waitFor([&] { return !c.busy(); }));
        ASSERT_TRUE(c.error());
        EXPECT_EQ(*c.error(), k.expected);
        // A refused address leaves the user where the field is; the browser road must not move on
        // to waiting.
        EXPECT_EQ(c.step(), OnboardingStep::code);
    }
    EXPECT_TRUE(control().requests().empty());
}

// The 429 and the 401 get fixed texts, while the 400 and the offline error show the message they
// carry.
TEST_F(OnboardingTest, FriendlyTextsByErrorKind) {
    struct Case {
        std::exception_ptr error;
        std::string expected;
    };
    // The errors are wrapped without being thrown, since friendly takes an exception_ptr.
    const Case cases[] = {
        {std::make_exception_ptr(APIError(429, "rate_limited", "slow down")),
         OnboardingController::rateLimitedText},
        {std::make_exception_ptr(APIError(401, "unauthorized", "no")),
         OnboardingController::wrongCodeText},
        {std::make_exception_ptr(APIError(400, "bad_request", "The e-mail isn't valid.")),
         "The e-mail isn't valid."},
        {std::make_exception_ptr(NetworkError::offline("You're offline.")), "You're offline."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(OnboardingController::friendly(c.error), c.expected);
    }
}

// Covers a quoted and a bare value, on the first line or a later one. An empty value, an empty
// file and a missing file all fall back to the host name, and to "Computer" if that is empty too.
TEST(OnboardingDeviceName, PrettyHostNameElseHostName) {
    hctest::TempDir dir;
    const std::string host = QSysInfo::machineHostName().toStdString();
    struct Case {
        const char* content;
        std::string expected;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "Ada's Laptop"},
        {"CHASSIS=desktop\nPRETTY_HOSTNAME=Workstation\n", "Workstation"},
        {"PRETTY_HOSTNAME=\"\"\n", host.empty() ? "Computer" : host},
        {"", host.empty() ? "Computer" : host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = (dir / "machine-info").string();
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before deviceName reads it. Opening it also empties what the previous case wrote.
        std::ofstream(path) << c.content;
        EXPECT_EQ(OnboardingController::deviceName(path), c.expected);
    }
    EXPECT_EQ(OnboardingController::deviceName((dir / "missing").string()),
              host.empty() ? "Computer" : host);
}

}  // namespace
}  // namespace onboardingtest
