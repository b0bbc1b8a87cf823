// The recovery key and unlock screens, driven through a real controller
// against the development service.

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>

#include "Brand/KeyFormat.h"
#include "ViewsFixture.h"

namespace viewstest {
namespace {

// One run through the recovery key step, where each stage starts from what the last one left: the
// key being made, shown, copied, printed, ticked by hand, then saved. Moving a block changes what
// the later ones prove.
TEST_F(ViewsTest, RecoveryKeyScreenMakesTheKeyWhenItOpensAndShowsItOnTwoLines) {
    AppModel& m = startedModel(signIn(/*keys=*/false));
    ASSERT_EQ(m.phase(), AppModel::Phase::needsKeys);
    // The service holds back its answer to the GET for 300 ms, so the state in which the key is
    // being made lasts long enough to look at. It has to be scripted before buildView, because
    // opening the screen is what starts the work.
    hctest::ScriptedFault slow;
    slow.path = "/v1/keys";
    slow.method = "GET";
    slow.delayMs = 300;
    control().script(slow);
    OnboardingView& v = buildView();
    ASSERT_EQ(v.shownStep(), OnboardingStep::recoveryKey);
    RecoveryKeyScreen& s = screen<RecoveryKeyScreen>();

    // Opened before the key exists: making, the three buttons off, the box
    // already tickable, Continue off.
    EXPECT_TRUE(c().busy());
    // isVisibleTo asks whether the row would show if the view were shown, so the answer doesn't
    // depend on a window being on screen.
    EXPECT_TRUE(s.makingRow()->isVisibleTo(&v));
    EXPECT_TRUE(shows("Making your key…"));
    EXPECT_FALSE(s.keyLabel()->isVisibleTo(&v));
    for (QuietButton* b : {s.saveButton(), s.printButton(), s.copyButton()}) {
        EXPECT_FALSE(b->isEnabled());
    }
    EXPECT_TRUE(s.savedBox()->isEnabled());
    EXPECT_FALSE(findByText<QAbstractButton>(v, "Continue")->isEnabled());
    for (const char* text :
         {"Step 2 of 3", "Save your recovery key.",
          "Files are encrypted on this computer before they upload. If you lose this computer or "
          "sign in somewhere new, this key is the only way back to your files. We can't reset it.",
          "Save PDF", "Print", "Copy",
          "Tip: store it in a password manager or print it. Copied keys clear from the clipboard "
          "after two minutes.",
          "I saved my key somewhere safe", "Continue"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(shows(text));
    }

    // The key and the end of the busy state are awaited separately, as the checks below need both.
    // Stopping here on failure also keeps an empty optional from being dereferenced.
    ASSERT_TRUE(waitFor([&] { return m.pendingRecoveryKey().has_value(); }));
    ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
    const QString key = QString::fromStdString(*m.pendingRecoveryKey());
    EXPECT_FALSE(s.makingRow()->isVisibleTo(&v));
    ASSERT_TRUE(s.keyLabel()->isVisibleTo(&v));
    // Two lines of four groups, selectable by hand.
    const QStringList lines = KeyFormat::twoLines(key).split('\n');
    ASSERT_EQ(lines.size(), 2);
    // The label holds rich text, so a break tag joins the two lines, and contains() leaves room
    // for other markup around them.
    EXPECT_TRUE(s.keyLabel()->text().contains(lines[0] + "<br>" + lines[1]));
    EXPECT_TRUE(s.keyLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    render(v);
    // More than two font heights can only come from a label laid out on at least two lines, which
    // is why the view is rendered first.
    EXPECT_GT(s.keyLabel()->height(), 2 * QFontMetrics(s.keyLabel()->font()).height());
    for (QuietButton* b : {s.saveButton(), s.printButton(), s.copyButton()}) {
        EXPECT_TRUE(b->isEnabled());
    }

    // Copy flips to Copied, with a check mark, and back.
    s.copyButton()->click();
    // The clipboard gets the key as the model holds it, without the line break that the label
    // adds.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), key);
    EXPECT_EQ(s.copyButton()->text(), "Copied");
    EXPECT_EQ(s.copyButton()->symbol(), "checkmark");
    ASSERT_TRUE(waitFor([&] { return s.copyButton()->text() == "Copy"; }));
    EXPECT_EQ(s.copyButton()->symbol(), "doc.on.doc");

    // Printing leaves the box alone; Continue follows the box both ways.
    s.printButton()->click();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_FALSE(s.savedBox()->isChecked());
    // With the box unticked Continue is off, so Return must not leave the step.
    pressReturn(v);
    EXPECT_EQ(c().step(), OnboardingStep::recoveryKey);
    s.savedBox()->click();
    EXPECT_TRUE(c().savedKey());
    EXPECT_TRUE(findByText<QAbstractButton>(v, "Continue")->isEnabled());
    s.savedBox()->click();
    EXPECT_FALSE(c().savedKey());
    EXPECT_FALSE(findByText<QAbstractButton>(v, "Continue")->isEnabled());

    // Saving the PDF ticks the box by itself; Return then continues.
    hctest::TempDir folder;
    savePaths.push_back(QString::fromStdString((folder / "key.pdf").string()));
    s.saveButton()->click();
    // The second click above left the box unticked, so only the save can have ticked it.
    EXPECT_TRUE(s.savedBox()->isChecked());
    pressReturn(v);
    // Going on drops the pending key from the model; from here on the screen has no key left to
    // show.
    EXPECT_FALSE(m.pendingRecoveryKey());
    EXPECT_EQ(c().step(), OnboardingStep::turnOnDrive);
}

TEST_F(ViewsTest, UnlockNeedsThirtyTwoLettersOrDigits) {
    buildView(OnboardingStep::unlock);
    UnlockScreen& s = screen<UnlockScreen>();
    for (const char* text :
         {"Step 2 of 3", "Unlock your files on this computer.",
          "Your files are encrypted with a key only you have. Enter your recovery key once and "
          "this computer can open them.",
          "Recovery key", "Letters are not case sensitive. O and 0 are treated the same.",
          "Sign Out", "Unlock"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(shows(text));
    }
    EXPECT_EQ(s.keyField()->placeholderText(), "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX");

    // Seven groups of four and one of three: 28 + 3 = 31 characters that count, one short of the
    // limit. The seven hyphens add nothing.
    const QString k31 = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-678";
    struct Case {
        QString typed;
        bool enabled;
    };
    // 32 is a minimum and not an exact length: k31 with "9A" has 33 and still passes. Hyphens and
    // spaces can pad the text to any length without turning the button on.
    const Case cases[] = {
        {"", false},
        {k31, false},
        {"--" + k31 + "--   - -", false},
        {k31 + "9", true},
        {k31.toLower().replace('-', ' ') + " 9", true},
        {k31 + "9A", true},
        {k31 + "é", true},               // a letter in the Unicode sense
        {k31 + "!", false},              // a mark does not count
        {QString(31, 'A') + "٣", true},  // an Arabic-Indic digit counts
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.typed.toStdString());
        type(*s.keyField(), e.typed);
        // The controller receives the text exactly as typed, with its case, spaces and hyphens;
        // only the count skips the separators.
        EXPECT_EQ(QString::fromStdString(c().recoveryInput()), e.typed);
        EXPECT_EQ(s.unlockButton()->isEnabled(), e.enabled);
        EXPECT_EQ(UnlockScreen::keyCharacters(e.typed) >= 32, e.enabled);
    }
}

TEST_F(ViewsTest, AWrongKeyShowsTheKeyErrorAndKeepsTheText) {
    std::string recoveryKey;
    // An account that already has keys starts out locked, and signIn hands back its real recovery
    // key so that a near miss can be built from it below.
    AppModel& m = startedModel(signIn(/*keys=*/true, &recoveryKey));
    ASSERT_EQ(m.phase(), AppModel::Phase::locked);
    OnboardingView& v = buildView();
    ASSERT_EQ(v.shownStep(), OnboardingStep::unlock);
    UnlockScreen& s = screen<UnlockScreen>();

    // Too short: the button is off, but Return in the field still tries.
    type(*s.keyField(), "ABCD");
    pressReturn(*s.keyField());
    ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
    EXPECT_TRUE(shows("That recovery key doesn't look right. Check it and try again."));

    // A wrong key of the right length, unlocked with Return outside the
    // field; the spinner shows while it runs.
    std::string wrong = recoveryKey;
    // The first character is swapped for one that surely differs: 'A' becomes 'B' and everything
    // else becomes 'A'. Always writing 'A' would leave a key that starts with 'A' correct. Length
    // and grouping stay the same, so the button is on.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    type(*s.keyField(), QString::fromStdString(wrong));
    pressReturn(v);
    // Read straight after the key press with no wait, so the unlock has to mark itself busy before
    // the event handler returns.
    EXPECT_TRUE(c().busy());
    EXPECT_TRUE(s.unlockButton()->busy());
    EXPECT_FALSE(s.unlockButton()->isEnabled());
    EXPECT_TRUE(s.signOutButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !c().busy(); }));
    EXPECT_FALSE(s.unlockButton()->busy());
    EXPECT_TRUE(shows("That recovery key doesn't look right. Check it and try again."));
    // The rejected text stays in the field, so a single mistyped character can be corrected
    // without entering all 32 again.
    EXPECT_EQ(s.keyField()->text().toStdString(), wrong);
    EXPECT_EQ(c().step(), OnboardingStep::unlock);
    EXPECT_EQ(m.phase(), AppModel::Phase::locked);
}

TEST_F(ViewsTest, SignOutFromTheUnlockScreenGoesBackToWelcome) {
    AppModel& m = startedModel(signIn(/*keys=*/true));
    ASSERT_EQ(m.phase(), AppModel::Phase::locked);
    OnboardingView& v = buildView();
    findByText<QAbstractButton>(v, "Sign Out")->click();
    // Signing out doesn't finish within the click, so the step is awaited before the phase and the
    // stored session are read.
    ASSERT_TRUE(waitFor([&] { return v.shownStep() == OnboardingStep::welcome; }));
    EXPECT_EQ(m.phase(), AppModel::Phase::signedOut);
    // No stored session is left to load, so the sign-out goes beyond the model's own state.
    EXPECT_FALSE(SessionStore::load());
}

}  // namespace
}  // namespace viewstest
