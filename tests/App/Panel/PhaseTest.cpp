// The header, the setup card and the footer in every account phase.

#include "PanelFixture.h"

using namespace paneltest;

// One model and one panel go through all the phases, so each case also checks that the card drops
// the texts of the phase before it.
TEST_F(PanelTest, EachPhaseBeforeReadyShowsItsSetupCard) {
    struct Case {
        AppModel::Phase phase;
        const char* status;
        const char* title;
        const char* lede;
        const char* button;
    };
    // Launching and signed out share this text; only their status lines differ.
    const char* signIn =
        "Sign in and your computer gets an encrypted drive next to File System. Files open when "
        "you need them and take no space until then.";
    const std::vector<Case> cases = {
        {AppModel::Phase::launching, "Starting…", "A terabyte, right in Files", signIn, "Sign In"},
        {AppModel::Phase::signedOut, "Not signed in", "A terabyte, right in Files", signIn,
         "Sign In"},
        {AppModel::Phase::needsKeys, "One step left", "Save your recovery key",
         "One last step: save the key that unlocks your files if you ever lose this computer.",
         "Finish Setting Up"},
        {AppModel::Phase::locked, "This computer needs your recovery key", "Unlock your files",
         "Your files are encrypted. Enter your recovery key once on this computer to open them.",
         "Enter Recovery Key"},
    };
    // Built directly instead of through snapshot(), which would already put the model into the
    // ready phase.
    AppModel& m = build(true);
    PanelView& p = panel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        m.setPhase(c.phase);
        render(p);
        EXPECT_EQ(p.statusLabel()->text().toStdString(), c.status);
        EXPECT_TRUE(p.setupCard()->isVisible());
        EXPECT_EQ(p.setupCard()->title()->text().toStdString(), c.title);
        EXPECT_EQ(p.setupCard()->lede()->text().toStdString(), c.lede);
        EXPECT_EQ(p.setupCard()->button()->text().toStdString(), c.button);
        // No last error was set on this model, so the card's error line has to stay hidden.
        EXPECT_FALSE(p.setupCard()->error()->isVisible());
        // Nothing of the ready panel, no search, no pause, and the file
        // manager button disabled.
        for (QWidget* section :
             {static_cast<QWidget*>(p.room()), static_cast<QWidget*>(p.search()),
              static_cast<QWidget*>(p.stateSection()), static_cast<QWidget*>(p.nudgeBand())}) {
            // The object name tells which of the four sections was wrongly visible, as the trace
            // names only the phase.
            EXPECT_FALSE(section->isVisible()) << section->objectName().toStdString();
        }
        EXPECT_FALSE(p.searchButton()->isVisible());
        EXPECT_FALSE(p.footer()->pauseControl()->isVisible());
        EXPECT_FALSE(p.footer()->openButton()->isEnabled());
        EXPECT_EQ(menuTexts(*p.settingsMenu()),
                  (std::vector<std::string>{"Settings…", "-", "Quit Halcyra"}));
    }

    // The button opens onboarding at the step that fits; Ctrl+F does nothing.
    p.setupCard()->button()->click();
    // The model is still in the locked phase, the last case. The log was never cleared, so the
    // single entry also shows that no phase change asked the application for anything by itself.
    EXPECT_EQ(log.calls, std::vector<std::string>{"onboarding:"});
    p.activateWindow();
    QTest::keyClick(&p, Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(p.searching());
}

// The error is set once, before the panel exists, and has to survive each phase change that
// follows.
TEST_F(PanelTest, TheLastErrorShowsAboveTheButtonInEveryPhase) {
    AppModel& m = build(true);
    m.setLastError(AppModel::signedOutText);
    PanelView& p = panel();
    for (auto phase : {AppModel::Phase::signedOut, AppModel::Phase::locked,
                       AppModel::Phase::needsKeys, AppModel::Phase::launching}) {
        SCOPED_TRACE(int(phase));
        m.setPhase(phase);
        render(p);
        // The text, the symbol and the position are worth checking only if the line is on show, so
        // this one stops the test.
        ASSERT_TRUE(p.setupCard()->error()->isVisible());
        EXPECT_EQ(p.setupCard()->error()->text().toStdString(), AppModel::signedOutText);
        EXPECT_EQ(p.setupCard()->error()->symbol(), "exclamationmark.triangle.fill");
        // Above the button.
        EXPECT_LT(p.setupCard()->error()->geometry().bottom(),
                  p.setupCard()->button()->geometry().top());
    }
}

// The counterpart of the setup phases: what they hide or disable is on offer here, and the menu
// grows from three entries to ten, separators included.
TEST_F(PanelTest, ReadyHeaderOffersSearchAndTheFullMenu) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    EXPECT_TRUE(p.searchButton()->isVisible());
    EXPECT_EQ(p.searchButton()->toolTip(), "Search Halcyra (Ctrl+F)");
    EXPECT_EQ(p.settingsButton()->toolTip(), "Settings and more");
    EXPECT_EQ(p.statusLabel()->text().toStdString(), m.statusLine());
    EXPECT_FALSE(p.setupCard()->isVisible());
    EXPECT_TRUE(p.footer()->openButton()->isEnabled());
    EXPECT_TRUE(p.footer()->pauseControl()->isVisible());
    EXPECT_EQ(p.footer()->encrypted()->toolTip(),
              "Files and names are encrypted on this computer before upload. Only you hold the "
              "key.");

    QMenu& menu = *p.settingsMenu();
    EXPECT_EQ(menuTexts(menu),
              (std::vector<std::string>{"Settings…", "Free Up Space…", "Recently Deleted…",
                                        "Shared Links…", "-", "Upload Files…", "Request Files…",
                                        "Share or Keep a File…", "-", "Quit Halcyra"}));
    // Only the shortcuts attached to the actions are compared here; no keys are pressed.
    EXPECT_EQ(menuAction(menu, "Settings…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(menuAction(menu, "Quit Halcyra")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    struct Case {
        const char* item;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"Settings…", {"settings:"}},
        {"Free Up Space…", {"freeUp"}},
        {"Recently Deleted…", {"settings:deleted"}},
        {"Shared Links…", {"settings:sharing"}},
        {"Upload Files…", {"choose"}},
        // The snapshot model has no sync engine: nothing happens.
        {"Request Files…", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Each case starts from an empty log, so an entry that should do nothing can be told from
        // one that left an earlier call behind.
        log.calls.clear();
        menuAction(*p.settingsMenu(), c.item)->trigger();
        EXPECT_EQ(log.calls, c.calls);
    }
    // Kept out of the table because it leaves its mark in the panel, which opens its own search,
    // and not in the action log.
    menuAction(*p.settingsMenu(), "Share or Keep a File…")->trigger();
    EXPECT_TRUE(p.searching());
    EXPECT_TRUE(p.search()->isVisible());
}

TEST_F(PanelTest, OpenInFilesAsksTheModelAndClosesThePanel) {
    AppModel& m = snapshot();
    std::vector<QString> steps;
    QObject scope;  // ends the connection before the locals it captures go
    // Connected before the click so that the signal can't be missed. The close is checked right
    // after the click, while the onboarding step is waited for.
    QObject::connect(&events, &AppEvents::hcShowOnboarding, &scope,
                     [&](QString s) { steps.push_back(s); });
    PanelView& p = panel();
    EXPECT_EQ(p.footer()->openButton()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    p.footer()->openButton()->click();
    EXPECT_EQ(log.calls, std::vector<std::string>{"close"});
    // The drive is not mounted, so the model opens the turn-on step.
    EXPECT_TRUE(waitFor([&] { return !steps.empty(); }));
    EXPECT_EQ(steps, std::vector<QString>{QStringLiteral("turnOnDrive")});
    (void)m;
}

// Uses ready() where the menu test uses a snapshot model: the same entry does nothing there, as
// that model has no sync engine.
TEST_F(PanelTest, RequestFilesMakesALinkWithTheSyncEngine) {
    AppModel& m = ready();
    PanelView& p = panel();
    bool finished = false;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&m, &AppModel::requestLinkFinished, &scope, [&] { finished = true; });
    menuAction(*p.settingsMenu(), "Request Files…")->trigger();
    ASSERT_TRUE(waitFor([&] { return finished; }, std::chrono::seconds(30)));
    // Stops here if there is no toast, since the next check dereferences the optional.
    ASSERT_TRUE(m.toast().has_value());
    EXPECT_EQ(*m.toast(),
              "Request link copied. Files people send land in \u201cRequested Files\u201d.");
    EXPECT_EQ(m.requests().size(), 1u);
    // Making a link neither closes the panel nor opens another window.
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(PanelTest, CtrlCommaOpensSettingsAndALongStatusLineIsShortened) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    p.activateWindow();
    // Qt delivers shortcuts to the active window, so the key press has to wait for the activation
    // to arrive.
    ASSERT_TRUE(waitFor([&] { return p.isActiveWindow(); }));
    QTest::keyClick(&p, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(log.calls, std::vector<std::string>{"settings:"});

    // Many uploads make a status line longer than the header has room for:
    // one line, cut at its end.
    std::vector<TransferRecord> many = uploads(123'456);
    many[0].total = 123'456'789'012'345;
    m.setTransfers(many);
    render(p);
    // text() keeps the whole status line, while shownText() is what fits the label. The checks
    // below need both: the whole one equals the model's line, and the drawn one keeps its
    // beginning and ends in an ellipsis (0x2026).
    const QString full = p.statusLabel()->text();
    EXPECT_EQ(full.toStdString(), m.statusLine());
    const QString drawn = p.statusLabel()->shownText();
    EXPECT_LE(QFontMetricsF(p.statusLabel()->font()).horizontalAdvance(drawn),
              p.statusLabel()->width());
    EXPECT_TRUE(drawn.startsWith("Uploading 123456 files")) << drawn.toStdString();
    EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
}

// Goes through the same change twice, first without motion and then with it. fadeProgress() is 1
// when no fade is running and 0 at the moment one starts.
TEST_F(PanelTest, AChangedStatusLineCrossFades) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    Label& status = *p.statusLabel();
    // Reduced motion: the new text at once.
    m.setTransfers(uploads(1));
    EXPECT_EQ(status.text().toStdString(), m.statusLine());
    EXPECT_EQ(status.fadeProgress(), 1);

    // Turns motion on for the rest of the test. The clock is moved by hand below, so the fade is
    // checked without real waiting.
    hctest::app::ScopedMotion motion(false);
    m.setTransfers({});
    EXPECT_EQ(status.text(), "Up to date");
    EXPECT_EQ(status.fadeProgress(), 0);
    hctest::app::advanceClock(100);
    // After 100 ms the fade is past its half but not done, and after 200 ms it has ended. A linear
    // fade over 200 ms would stand at exactly 0.5 here and fail.
    EXPECT_GT(status.fadeProgress(), 0.5);
    EXPECT_LT(status.fadeProgress(), 1);
    hctest::app::advanceClock(100);
    EXPECT_EQ(status.fadeProgress(), 1);
    // The same text again starts nothing.
    m.setFileCount(7);
    // A restarted fade would have put the progress back to 0, as the clock hasn't moved since.
    EXPECT_EQ(status.fadeProgress(), 1);
}
