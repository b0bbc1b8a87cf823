// The drive's search row and item menu over a real model, its streaming
// support and the development service: the location line, the kept mark,
// the entries per kind and state, and each entry's action.

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QToolButton>

#include "Drive/StreamingModel.h"
#include "Panel/StreamingItemMenu.h"
#include "Panel/StreamingSearchRow.h"
#include "PanesFixture.h"

using namespace panestest;

namespace {

// Builds rows over the fixture's model and works their menus without opening them on screen. The
// close action handed to a row only adds to `closes`, so a test can tell entries that close the
// panel from those that leave it open. Toasts are gathered in `seenToasts`, but only once
// watchToasts has been called.
class SearchRow : public PanesTest {
  protected:
    // Entry titles as the menu shows them; "" for the divider.
    static QStringList titles(QMenu& menu) {
        QStringList out;
        // The divider is kept as an empty string so that comparing lists also checks its place.
        for (QAction* a : menu.actions()) out << (a->isSeparator() ? QString() : a->text());
        return out;
    }
    // Matches the whole title. A missing entry is recorded as a failure and gives null.
    static QAction* entry(QMenu& menu, const QString& title) {
        for (QAction* a : menu.actions()) {
            if (a->text() == title) return a;
        }
        ADD_FAILURE() << "no entry " << title.toStdString();
        return nullptr;
    }
    // A row for `node` (as the mirror holds it now) whose close action counts.
    std::unique_ptr<StreamingSearchRow> row(const LocalNode& node) {
        // Only the id of `node` is used; the row gets the mirror's current copy, so pins or links
        // added since the caller's copy count. The node must be in the mirror.
        auto made = std::make_unique<StreamingSearchRow>(*model, *model->mirror()->node(node.id),
                                                         [this] { ++closes; });
        hctest::app::render(*made, {.size = QSize(360, 40)});
        return made;
    }
    std::vector<std::string> toasts() { return seenToasts; }
    // Records toasts from this call on, so it has to come before the action under test.
    void watchToasts() {
        QObject::connect(&events, &AppEvents::hcToast,
                         [this](QString s) { seenToasts.push_back(s.toStdString()); });
    }

    int closes = 0;
    std::vector<std::string> seenToasts;
};

TEST_F(SearchRow, TheLocationLineNamesTheFoldersAboveTheItem) {
    ready();
    const LocalNode work = folder("Work");
    const LocalNode year = folder("2025", work.id);
    const LocalNode top = uploadFile("top.txt", "t");
    const LocalNode deep = uploadFile("deep.txt", "d", year.id);
    // `orphan` and `lost` are altered copies that never reach the mirror. locationLine takes the
    // node itself and looks up only its parents there, so a broken parent can be tried without
    // damaging the tree.
    LocalNode orphan = top;
    orphan.parentId.reset();
    LocalNode lost = top;
    lost.parentId = "not-in-the-mirror";
    struct Case {
        const char* name;
        LocalNode node;
        const char* line;
    };
    // The line names the folders above the item, not the item: deep.txt lies in "2025", which lies
    // in "Work", giving "Halcyra › Work › 2025". When the parent can't be found, the drive's name
    // stands alone.
    const Case cases[] = {
        {"file at the top", top, "Halcyra"},
        {"folder two levels down", year, "Halcyra \u203a Work"},
        {"file three levels down", deep, "Halcyra \u203a Work \u203a 2025"},
        {"no parent id", orphan, "Halcyra"},
        {"folder missing from the mirror", lost, "Halcyra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamingSearchRow::locationLine(*model->mirror(), c.node),
                  QString::fromUtf8(c.line));
    }
    // The row shows it, with a file's size and no size for a folder.
    auto fileRow = row(deep);
    EXPECT_EQ(fileRow->location(), QString::fromUtf8("Halcyra \u203a Work \u203a 2025"));
    EXPECT_NE(hctest::app::findByText(*fileRow, QStringLiteral("1 byte")), nullptr);
    auto folderRow = row(year);
    EXPECT_TRUE(showsASize(*fileRow));
    EXPECT_FALSE(showsASize(*folderRow));
    // An empty file must show "0 bytes", unlike a folder, which shows no size.
    const LocalNode empty = uploadFile("empty.txt", "");
    EXPECT_NE(hctest::app::findByText(*row(empty), QStringLiteral("0 bytes")), nullptr);
}

TEST_F(SearchRow, TheMenuOffersWhatFitsTheItem) {
    ready();
    const LocalNode work = folder("Work");
    const LocalNode inside = uploadFile("inside.txt", "i", work.id);
    const LocalNode kept = uploadFile("kept.txt", "k");
    const LocalNode shared = uploadFile("shared.txt", "s");
    const LocalNode plain = uploadFile("plain.txt", "p");
    engine().createShareLink(shared.id);
    // Pins the folder but not the file inside it, which separates the mark from the entry: the
    // mark also follows a kept parent, while the entry follows the item's own pin. So inside.txt
    // shows the mark and still offers "Keep on This Computer".
    model->mirror()->setPinned(work.id, true);
    model->mirror()->setPinned(kept.id, true);
    struct Case {
        const char* name;
        LocalNode node;
        bool mark;
        QStringList entries;
    };
    const Case cases[] = {
        {"file at the top",
         plain,
         false,
         {"Show in Files", "", "Keep on This Computer", "Copy Share Link"}},
        {"folder",
         work,
         true,
         {"Open in Files", "", "Don't Keep on This Computer", "Request Files\u2026"}},
        {"file in a kept folder",
         inside,
         true,
         {"Show in Files", "", "Keep on This Computer", "Copy Share Link"}},
        {"kept file",
         kept,
         true,
         {"Show in Files", "", "Don't Keep on This Computer", "Copy Share Link"}},
        {"file with a link",
         shared,
         false,
         {"Show in Files", "", "Keep on This Computer", "Copy Share Link", "Turn Off Share Link"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = row(c.node);
        EXPECT_EQ(r->keptMarkShown(), c.mark);
        QMenu* fromButton = r->menuButton()->menu();
        ASSERT_NE(fromButton, nullptr);
        // Qt sends this signal just before a menu opens; sending it by hand brings the entries up
        // to date without a popup.
        emit fromButton->aboutToShow();
        EXPECT_EQ(titles(*fromButton), c.entries);
        // The context menu holds the same entries.
        std::unique_ptr<QMenu> context(r->makeMenu(nullptr));
        EXPECT_EQ(titles(*context), c.entries);
        for (QAction* a : fromButton->actions()) EXPECT_TRUE(a->isEnabled());
    }
    auto r = row(plain);
    EXPECT_EQ(r->menuButton()->toolTip(), "Keep on this computer, share, request files");
}

TEST_F(SearchRow, EachEntryActsThroughTheModel) {
    ready();
    watchToasts();
    QClipboard* board = QGuiApplication::clipboard();
    const LocalNode work = folder("Work");
    const LocalNode file = uploadFile("report.txt", "report");
    // One row and one menu serve the whole test, so the signal is sent again before each entry is
    // picked, to let the titles follow the new state.
    auto r = row(file);
    QMenu* menu = r->menuButton()->menu();

    // Keep: pinned at once, the mark shows, the panel stays open.
    emit menu->aboutToShow();
    entry(*menu, "Keep on This Computer")->trigger();
    // Checked without waiting, because the pin must be set by the time the trigger returns; the
    // mark may follow later.
    EXPECT_TRUE(model->mirror()->isPinned(file.id));
    EXPECT_TRUE(waitFor([&] { return r->keptMarkShown(); }));
    emit menu->aboutToShow();
    entry(*menu, "Don't Keep on This Computer")->trigger();
    EXPECT_FALSE(model->mirror()->isPinned(file.id));
    EXPECT_TRUE(waitFor([&] { return !r->keptMarkShown(); }));

    // Copy Share Link: a link the service serves, on the clipboard.
    emit menu->aboutToShow();
    entry(*menu, "Copy Share Link")->trigger();
    ASSERT_TRUE(waitFor([&] { return model->mirror()->shareForNode(file.id).has_value(); }));
    // Copied before the link is turned off, so its address can still be tried once the mirror has
    // dropped it.
    const DriveShareLink link = *model->mirror()->shareForNode(file.id);
    // The clipboard has its own wait, as the mirror may know the link before the text is copied.
    EXPECT_TRUE(waitFor([&] { return board->text().toStdString() == link.link; }));
    EXPECT_EQ(linkStatus(link.link), 200);

    // Turn Off Share Link: the service refuses the link afterwards.
    emit menu->aboutToShow();
    entry(*menu, "Turn Off Share Link")->trigger();
    ASSERT_TRUE(waitFor([&] { return !model->mirror()->shareForNode(file.id); }));
    EXPECT_NE(linkStatus(link.link), 200);
    // Counts this one text, since other toasts may have been recorded by the earlier steps.
    EXPECT_TRUE(waitFor(
        [&] { return std::count(seenToasts.begin(), seenToasts.end(), "Link turned off.") == 1; }));

    // Request Files… on a folder: a request into it, its link copied.
    auto folderRow = row(work);
    QMenu* folderMenu = folderRow->menuButton()->menu();
    emit folderMenu->aboutToShow();
    bool made = false;
    // Connected before the trigger so the signal can't be missed, and disconnected afterwards
    // because the lambda refers to a local.
    auto k = QObject::connect(model.get(), &AppModel::requestLinkFinished, [&] { made = true; });
    entry(*folderMenu, "Request Files\u2026")->trigger();
    ASSERT_TRUE(waitFor([&] { return made; }));
    QObject::disconnect(k);
    // Read from the service, which shows that the request exists there and points at the folder.
    const auto requests = engine().api()->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].folderId, work.id);
    EXPECT_EQ(board->text().toStdString(), requests[0].url);
    // Keeping, sharing and requesting have all run by now, and none of them may close the panel.
    EXPECT_EQ(closes, 0);

    // Show in Files closes the panel; not mounted, it opens onboarding's
    // turn-on step.
    QStringList steps;
    QObject scope;  // ends the connection with the test's locals
    QObject::connect(&events, &AppEvents::hcShowOnboarding, &scope, [&](QString s) { steps << s; });
    emit menu->aboutToShow();
    entry(*menu, "Show in Files")->trigger();
    // The close action runs within the trigger, so this needs no wait; the onboarding step may
    // come later.
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(waitFor([&] { return steps == QStringList{"turnOnDrive"}; }));
    // So does a click on the row.
    r->mainButton()->click();
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(waitFor([&] { return steps.size() == 2; }));
}

TEST_F(SearchRow, ARefusedTurnOffIsReported) {
    ready();
    watchToasts();
    const LocalNode file = uploadFile("report.txt", "report");
    // Created before the row, so the menu offers "Turn Off Share Link" from the start.
    const DriveShareLink link = engine().createShareLink(file.id);
    hctest::ScriptedFault refuse;
    // Only DELETE is refused, so the later page request for the link still gets the service's real
    // answer.
    refuse.method = "DELETE";
    refuse.path = "/v1/shares/.*";
    refuse.status = 500;
    refuse.message = "Not now.";
    control().script(refuse);
    auto r = row(file);
    QMenu* menu = r->menuButton()->menu();
    emit menu->aboutToShow();
    entry(*menu, "Turn Off Share Link")->trigger();
    // Waits for the first toast of whatever text; the next check then rules out the success
    // wording.
    ASSERT_TRUE(waitFor([&] { return !seenToasts.empty(); }));
    EXPECT_NE(seenToasts.back(), "Link turned off.");
    // A refused turn-off must leave the link in the mirror as well as working on the service.
    EXPECT_TRUE(model->mirror()->shareForNode(file.id).has_value());
    EXPECT_EQ(linkStatus(link.link), 200);
}

TEST_F(SearchRow, WithoutAnEngineTheLinkEntriesDoNothing) {
    // Starts the model without storing a session first, unlike ready(), which signs in and creates
    // keys.
    start();
    watchToasts();
    LocalNode file;
    file.id = "f1";
    file.parentId = std::string(DriveMirror::rootId);
    file.name = "loose.txt";
    file.size = 3;
    // Built directly because this node isn't in the mirror, where the row() helper would look for
    // it.
    StreamingSearchRow r(*model, file, [this] { ++closes; });
    std::vector<StreamingItemMenu::Entry> entries = StreamingItemMenu::entries(*model, file, {});
    // Guards the index below: show, divider, keep and copy make four, so the copy entry is number
    // 3.
    ASSERT_EQ(entries.size(), 4u);
    entries[3].action();  // Copy Share Link
    // Gives a late toast or link time to appear, so that the absence checked next means something.
    settle(std::chrono::milliseconds(200));
    EXPECT_TRUE(seenToasts.empty());
    EXPECT_FALSE(model->mirror()->shareForNode(file.id));
}

}  // namespace
