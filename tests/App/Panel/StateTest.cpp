// The ready panel in every panel state: the header's status, the room, the
// state section, the upload queue, the nudge band and the banner's place.

#include <QPainter>
#include <QPointer>

#include "Brand/Colors.h"
#include "Brand/ProgressLine.h"
#include "Brand/RoomGrid.h"
#include "Panel/PanelFigures.h"
#include "Session/SettingsStore.h"
#include "Shell/PanelWindow.h"

#include "PanelFixture.h"

using namespace paneltest;
using Content = PanelStateSection::Content;
using State = AppModel::PanelState;

namespace {

// The number of cells in one state, wherever they are in the grid.
int count(const QVector<CellState>& cells, CellState state) {
    return int(std::count(cells.begin(), cells.end(), state));
}

// The texts of the labels with this object name below `root`, at any depth. Labels that aren't on
// show are left out, and the text is the whole one, even where the label draws it shortened.
std::vector<std::string> visibleTexts(QWidget& root, const QString& objectName) {
    std::vector<std::string> texts;
    for (auto* label : root.findChildren<Label*>(objectName)) {
        if (hctest::app::onShow(root, *label)) texts.push_back(label->text().toStdString());
    }
    return texts;
}

}  // namespace

// Each case changes a fresh ready model and then builds the panel over it, so this covers what a
// panel shows when it opens in a state. Changes under a panel that is already open are covered by
// the tests further down.
TEST_F(PanelTest, EveryPanelStateShowsItsSection) {
    struct Case {
        const char* what;
        std::function<void(AppModel&)> setUp;
        State state;
        Content content;
        const char* title;  // the queue's title, when the queue shows
    };
    const std::vector<Case> cases = {
        {"uploading", [](AppModel& m) { m.setTransfers(uploads(2)); }, State::uploading,
         Content::queue, "Uploading"},
        {"synced with recent uploads",
         [](AppModel& m) {
             m.setRecentDone({upload("r1", "a.pdf", 10, 10, TransferRecord::State::done)});
         },
         State::synced, Content::recent, nullptr},
        {"synced, nothing recent", [](AppModel&) {}, State::synced, Content::cloudLine, nullptr},
        {"paused with uploads",
         [](AppModel& m) {
             m.setSettings(paused());
             m.setTransfers(uploads(1));
         },
         State::paused, Content::queue, "Waiting to upload"},
        {"paused, nothing queued", [](AppModel& m) { m.setSettings(paused()); }, State::paused,
         Content::cloudLine, nullptr},
        {"offline with uploads",
         [](AppModel& m) {
             m.setOnline(false);
             m.setTransfers(uploads(3));
         },
         State::offline, Content::queue, "Uploads continue on their own"},
        {"offline, recent uploads",
         [](AppModel& m) {
             m.setOnline(false);
             m.setRecentDone({upload("r1", "a.pdf", 10, 10, TransferRecord::State::done)});
         },
         State::offline, Content::recent, nullptr},
        {"loading", [](AppModel& m) { m.setFirstSyncDone(false); }, State::loading,
         Content::skeleton, nullptr},
        {"empty",
         [](AppModel& m) {
             // snapshot() starts with 2,814 files and 1 TB used, so an empty drive needs both the
             // count and the used bytes set back to 0.
             m.setFileCount(0);
             m.setAccount(account(2'000'000'000'000, 0));
         },
         State::empty, Content::emptyCard, nullptr},
        {"full", [](AppModel& m) { m.setAccount(account(1000, 990)); }, State::full,
         Content::fullRow, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log belongs to the fixture and outlives the cases; without this the buttons below
        // would see the calls of earlier ones.
        log.calls.clear();
        // snapshot() drops the previous panel before it builds the new model. The panel was made
        // over the old model, so that order must stay.
        AppModel& m = snapshot();
        c.setUp(m);
        // Checks the model before the view: if the setup doesn't lead to the intended state, the
        // section's content says nothing about the panel.
        ASSERT_EQ(m.panelState(), c.state);
        PanelView& p = panel();
        EXPECT_EQ(p.statusLabel()->text().toStdString(), m.statusLine());
        EXPECT_TRUE(p.room()->isVisible());
        EXPECT_TRUE(p.stateSection()->isVisible());
        EXPECT_EQ(p.stateSection()->content(), c.content);
        // The title is looked up inside the state section only, so the same word elsewhere in the
        // panel can't satisfy it.
        if (c.title) {
            EXPECT_TRUE(shown(*p.stateSection(), c.title));
        }

        // Only contents with fixed texts or a button of their own are looked at here. The queue
        // and the recent uploads have tests of their own below.
        switch (c.content) {
            case Content::cloudLine:
                EXPECT_TRUE(shown(p, "All 2,814 files are in the cloud."));
                break;
            case Content::emptyCard:
                EXPECT_TRUE(shown(p, "Drop files on the menu bar icon"));
                EXPECT_TRUE(shown(p, "or drag them into Halcyra in Files."));
                shown<QAbstractButton>(p, "Choose Files…")->click();
                EXPECT_EQ(log.calls, std::vector<std::string>{"choose"});
                break;
            case Content::fullRow:
                EXPECT_TRUE(shown(p, "Uploads stop when the drive is full."));
                shown<QAbstractButton>(p, "Get More Room")->click();
                EXPECT_EQ(log.calls, std::vector<std::string>{"settings:account"});
                break;
            case Content::skeleton:
                EXPECT_TRUE(p.room()->placeholder()->isVisible());
                EXPECT_FALSE(p.room()->freeText()->isVisible());
                EXPECT_EQ(p.room()->legendUsed()->text(), "Counting");
                // While loading, the whole grid is placeholder: all of its 100 cells are in the
                // skeleton state and none counts as used or free.
                EXPECT_EQ(count(p.room()->grid()->states(), CellState::skeleton), 100);
                // The search starts at the state section, so the room's own placeholder isn't
                // among the six.
                EXPECT_EQ(p.stateSection()->findChildren<PlaceholderBlock*>().size(), 6);
                break;
            default:
                break;
        }
    }
}

// A square is a hundredth of the quota, and the used bytes are divided by it and rounded down,
// with at least 1 square for a single byte and at most 100 above the quota. Without an account the
// quota is 1 TB and the mirror's live bytes stand for the used ones: 25 GB in squares of 10 GB
// gives 2.
TEST_F(PanelTest, TheRoomCountsSquaresByThePartsRounding) {
    struct Case {
        const char* what;
        std::optional<Account> account;
        int64_t liveBytes;
        int64_t fileCount;
        std::function<void(AppModel&)> more;
        const char* free;
        const char* detail;
        const char* legendUsed;
        const char* legendSquare;
        int used;
        // The state of an extra square for uploads, pulsing while they run and waiting while they
        // are held up; nullopt where there is none.
        std::optional<CellState> trailing;
    };
    const auto none = [](AppModel&) {};
    // 2 TB makes squares of 20 GB. The figures in the table are cut, not rounded: one byte less
    // than a square reads 19.9 GB, and 2 TB less 60 GB, which is 1.94 TB, reads 1.9 TB.
    const int64_t tb2 = 2'000'000'000'000, square = tb2 / 100;
    const std::vector<Case> cases = {
        {"no account, nothing stored", std::nullopt, 0, 0, [](AppModel& m) { m.setFileCount(0); },
         "1 TB", "free, all of it", "Nothing stored yet", "Each square is 10 GB", 0, std::nullopt},
        {"no account, uploading: the first square pulses", std::nullopt, 0, 0,
         [](AppModel& m) { m.setTransfers(uploads(1)); }, "1 TB", "free, all of it",
         "Nothing stored yet", "Each square is 10 GB", 0, CellState::pulse},
        {"no account: the mirror's bytes", std::nullopt, 25'000'000'000, 3, none, "975 GB",
         "free of 1 TB", "25 GB used", "Each square is 10 GB", 2, std::nullopt},
        {"one byte lights a square", account(tb2, 1), 0, 1, none, "1.9 TB", "free of 2 TB",
         "1 byte used", "Each square is 20 GB", 1, std::nullopt},
        {"exactly one square", account(tb2, square), 0, 1, none, "1.9 TB", "free of 2 TB",
         "20 GB used", "Each square is 20 GB", 1, std::nullopt},
        {"one byte short of a square", account(tb2, square - 1), 0, 1, none, "1.9 TB",
         "free of 2 TB", "19.9 GB used", "Each square is 20 GB", 1, std::nullopt},
        {"1.99 squares round down", account(tb2, square * 199 / 100), 0, 1, none, "1.9 TB",
         "free of 2 TB", "39.8 GB used", "Each square is 20 GB", 1, std::nullopt},
        {"above the quota", account(tb2, tb2 + 5), 0, 1, none, "0 bytes", "free of 2 TB",
         "2 TB used", "Each square is 20 GB", 100, std::nullopt},
        {"a quota of 0 counts as 1 byte", account(0, 10), 0, 1, none, "0 bytes", "free of 1 byte",
         "10 bytes used", "Each square is 0 bytes", 100, std::nullopt},
        {"paused with nothing queued: no waiting square", account(tb2, square * 3), 0, 1,
         [](AppModel& m) { m.setSettings(paused()); }, "1.9 TB", "free of 2 TB", "60 GB used",
         "Each square is 20 GB", 3, std::nullopt},
        {"paused with a queued upload waits", account(tb2, square * 3), 0, 1,
         [](AppModel& m) {
             m.setSettings(paused());
             m.setTransfers({upload("q", "a.mov", 5, 0, TransferRecord::State::queued)});
         },
         "1.9 TB", "free of 2 TB", "60 GB used", "Each square is 20 GB", 3, CellState::waiting},
        {"offline with a queued upload waits", account(tb2, square * 3), 0, 1,
         [](AppModel& m) {
             m.setOnline(false);
             m.setTransfers(uploads(1));
         },
         "1.9 TB", "free of 2 TB", "60 GB used", "Each square is 20 GB", 3, CellState::waiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppModel& m = snapshot();
        // nullopt takes away the account that snapshot() has set, which is how the cases without
        // one come about.
        m.setAccount(c.account);
        m.setLiveBytes(c.liveBytes);
        m.setFileCount(c.fileCount);
        // Runs last, so that a case can override the values set just before it.
        c.more(m);
        PanelView& p = panel();
        PanelRoom& room = *p.room();
        EXPECT_EQ(room.freeText()->text().toStdString(), c.free);
        EXPECT_EQ(room.freeDetail()->text().toStdString(), c.detail);
        EXPECT_EQ(room.legendUsed()->text().toStdString(), c.legendUsed);
        EXPECT_EQ(room.legendSquare()->text().toStdString(), c.legendSquare);
        // The expected cells come from RoomGrid::cells too. This therefore checks the number of
        // used squares and the extra one that the room asks for, not how that function lays them
        // out.
        EXPECT_EQ(room.grid()->states(), RoomGrid::cells(100, c.used, c.trailing));
        EXPECT_EQ(room.grid()->states().size(), 100);
        // 100 squares in 20 columns make 5 rows.
        EXPECT_EQ(room.grid()->columns(), 20);
    }
}

// The kinds come in a fixed order, Video, Photos, Audio, Documents, Other, although the map holds
// them sorted by key. Kinds with zero or negative bytes and unknown keys are left out, and if
// nothing remains the text is the one for an empty drive.
TEST_F(PanelTest, TheGridsTooltipSumsTheKinds) {
    struct Case {
        std::map<std::string, int64_t> kinds;
        const char* summary;
    };
    const std::vector<Case> cases = {
        {{}, "Nothing stored yet"},
        {{{"video", 2'000'000'000}, {"document", 5'000'000}, {"photo", 0}},
         "Video 2 GB, Documents 5 MB"},
        {{{"other", 1}, {"audio", 3'000}, {"photo", 1'500'000}, {"video", 7}, {"document", 9}},
         "Video 7 bytes, Photos 1.5 MB, Audio 3 KB, Documents 9 bytes, Other 1 byte"},
        {{{"unknown", 5}, {"audio", -3}}, "Nothing stored yet"},
    };
    AppModel& m = snapshot();
    PanelView& p = panel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        m.setBytesByKind(c.kinds);
        EXPECT_EQ(p.room()->grid()->toolTip().toStdString(), c.summary);
    }
}

// One panel stays open throughout, so each change of the model has to reach the section by itself.
// A single file gets its own wording, and larger counts have their thousands grouped.
TEST_F(PanelTest, SettledStatesListRecentUploadsOrTheCloudLine) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    struct Case {
        int64_t files;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{{1, "Your file is in the cloud."},
                                           {1234, "All 1,234 files are in the cloud."},
                                           {2814, "All 2,814 files are in the cloud."}}) {
        SCOPED_TRACE(c.line);
        m.setFileCount(c.files);
        EXPECT_TRUE(shown(p, c.line));
    }
    // Paused with an empty drive and nothing else: the cloud line with 0.
    m.setFileCount(0);
    m.setSettings(paused());
    EXPECT_EQ(m.panelState(), State::paused);
    EXPECT_TRUE(shown(p, "All 0 files are in the cloud."));
    // Default settings carry no pause, so this resumes; the files set next make it an ordinary
    // synced drive again.
    m.setSettings({});
    m.setFileCount(5);

    // Five recent uploads: the first three, the long name shortened in its
    // middle and its size whole.
    const std::string longName =
        "Holiday in the mountains with the whole family, day three, final cut.mov";
    // All of these have 0 bytes done, so a size shown for them can only come from the total: the
    // first row has to read 1.5 GB.
    std::vector<TransferRecord> recent = {
        upload("1", longName, 1'500'000'000, 0, TransferRecord::State::done),
        upload("2", "b.pdf", 2'000, 0, TransferRecord::State::done),
        upload("3", "c.jpg", 3'000'000, 0, TransferRecord::State::done),
        upload("4", "d.txt", 4, 0, TransferRecord::State::done),
        upload("5", "e.txt", 5, 0, TransferRecord::State::done)};
    m.setRecentDone(recent);
    render(p);
    EXPECT_TRUE(shown(p, "Recently added"));
    // The labels keep the whole name as their text; the shortening concerns only what is drawn and
    // is checked through shownText() below.
    EXPECT_EQ(visibleTexts(p, "name"), (std::vector<std::string>{longName, "b.pdf", "c.jpg"}));
    EXPECT_EQ(p.stateSection()->findChildren<QWidget*>("recentRow").size(), 3);
    ASSERT_FALSE(p.stateSection()->findChildren<Label*>("name").isEmpty());
    // The first label belongs to the first record, the one with the long name. The check above
    // makes sure that front() has something to return.
    auto* first = p.stateSection()->findChildren<Label*>("name").front();
    const QString drawn = first->shownText();
    EXPECT_TRUE(drawn.contains(QChar(0x2026))) << drawn.toStdString();
    EXPECT_TRUE(drawn.startsWith("Holiday")) << drawn.toStdString();
    EXPECT_TRUE(drawn.endsWith("cut.mov")) << drawn.toStdString();
    EXPECT_TRUE(shown(p, "1.5 GB"));
}

// At most four uploads get a row and the others are only counted: 12 transfers give 4 rows and
// "and 8 more". With exactly four there is no such line.
TEST_F(PanelTest, TheQueueShowsFourRowsTheRestCountedAndItsFigures) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    struct Case {
        int transfers;
        int rows;
        const char* more;  // null: no "more" line
    };
    for (const Case& c : std::vector<Case>{
             {1, 1, nullptr}, {4, 4, nullptr}, {5, 4, "and 1 more"}, {12, 4, "and 8 more"}}) {
        SCOPED_TRACE(c.transfers);
        m.setTransfers(uploads(c.transfers));
        // findChildren finds hidden widgets as well, so rows of the previous case must have left
        // the section by the time setTransfers returns. Hiding them wouldn't be enough.
        EXPECT_EQ(p.stateSection()->findChildren<QWidget*>("uploadRow").size(), c.rows);
        // Looks for the beginning of the line in all labels, because a case without the line has
        // no exact text to search for.
        bool anyMore = false;
        for (auto* label : p.stateSection()->findChildren<Label*>()) {
            anyMore = anyMore || label->text().startsWith("and ");
        }
        EXPECT_EQ(anyMore, c.more != nullptr);
        if (c.more) {
            EXPECT_TRUE(shown(p, c.more));
        }
    }

    // Figures by state, bars by fraction.
    m.setTransfers({upload("a", "a.mov", 5'000'000, 0, TransferRecord::State::queued),
                    upload("b", "b.mov", 5'000'000, 1'000'000, TransferRecord::State::active),
                    upload("c", "c.mov", 2'000, 1'000, TransferRecord::State::waiting),
                    upload("d", "d.mov", 0, 0, TransferRecord::State::paused)});
    // The record's state picks the wording: a queued one shows "waiting" and its total, while the
    // others, State::waiting among them, show done and total.
    EXPECT_EQ(visibleTexts(p, "figures"),
              (std::vector<std::string>{"waiting, 5 MB", "1 MB of 5 MB", "1 KB of 2 KB",
                                        "0 bytes of 0 bytes"}));
    std::vector<double> fractions;
    for (auto* bar : p.stateSection()->findChildren<ProgressLine*>()) {
        fractions.push_back(bar->fraction());
        EXPECT_FALSE(bar->dim());
    }
    // Done divided by total: 1 MB of 5 MB is 0.2 and 1 KB of 2 KB is 0.5. The last record has a
    // total of 0 and must give an empty bar, not the result of a division by zero.
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.2, 0.5, 0}));

    // Paused: dimmed bars, no speed line.
    m.setSettings(paused());
    for (auto* bar : p.stateSection()->findChildren<ProgressLine*>()) EXPECT_TRUE(bar->dim());
    // Both the sentence and its button go, as there is no speed to choose while nothing is being
    // sent.
    EXPECT_FALSE(shown(p, "Gentle uploads keep your internet fast."));
    EXPECT_FALSE(shown<QAbstractButton>(p, "Go faster"));
}

// Checks the words beside the queue's title and then how the two labels share the line. The words
// follow the model's connection and settings: the same paused records are announced as waiting or
// as uploading, depending on those alone.
TEST_F(PanelTest, TheQueuesTitleLineFollowsTheState) {
    struct Case {
        const char* what;
        std::function<void(AppModel&)> setUp;
        const char* title;
        const char* detail;
    };
    // Each record has 2 MB left, 1 MB of its 3 MB being done. The paused cases show that the
    // detail counts what is left and not the totals: 2 MB for one file, 4 MB for two.
    const auto records = [](int n) {
        std::vector<TransferRecord> list;
        for (int i = 0; i < n; ++i) {
            list.push_back(upload("t" + std::to_string(i), "f.mov", 3'000'000, 1'000'000,
                                  TransferRecord::State::paused));
        }
        return list;
    };
    const std::vector<Case> cases = {
        {"offline",
         [&](AppModel& m) {
             m.setOnline(false);
             m.setTransfers(records(2));
         },
         "Uploads continue on their own", "recent files still open"},
        {"paused, one file",
         [&](AppModel& m) {
             m.setSettings(paused());
             m.setTransfers(records(1));
         },
         "Waiting to upload", "1 file, 2 MB"},
        {"paused, two files",
         [&](AppModel& m) {
             m.setSettings(paused());
             m.setTransfers(records(2));
         },
         "Waiting to upload", "2 files, 4 MB"},
        {"uploading gently: the time left and the speed",
         [&](AppModel& m) { m.setTransfers(records(2)); }, "Uploading",
         "under a minute at gentle speed"},
        {"uploading at full speed",
         [&](AppModel& m) {
             DriveSettings fast;
             fast.uploadSpeed = DriveSettings::UploadSpeed::fast;
             m.setSettings(fast);
             m.setTransfers(records(2));
         },
         "Uploading", "under a minute"},
        {"uploading at full speed, no estimate",
         [&](AppModel& m) {
             DriveSettings fast;
             fast.uploadSpeed = DriveSettings::UploadSpeed::fast;
             m.setSettings(fast);
             // All 5 of 5 bytes are done, so nothing is left to estimate a time from. At full
             // speed the detail is then empty; at gentle speed only the speed remains.
             m.setTransfers({upload("x", "x.mov", 5, 5, TransferRecord::State::active)});
         },
         "Uploading", ""},
        {"uploading gently, no estimate",
         [&](AppModel& m) {
             m.setTransfers({upload("x", "x.mov", 5, 5, TransferRecord::State::active)});
         },
         "Uploading", "at gentle speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppModel& m = snapshot();
        c.setUp(m);
        PanelView& p = panel();
        ASSERT_EQ(p.stateSection()->content(), Content::queue);
        EXPECT_TRUE(shown(*p.stateSection(), c.title));
        // Also holds for the empty detail: the label stays on show with an empty text, so the list
        // has one entry and isn't empty.
        EXPECT_EQ(visibleTexts(*p.stateSection(), "queueDetail"),
                  std::vector<std::string>{c.detail});
        // The title and the detail share one line with a gap between them;
        // the title stays whole and the detail is cut only when it must be.
        auto* title = shown<Label>(*p.stateSection(), c.title);
        auto* detail = p.stateSection()->findChild<Label*>(QStringLiteral("queueDetail"));
        ASSERT_TRUE(title && detail);
        // Both boxes are mapped to the section's coordinates, so they can be compared whichever
        // widgets the labels sit in.
        const QRect titleBox(title->mapTo(p.stateSection(), QPoint()), title->size());
        const QRect detailBox(detail->mapTo(p.stateSection(), QPoint()), detail->size());
        if (!detail->text().isEmpty()) {
            // right() is the last pixel inside the box, hence the + 1. A title ending at x = 75
            // leaves 76 as the first free pixel, and the detail may start at 84 at the earliest.
            EXPECT_GE(detailBox.left() - (titleBox.right() + 1), 8);
        }
        // What is left for the detail once 32 pixels, the gap of 8 and the title are taken off: a
        // section 384 wide with a title of 60 leaves 284. A detail that fits in there must not be
        // cut.
        const double room = p.stateSection()->width() - 32 - 8 - titleBox.width();
        if (QFontMetricsF(detail->font()).horizontalAdvance(detail->text()) <= room) {
            EXPECT_EQ(detail->shownText(), detail->text());
        }
        EXPECT_EQ(title->shownText(), title->text());
    }
}

// Goes to fast and back with the same button, whose text names the speed it would switch to and
// not the current one.
TEST_F(PanelTest, TheSpeedButtonSwitchesAndSavesTheSetting) {
    AppModel& m = snapshot();
    m.setTransfers(uploads(1));
    PanelView& p = panel();
    ASSERT_TRUE(shown(p, "Gentle uploads keep your internet fast."));
    shown<QAbstractButton>(p, "Go faster")->click();
    EXPECT_EQ(m.settings().uploadSpeed, DriveSettings::UploadSpeed::fast);
    // Reads the settings back from the store, so a change that reached only the model in memory
    // would fail here.
    EXPECT_EQ(SettingsStore::load().uploadSpeed, DriveSettings::UploadSpeed::fast);
    EXPECT_TRUE(shown(p, "Uploading as fast as your connection allows."));
    ASSERT_TRUE(shown<QAbstractButton>(p, "Be gentle"));
    shown<QAbstractButton>(p, "Be gentle")->click();
    EXPECT_EQ(SettingsStore::load().uploadSpeed, DriveSettings::UploadSpeed::gentle);
    EXPECT_TRUE(shown(p, "Gentle uploads keep your internet fast."));
    EXPECT_TRUE(shown<QAbstractButton>(p, "Go faster"));
}

// Runs one control through all its uses in turn. Each step starts from the settings the one before
// it left, so the order matters: the speed is changed first, and each pause is resumed before the
// next begins.
TEST_F(PanelTest, ThePauseControlPausesResumesAndSetsTheSpeed) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    PauseControl& control = *p.footer()->pauseControl();
    EXPECT_EQ(control.text(), "Pause");
    EXPECT_EQ(control.symbol(), "pause.fill");
    QMenu& menu = *control.menu();
    EXPECT_EQ(menuTexts(menu), (std::vector<std::string>{"Pause for 1 Hour", "Pause Until Tomorrow",
                                                         "-", "Upload Speed"}));
    // menuAction() also descends into submenus, which is how the two speeds are found although the
    // top level lists only "Upload Speed".
    QAction* gentle = menuAction(menu, "Gentle");
    QAction* fast = menuAction(menu, "As fast as possible");
    ASSERT_TRUE(gentle && fast);
    EXPECT_TRUE(gentle->isChecked());
    EXPECT_FALSE(fast->isChecked());
    fast->trigger();
    EXPECT_EQ(m.settings().uploadSpeed, DriveSettings::UploadSpeed::fast);
    EXPECT_EQ(SettingsStore::load().uploadSpeed, DriveSettings::UploadSpeed::fast);
    // Looked up again through the control instead of using `fast`, so the check holds for the menu
    // as it is after the change.
    EXPECT_TRUE(menuAction(*control.menu(), "As fast as possible")->isChecked());

    // Taken before the trigger, so the end of the pause is an hour after a slightly later moment;
    // the tolerance of 5 seconds below covers that delay.
    const int64_t before = Clock::nowMs();
    menuAction(*control.menu(), "Pause for 1 Hour")->trigger();
    // The button follows the pause with some delay, so the test waits for it before reading the
    // end time and the texts.
    ASSERT_TRUE(waitFor([&] { return control.showsResume(); }));
    EXPECT_NEAR(double(*m.settings().pausedUntil - before), 3'600'000.0, 5'000.0);
    EXPECT_EQ(control.text(), "Resume");
    EXPECT_EQ(control.symbol(), "play.fill");
    control.click();
    ASSERT_TRUE(waitFor([&] { return !control.showsResume(); }));
    EXPECT_FALSE(m.settings().isPaused());

    menuAction(*control.menu(), "Pause Until Tomorrow")->trigger();
    ASSERT_TRUE(waitFor([&] { return control.showsResume(); }));
    EXPECT_GT(*m.settings().pausedUntil, before + 3'600'000);
    control.click();
    ASSERT_TRUE(waitFor([&] { return !control.showsResume(); }));

    // An automatic pause shows Resume as well.
    DriveSettings automatic = m.settings();
    // The copied settings hold no pause by the user any more, since the last one has just been
    // resumed. The reason alone must turn the button to Resume.
    automatic.autoPauseReason = "on battery";
    m.setSettings(automatic);
    EXPECT_EQ(control.text(), "Resume");
}

// The sentence gives the bytes of all candidates together and the month of the one unused for
// longest. It says video only if video makes up more than 60 % of the bytes: 9 of 10 GB does, 6 of
// 10 GB doesn't. Without a known date it falls back to "in months".
TEST_F(PanelTest, TheNudgeBandSaysHowMuchCouldMove) {
    // Noon in the middle of the month, in local time, keeps the date well away from a month's
    // edge, as only the month shows in the text.
    const auto at = [](int year, int month) {
        QDateTime t(QDate(year, month, 15), QTime(12, 0));
        return FreeUpTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
    };
    const auto candidate = [](const std::string& name, int64_t bytes, FreeUpTime used) {
        FreeUpCandidate c;
        c.name = name;
        c.url = "/tmp/" + name;
        c.bytes = bytes;
        c.lastUsed = used;
        return c;
    };
    struct Case {
        const char* what;
        FreeUpSummary summary;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"mostly video, last opened in March",
         {{candidate("film.mov", 9'000'000'000, at(2025, 3)),
           candidate("notes.pdf", 1'000'000'000, at(2025, 7))}},
         "10 GB of video hasn't been opened since March."},
        {"video at exactly 60 % is files",
         {{candidate("film.mov", 6'000'000'000, at(2025, 11)),
           candidate("notes.pdf", 4'000'000'000, at(2025, 10))}},
         "10 GB of files hasn't been opened since October."},
        {"no candidates", {}, "0 bytes of files hasn't been opened in months."},
        {"no known date",
         {{candidate("a.zip", 700'000'000, distantPast)}},
         "700 MB of files hasn't been opened in months."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.calls.clear();
        AppModel& m = snapshot();
        // The second figure is the free space, which the headline repeats as 8 GB; the first is
        // the size of the disk.
        m.setDisk({500'000'000'000, 8'000'000'000});
        m.setNudge(c.summary);
        PanelView& p = panel();
        ASSERT_TRUE(p.nudgeBand()->isVisible());
        EXPECT_EQ(p.nudgeBand()->headline()->text(), "Your computer is down to 8 GB.");
        EXPECT_EQ(p.nudgeBand()->detail()->text().toStdString(), c.detail);
        p.nudgeBand()->moveButton()->click();
        EXPECT_EQ(log.calls, std::vector<std::string>{"freeUp"});
        // Moving files is left to the window this asks for, so the click doesn't withdraw the
        // band.
        EXPECT_TRUE(p.nudgeBand()->isVisible());
    }

    // Drawn on the band colour, under the state section.
    const QImage image = render(*view);
    // The panel of the last case is still open and is the one measured here. The sample lies 3
    // pixels in from the band's top left corner.
    const QRect band = hctest::app::geometryIn(*view, *view->nudgeBand());
    EXPECT_TRUE(hctest::app::colorNear(hctest::app::pixel(image, band.topLeft() + QPoint(3, 3)),
                                       Brand::band.light));
    EXPECT_GT(band.top(), hctest::app::geometryIn(*view, *view->stateSection()).top());

    // Hidden while paused, back on resume; "Not now" withdraws it.
    AppModel& m = *model;
    m.setSettings(paused());
    EXPECT_FALSE(view->nudgeBand()->isVisible());
    // The settings are still paused, yet going offline brings the band back, so it isn't the pause
    // setting alone that hides it.
    m.setOnline(false);
    EXPECT_TRUE(view->nudgeBand()->isVisible());
    m.setOnline(true);
    // Online again and no longer paused: both are undone before the band is checked, since being
    // online with the pause would hide it.
    m.setSettings({});
    EXPECT_TRUE(view->nudgeBand()->isVisible());
    view->nudgeBand()->notNowButton()->click();
    // The click clears the nudge in the model, and the band disappears because of that.
    EXPECT_FALSE(m.nudge().has_value());
    EXPECT_FALSE(view->nudgeBand()->isVisible());
}

// Three values matter: while it is unknown whether the drive is mounted there is no banner, so
// nothing is claimed too early. Only a definite false shows it.
TEST_F(PanelTest, TheBannerShowsOnlyWhenTheDriveIsKnownUnmounted) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    struct Case {
        std::optional<bool> enabled;
        bool shows;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, false}, {false, true}, {true, false}}) {
        // Traces the unknown value as -1, apart from 0 and 1 for false and true.
        SCOPED_TRACE(c.enabled ? int(*c.enabled) : -1);
        m.setDomainEnabled(c.enabled);
        EXPECT_EQ(p.bannerSlot()->isVisible(), c.shows);
        EXPECT_EQ(shown(p, "Halcyra isn't mounted") != nullptr, c.shows);
    }
    // Between the room and the state section; its button opens onboarding at
    // the turn-on step.
    m.setDomainEnabled(false);
    // Renders before measuring, so that the positions compared below include the banner that has
    // just appeared.
    render(p);
    const int top = hctest::app::geometryIn(p, *p.bannerSlot()).top();
    EXPECT_GE(top, hctest::app::geometryIn(p, *p.room()).bottom());
    EXPECT_LE(hctest::app::geometryIn(p, *p.bannerSlot()).bottom(),
              hctest::app::geometryIn(p, *p.stateSection()).top());
    shown<QAbstractButton>(p, "Turn On")->click();
    EXPECT_EQ(log.calls, std::vector<std::string>{"onboarding:turnOnDrive"});
    // Not while searching.
    p.beginSearch();
    EXPECT_FALSE(p.bannerSlot()->isVisible());
}

// The window is a local and this panel isn't kept in `view`, so the window goes at the end of the
// test, before TearDown. The height is waited for after each change, as the window follows its
// content with some delay.
TEST_F(PanelTest, ThePanelWindowFollowsTheContentsHeight) {
    AppModel& m = snapshot();
    PanelWindow window;
    auto* content = new PanelView(m, log.actions());
    window.setContent(content);
    window.show();
    ASSERT_TRUE(waitFor([&] { return window.height() == window.contentHeight(); }));
    const int settled = window.height();
    m.setTransfers(uploads(4));
    ASSERT_TRUE(waitFor([&] { return window.height() == window.contentHeight(); }));
    // Four upload rows need more height than the single cloud line they replace.
    EXPECT_GT(window.height(), settled);
    const int uploading = window.height();
    // An empty summary is still a nudge, so the band shows and adds to the height.
    m.setNudge(FreeUpSummary{});
    ASSERT_TRUE(waitFor([&] { return window.height() == window.contentHeight(); }));
    EXPECT_GT(window.height(), uploading);
    // The setup card replaces the whole ready panel. Whether that is taller or shorter isn't
    // checked, only that the window fits it and keeps its width.
    m.setPhase(AppModel::Phase::signedOut);
    ASSERT_TRUE(waitFor([&] { return window.height() == window.contentHeight(); }));
    EXPECT_EQ(window.geometry().width(), 384);
}

// Nine uploads leave five beyond the four rows.
TEST_F(PanelTest, TheMoreLineKeepsItsWholeTextBelowItsTopPadding) {
    AppModel& m = snapshot();
    m.setTransfers(uploads(9));
    PanelView& p = panel();
    auto* more = shown<Label>(p, "and 5 more");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->contentsMargins().top(), 2);
    // The padding comes on top of the line height. With a font 15 pixels high the label needs at
    // least 17; less would cut into the text.
    EXPECT_GE(more->height(), QFontMetrics(more->font()).height() + 2);
    EXPECT_EQ(more->shownText(), "and 5 more");
}

// A new list with the same uploads must update the rows and not replace them, or the bars would
// have nothing to ease from. A list that has lost an upload may build them anew.
TEST_F(PanelTest, ProgressMovesTheBarsInPlace) {
    AppModel& m = snapshot();
    std::vector<TransferRecord> list = uploads(2);
    m.setTransfers(list);
    PanelView& p = panel();
    // A QPointer turns null when its widget is deleted, so the test can tell a kept row from a
    // rebuilt one without touching freed memory.
    QPointer<QWidget> row = p.stateSection()->findChildren<QWidget*>("uploadRow").front();
    auto* bar = row->findChild<ProgressLine*>();
    ASSERT_TRUE(bar);
    EXPECT_DOUBLE_EQ(bar->fraction(), 0.25);

    // With motion on, the bar takes time to reach a new value; the clock is then advanced by hand.
    hctest::app::ScopedMotion motion(false);
    list[0].done = 750'000;
    m.setTransfers(list);
    // The same row, its figures and bar moved on; the bar eases there.
    ASSERT_TRUE(row);
    EXPECT_TRUE(p.isAncestorOf(row));
    EXPECT_EQ(visibleTexts(p, "figures"),
              (std::vector<std::string>{"750 KB of 1 MB", "250 KB of 1 MB"}));
    // fraction() is the new value, 750,000 of 1,000,000, and is there at once. shownFraction() is
    // what is drawn and still stands at the old 0.25 until the clock moves.
    EXPECT_DOUBLE_EQ(bar->fraction(), 0.75);
    EXPECT_DOUBLE_EQ(bar->shownFraction(), 0.25);
    hctest::app::advanceClock(1000);
    EXPECT_DOUBLE_EQ(bar->shownFraction(), 0.75);

    // A finished upload leaving the list builds the rows anew.
    m.setTransfers({list[1]});
    // The old row may be deleted already or only taken out of the panel and deleted later; both
    // count as gone.
    EXPECT_TRUE(!row || !p.isAncestorOf(row));
    EXPECT_EQ(visibleTexts(p, "figures"), std::vector<std::string>{"250 KB of 1 MB"});
}
