// The welcome, waiting and code screens: their texts, what enables their
// buttons, Return and Escape, the development code line, the server field
// and the error line, against the development service.

#include "ViewsFixture.h"

namespace viewstest {
namespace {

TEST_F(ViewsTest, WelcomeShowsItsTextsAndLeadsToBothSignIns) {
    OnboardingView& v = buildView();
    ASSERT_EQ(v.shownStep(), OnboardingStep::welcome);
    EXPECT_EQ(v.size(), QSize(520, 600));
    for (const char* text :
         {"Step 1 of 3", "An halcyra for your computer.",
          "Your files live encrypted in the cloud and show up in Files next to File System. They "
          "open when you need them and take no space until then.",
          "0 bytes", "used on your computer until you open a file", "Yours",
          "encrypted before it leaves this computer",
          "One square is 10 GB. A terabyte is a hundred of them.", "Sign In with Browser",
          "Use an email code instead", "Works on Linux"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(shows(text));
    }
    WelcomeScreen& welcome = screen<WelcomeScreen>();
    // A hundred squares with a count of 0, matching the texts above: 100 × 10 GB is the terabyte,
    // and 0 bytes are used so far.
    EXPECT_EQ(welcome.grid()->states(), RoomGrid::cells(100, 0));
    EXPECT_EQ(welcome.grid()->sizeHint(),
              QSize(445, 109));  // 20 × 19.4 + 19 × 3 by 5 × 19.4 + 4 × 3
    // The primary button spans the screen.
    EXPECT_EQ(welcome.signInButton()->width(), 448);

    // An error shows in orange above the button; the e-mail link clears it.
    c().setError("Offline.");
    // Stops here if the text is missing, because the label looked up next is dereferenced.
    ASSERT_TRUE(shows("Offline."));
    auto* error = findByText<Label>(v, "Offline.");
    EXPECT_EQ(error->color(), hc::Brand::warningOrange.light);
    // Both rectangles are measured in the view's coordinates, so they compare correctly even if
    // the label and the button have different parents.
    EXPECT_LT(geometryIn(v, *error).bottom(), geometryIn(v, *welcome.signInButton()).top());
    findByText<QAbstractButton>(v, "Use an email code instead")->click();
    EXPECT_EQ(c().step(), OnboardingStep::code);
    // The error belongs to the attempt made on the welcome screen and must not follow the user to
    // the code screen.
    EXPECT_FALSE(c().error());
    EXPECT_EQ(v.shownStep(), OnboardingStep::code);
}

TEST_F(ViewsTest, WhileBusyTheBrowserButtonSpinsAndReturnDoesNothingMore) {
    // The 400 ms delay keeps the sign-in request open while the busy state is examined and the
    // extra presses are made. It is scripted before Return sends the request.
    hctest::ScriptedFault slow;
    slow.path = "/v1/auth/link";
    slow.method = "POST";
    slow.delayMs = 400;
    control().script(slow);
    // Counts are compared with a reading taken beforehand, so earlier requests to the same path
    // don't matter.
    const int before = requestCount("POST", "/v1/auth/link");
    OnboardingView& v = buildView(OnboardingStep::welcome);
    pressReturn(v);
    ASSERT_TRUE(c().busy());
    BusyButton* button = screen<WelcomeScreen>().signInButton();
    EXPECT_TRUE(button->busy());
    EXPECT_TRUE(button->spinner()->isVisibleTo(button));
    EXPECT_FALSE(button->isEnabled());
    // The spinner stands before the label, inside the button.
    EXPECT_LT(button->spinner()->x(), button->width() / 2 - 40);
    // A second Return and a direct click both land on a disabled button. Together with the first
    // Return that makes three tries, yet one request and one opened page are expected below.
    pressReturn(v);
    button->click();
    // The e-mail link still works while busy.
    EXPECT_TRUE(findByText<QAbstractButton>(v, "Use an email code instead")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return c().step() == OnboardingStep::waiting; }));
    EXPECT_EQ(requestCount("POST", "/v1/auth/link"), before + 1);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(v.shownStep(), OnboardingStep::waiting);
}

TEST_F(ViewsTest, WaitingScreenCancelsWithEscapeAndOpensThePageAgain) {
    OnboardingView& v = buildView(OnboardingStep::welcome);
    screen<WelcomeScreen>().signInButton()->click();
    // The step changes only after the service has answered the link request, hence the wait.
    ASSERT_TRUE(waitFor([&] { return v.shownStep() == OnboardingStep::waiting; }));
    for (const char* text : {"Step 1 of 3", "Finish signing in in your browser.",
                             "We opened a page in your browser. Enter your email there, then the "
                             "code we send you. This window moves on by itself.",
                             "Waiting for your browser", "Cancel", "Open the Page Again"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(shows(text));
    }
    ASSERT_EQ(opened.size(), 1u);
    findByText<QAbstractButton>(v, "Open the Page Again")->click();
    ASSERT_EQ(opened.size(), 2u);
    // The very same address is opened a second time, so the button reuses the sign-in under way
    // and doesn't begin another.
    EXPECT_EQ(opened[1], opened[0]);

    // Return does nothing here (no default button); Escape is Cancel.
    ASSERT_TRUE(c().polling());
    pressReturn(v);
    EXPECT_EQ(c().step(), OnboardingStep::waiting);
    pressEscape(v);
    EXPECT_EQ(c().step(), OnboardingStep::welcome);
    // Escape has to end the polling as well as change the step; a poll still running could
    // otherwise act on a sign-in that was cancelled.
    EXPECT_FALSE(c().polling());
    EXPECT_EQ(v.shownStep(), OnboardingStep::welcome);

    // Without a sign-in page, Open the Page Again does nothing.
    buildView(OnboardingStep::waiting);
    // buildView has put a new view in place, so the lookup goes through the fixture's current
    // view; v refers to the first one.
    findByText<QAbstractButton>(*view, "Open the Page Again")->click();
    // Still the two pages from the first half: this controller was put directly at the waiting
    // step and has no page to open.
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(ViewsTest, CodeScreenButtonsFollowWhatIsTyped) {
    OnboardingView& v = buildView(OnboardingStep::code);
    CodeScreen& code = screen<CodeScreen>();
    for (const char* text : {"Step 1 of 3", "Sign in with your email.",
                             "We'll email you a 6-digit code. New here? The same code creates "
                             "your account.",
                             "Email", "Server", "Back", "Send Code"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(shows(text));
    }
    EXPECT_EQ(code.emailField()->placeholderText(), "you@example.com");
    auto* send = findByText<QAbstractButton>(v, "Send Code");

    struct Case {
        const char* typed;
        bool enabled;
    };
    // Only an "@" is asked for: "@" alone turns the button on, and a full domain without one
    // doesn't. The last entry stays in the field and is the address that the code half and the way
    // back expect, so keep it last.
    const Case emails[] = {{"", false}, {"name", false}, {"name@", true},
                           {"@", true}, {" a@b ", true}, {"name.example.com", false}};
    for (const Case& e : emails) {
        SCOPED_TRACE(e.typed);
        type(*code.emailField(), e.typed);
        // The controller gets the text untrimmed; " a@b " keeps both spaces.
        EXPECT_EQ(c().email(), e.typed);
        EXPECT_EQ(send->isEnabled(), e.enabled);
    }

    // The code half, without a development code: no code line.
    c().setChallengeId("challenge");
    // Setting a challenge by hand flips the screen to its code half without any request, which is
    // why there is no development code to show.
    EXPECT_TRUE(shows("Enter the code we sent."));
    EXPECT_TRUE(shows("It went to name.example.com. It works for 10 minutes."));
    EXPECT_TRUE(shows("Code"));
    EXPECT_FALSE(code.emailField()->isVisibleTo(&v));
    EXPECT_EQ(code.codeField()->placeholderText(), "123456");
    EXPECT_EQ(code.devCodeText(), "");
    EXPECT_FALSE(shows("Send Code"));
    auto* signIn = findByText<QAbstractButton>(v, "Sign In");
    // The rule is six characters of any kind, so "12 345" passes with its space. Characters are
    // counted, not bytes: five "é" take ten bytes in UTF-8 and still leave the button off.
    const Case codes[] = {{"", false},      {"12345", false}, {"123456", true}, {"1234567", true},
                          {"12 345", true}, {"éééééé", true}, {"ééééé", false}};
    for (const Case& e : codes) {
        SCOPED_TRACE(e.typed);
        type(*code.codeField(), QString::fromUtf8(e.typed));
        EXPECT_EQ(c().code(), e.typed);
        EXPECT_EQ(signIn->isEnabled(), e.enabled);
    }

    // Back goes to welcome, keeping the address; the link brings it back.
    c().setError("Something.");
    findByText<QAbstractButton>(v, "Back")->click();
    EXPECT_EQ(c().step(), OnboardingStep::welcome);
    // Without its challenge the code screen opens on the email half again, as the checks after the
    // link show.
    EXPECT_FALSE(c().challengeId());
    EXPECT_FALSE(c().error());
    findByText<QAbstractButton>(v, "Use an email code instead")->click();
    EXPECT_TRUE(shows("Sign in with your email."));
    // The screen is looked up afresh, since its step has been left and entered again in between.
    EXPECT_EQ(screen<CodeScreen>().emailField()->text(), "name.example.com");
}

TEST_F(ViewsTest, ReturnInAFieldSubmitsWhateverTheButtonSays) {
    OnboardingView& v = buildView(OnboardingStep::code);
    CodeScreen& code = screen<CodeScreen>();
    // An address without "@": the button is off, but Return in the field asks anyway
    // and the service's refusal shows in the error line.
    type(*code.emailField(), "nobody");
    // The point of the next press depends on the button being off, so the test stops if it isn't.
    ASSERT_FALSE(findByText<QAbstractButton>(v, "Send Code")->isEnabled());
    const int before = requestCount("POST", "/v1/auth/start");
    pressReturn(*code.emailField());
    ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
    EXPECT_EQ(requestCount("POST", "/v1/auth/start"), before + 1);
    ASSERT_TRUE(c().error());
    EXPECT_TRUE(shows(QString::fromStdString(*c().error())));
    // A refused address brings no challenge, so the screen stays on its email half.
    EXPECT_FALSE(code.codeHalf());

    // Return outside the field presses the disabled button: nothing is sent.
    pressReturn(v);
    // There is no event to wait for when nothing should happen; the pause gives a request sent by
    // mistake time to reach the service and be counted. The expected + 1 is the earlier one from
    // the field.
    settle(100ms);
    EXPECT_EQ(requestCount("POST", "/v1/auth/start"), before + 1);

    // A real address: the code comes, fills the field and shows under it.
    const std::string email = hctest::uniqueEmail("views");
    type(*code.emailField(), QString::fromStdString(email));
    pressReturn(*code.emailField());
    // Waits for the code half itself, because the end of the busy state would also come after a
    // refusal.
    ASSERT_TRUE(waitFor([&] { return code.codeHalf(); }));
    ASSERT_TRUE(c().devCode());
    const QString dev = QString::fromStdString(*c().devCode());
    EXPECT_EQ(code.devCodeText(), "Local server: your code is " + dev + ".");
    EXPECT_TRUE(shows("Local server: your code is " + dev + "."));
    EXPECT_EQ(code.codeField()->text(), dev);
    // A window that isn't active may leave the application with no focus widget at all, so that is
    // accepted too. Focus on some other widget is not.
    EXPECT_TRUE(code.codeField()->hasFocus() || !QApplication::focusWidget());

    // A short code: the button is off, Return in the field sends it anyway,
    // and the service's answer comes back as the friendly text.
    type(*code.codeField(), "12");
    ASSERT_FALSE(findByText<QAbstractButton>(v, "Sign In")->isEnabled());
    const int verifies = requestCount("POST", "/v1/auth/verify");
    pressReturn(*code.codeField());
    ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
    // The short code really reached the service, so the text below is its refusal translated and
    // not a check made on the screen.
    EXPECT_EQ(requestCount("POST", "/v1/auth/verify"), verifies + 1);
    EXPECT_TRUE(shows(OnboardingController::wrongCodeText));
    EXPECT_EQ(c().step(), OnboardingStep::code);
}

TEST_F(ViewsTest, ErrorLineShowsTheFriendlyTexts) {
    struct Case {
        int status;
        const char* code;
        const char* message;
        const char* shown;
    };
    // The first two errors have the service's message replaced by the controller's own text; the
    // third has no such text, so its message is shown unchanged.
    const Case cases[] = {
        {429, "rate_limited", "Slow down.", OnboardingController::rateLimitedText},
        {401, "unauthorized", "Bad code.", OnboardingController::wrongCodeText},
        {400, "invalid_email", "That email address doesn't look right.",
         "That email address doesn't look right."},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.code);
        // A new view for each case, so an error left by the case before can't satisfy the check.
        OnboardingView& v = buildView(OnboardingStep::code);
        hctest::ScriptedFault fault;
        fault.path = "/v1/auth/start";
        fault.status = e.status;
        fault.error = e.code;
        fault.message = e.message;
        // The fault has to be in place before the click, as it stands in for the service's answer
        // to that request.
        control().script(fault);
        type(*screen<CodeScreen>().emailField(), "someone@example.com");
        findByText<QAbstractButton>(v, "Send Code")->click();
        ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
        EXPECT_TRUE(shows(e.shown));
        // The error is held by the controller in its final wording, the same text that the line
        // shows.
        EXPECT_EQ(c().error(), std::string(e.shown));
    }
}

TEST_F(ViewsTest, TheServerDisclosureOpensOnAFieldTheControllerReads) {
    OnboardingView& v = buildView(OnboardingStep::code);
    CodeScreen& code = screen<CodeScreen>();
    EXPECT_FALSE(code.serverField()->isVisibleTo(&v));
    EXPECT_EQ(code.serverField()->placeholderText(), "http://127.0.0.1:8787/");
    code.serverDisclosure()->click();
    ASSERT_TRUE(code.serverField()->isVisibleTo(&v));
    // The field opens already filled with the address in use, here the development service's, and
    // not just with the placeholder.
    EXPECT_EQ(code.serverField()->text().toStdString(), serverURL());
    type(*code.serverField(), "not a server");
    EXPECT_EQ(c().serverURL(), "not a server");
    // A usable address turns Send Code on, so the server text is the only thing that can fail.
    type(*code.emailField(), "someone@example.com");
    const int before = requestCount("POST", "/v1/auth/start");
    findByText<QAbstractButton>(v, "Send Code")->click();
    ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
    EXPECT_TRUE(shows(OnboardingController::invalidServerText));
    // The count hasn't moved: the server text is rejected before any request goes out.
    EXPECT_EQ(requestCount("POST", "/v1/auth/start"), before);
    // Closed again, the field hides and keeps what was typed.
    code.serverDisclosure()->click();
    EXPECT_FALSE(code.serverField()->isVisibleTo(&v));
    // Closing only hides the field; the controller keeps the unusable text, so the next attempt
    // would use it as well.
    EXPECT_EQ(c().serverURL(), "not a server");
}

}  // namespace
}  // namespace viewstest
