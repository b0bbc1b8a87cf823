// The Recently Deleted pane against the development service: the retention
// text, restoring under a numbered name, emptying for good, and an emptying
// that fails part-way.

#include <QMessageBox>

#include "Brand/Buttons.h"
#include "PanesFixture.h"
#include "Settings/Panes/PaneActions.h"
#include "Settings/Panes/RecentlyDeletedPane.h"

using namespace panestest;

namespace {

// The expected texts fit 30 minus the whole days elapsed, with the division cutting toward zero.
// 29 days less 1 ms is 28 whole days, so 2 days are left; at 29 days one is left and the wording
// turns to "tomorrow", which also covers overdue items. A deletion time one hour ahead still
// counts as 0 days and gives 30, while a full day ahead gives 31.
TEST(DaysLeft, CountsDownThirtyDaysThenSaysTomorrow) {
    constexpr int64_t now = 1'767'225'600'000;
    constexpr int64_t day = 86'400'000;
    struct Case {
        const char* name;
        std::optional<int64_t> elapsed;  // none: no deletion time
        const char* text;
    };
    const Case cases[] = {
        {"no deletion time", std::nullopt, ""},
        {"just now", 1, "Deleted for good in 30 days"},
        {"a day less 1 ms", day - 1, "Deleted for good in 30 days"},
        {"one day", day, "Deleted for good in 29 days"},
        {"29 days less 1 ms", 29 * day - 1, "Deleted for good in 2 days"},
        {"29 days", 29 * day, "Deleted for good tomorrow"},
        {"30 days", 30 * day, "Deleted for good tomorrow"},
        {"40 days", 40 * day, "Deleted for good tomorrow"},
        {"a day in the future", -day, "Deleted for good in 31 days"},
        {"an hour in the future", -3'600'000, "Deleted for good in 30 days"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalNode node;
        // A negative `elapsed` puts the deletion after `now`. With none, `deletedAt` stays unset
        // and the text must be empty.
        if (c.elapsed) node.deletedAt = now - *c.elapsed;
        EXPECT_EQ(PaneActions::daysLeft(node, now), QString::fromUtf8(c.text));
    }
}

class RecentlyDeleted : public PanesTest {
  protected:
    // Searches the view again at each call, so a wait that calls it inside its condition doesn't
    // hold on to an earlier pointer. Null when the view has no such pane.
    RecentlyDeletedPane* pane(SettingsView& view) { return view.findChild<RecentlyDeletedPane*>(); }
    static int rows(RecentlyDeletedPane* p) {
        // Counts every row widget under the list's box, at any depth and whether visible or not,
        // so a row counts until its widget is really gone. Tests that expect a row to go therefore
        // wait on this number.
        return static_cast<int>(p->list()->box()->findChildren<PaneKit::ListRow*>().size());
    }
    // The first row with a label whose whole text equals `name`, or null. Tests also use the null
    // to show that an item has left the list.
    QWidget* rowOf(RecentlyDeletedPane* p, const QString& name) {
        for (auto* row : p->list()->box()->findChildren<PaneKit::ListRow*>()) {
            for (auto* line : row->findChildren<Label*>()) {
                if (line->text() == name) return row;
            }
        }
        return nullptr;
    }
    std::vector<std::string> namesIn(const std::string& folderId) {
        std::vector<std::string> names;
        for (const LocalNode& n : model->mirror()->children(folderId)) names.push_back(n.name);
        // Sorted so that comparisons don't depend on the mirror's order; duplicate names would
        // stay visible as two entries.
        std::sort(names.begin(), names.end());
        return names;
    }
    // "Empty…", then the confirmation's "Delete for Good".
    void empty(SettingsView& view) {
        RecentlyDeletedPane* p = pane(view);
        p->emptyButton()->click();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(view.confirmEmpty());
        QMessageBox* box = p->confirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Delete everything in Recently Deleted?");
        EXPECT_EQ(box->informativeText(), "This can't be undone.");
        button(*box, QStringLiteral("Delete for Good"))->click();
        // Waits only for the confirmation to close. The purges may still be running, so callers
        // wait for the list or the message themselves.
        EXPECT_TRUE(waitFor([&] { return !view.confirmEmpty(); }));
    }
    void refreshUntil(const std::function<bool()>& done) {
        // Tests trash items through the engine directly; this asks the model to catch up before a
        // window is built from its list.
        model->refreshTree();
        EXPECT_TRUE(waitFor(done));
    }
};

TEST_F(RecentlyDeleted, AnEmptyListHasNoEmptyButton) {
    ready();
    auto view = window(SettingsPane::deleted);
    EXPECT_TRUE(texts(*view).contains(RecentlyDeletedPane::emptyText));
    // isVisibleTo asks whether the button would show if the view did, so the answer doesn't depend
    // on the window being on screen.
    EXPECT_FALSE(pane(*view)->emptyButton()->isVisibleTo(view.get()));
}

TEST_F(RecentlyDeleted, RestoresUnderANumberedNameWhenTheNameIsTaken) {
    ready();
    const LocalNode work = folder("Work");
    const LocalNode old = uploadFile("Report.pdf", "old", work.id);
    // The old file goes to the trash before the new one is uploaded, which frees the name in
    // "Work" and then takes it again. Restoring the old file must now meet a taken name.
    engine().trash(old.id);
    uploadFile("Report.pdf", "new", work.id);
    const LocalNode pics = folder("Pictures");
    engine().trash(pics.id);
    refreshUntil([&] { return model->trash().size() == 2; });

    auto view = window(SettingsPane::deleted);
    RecentlyDeletedPane* p = pane(*view);
    EXPECT_EQ(rows(p), 2);
    EXPECT_TRUE(p->emptyButton()->isVisibleTo(view.get()));
    // A file shows its size, a folder none.
    QWidget* report = rowOf(p, QStringLiteral("Report.pdf"));
    ASSERT_NE(report, nullptr);
    EXPECT_NE(hctest::app::findByText(*report, QStringLiteral("3 bytes")), nullptr);
    QWidget* folderRow = rowOf(p, QStringLiteral("Pictures"));
    ASSERT_NE(folderRow, nullptr);
    EXPECT_TRUE(showsASize(*report));
    EXPECT_FALSE(showsASize(*folderRow));

    // Looked up inside the report's row, because the folder's row is in the list as well.
    button(*report, QStringLiteral("Restore"))->click();
    ASSERT_TRUE(waitFor([&] { return view->message().has_value(); }));
    // The message names the item as it was listed, though it comes back as "Report 2.pdf".
    EXPECT_EQ(*view->message(), QStringLiteral("Restored \u201cReport.pdf\u201d."));
    EXPECT_TRUE(waitFor([&] { return rows(pane(*view)) == 1; }));
    // "Report 2.pdf" sorts first because a space comes before a dot.
    EXPECT_EQ(namesIn(work.id), (std::vector<std::string>{"Report 2.pdf", "Report.pdf"}));
}

TEST_F(RecentlyDeleted, AFailedRestoreSaysWhyAndKeepsTheRow) {
    ready();
    const LocalNode a = uploadFile("a.txt", "a");
    engine().trash(a.id);
    refreshUntil([&] { return model->trash().size() == 1; });
    auto view = window(SettingsPane::deleted);
    hctest::ScriptedFault refuse;
    refuse.method = "POST";
    // The pattern matches a restore of whichever node, so the test needn't insert the file's id.
    refuse.path = "/v1/nodes/.*/restore";
    refuse.status = 503;
    refuse.message = "Down for a moment.";
    control().script(refuse);
    button(*view, QStringLiteral("Restore"))->click();
    ASSERT_TRUE(waitFor([&] { return view->message().has_value(); }));
    EXPECT_TRUE(view->message()->contains("Down for a moment.")) << view->message()->toStdString();
    // Leaves time for a late removal of the row; checked at once, the count could be 1 merely
    // because nothing had happened yet.
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(rows(pane(*view)), 1);
}

TEST_F(RecentlyDeleted, EmptyDeletesEverythingForGood) {
    ready();
    for (const char* name : {"a.txt", "b.txt"}) engine().trash(uploadFile(name, name).id);
    engine().trash(folder("Old").id);
    refreshUntil([&] { return model->trash().size() == 3; });
    auto view = window(SettingsPane::deleted);
    empty(*view);
    ASSERT_TRUE(waitFor([&] { return model->trash().empty(); }));
    EXPECT_TRUE(texts(*view).contains(RecentlyDeletedPane::emptyText));
    // An emptying that succeeds leaves no message; the empty list is the only sign.
    EXPECT_FALSE(view->message());
    // Asks the service too, since the model's list alone wouldn't prove the purge.
    EXPECT_TRUE(engine().api()->trash().empty());
}

// The service refuses the second of three purges: the first stays purged,
// and the list read again from the service shows the other two.
TEST_F(RecentlyDeleted, AnEmptyingThatFailsPartWaySaysWhyAndRereads) {
    ready();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        engine().trash(uploadFile(name, name).id);
    }
    refreshUntil([&] { return model->trash().size() == 3; });
    // A copy taken before emptying, to fix the order. The test relies on purges following this
    // order: item 0 goes, item 1 is refused, and item 2 must remain because the emptying stops
    // there.
    const std::vector<LocalNode> before = model->trash();
    hctest::ScriptedFault refuse;
    refuse.method = "DELETE";
    // The exact id limits the refusal to one purge, so the first gets through.
    refuse.path = "/v1/nodes/" + before[1].id;
    refuse.status = 500;
    refuse.message = "Purge refused.";
    control().script(refuse);

    auto view = window(SettingsPane::deleted);
    empty(*view);
    ASSERT_TRUE(waitFor([&] { return view->message().has_value(); }));
    EXPECT_TRUE(view->message()->contains("Purge refused.")) << view->message()->toStdString();
    // The message can arrive before the list has been read again, so the new size has its own
    // wait.
    ASSERT_TRUE(waitFor([&] { return model->trash().size() == 2; }));
    EXPECT_EQ(rowOf(pane(*view), QString::fromStdString(before[0].name)), nullptr);
    EXPECT_NE(rowOf(pane(*view), QString::fromStdString(before[1].name)), nullptr);
    EXPECT_NE(rowOf(pane(*view), QString::fromStdString(before[2].name)), nullptr);
    EXPECT_EQ(engine().api()->trash().size(), 2u);
}

}  // namespace
