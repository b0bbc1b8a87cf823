// The panel's search over a real mirror: the hint, results, the line for no
// match, Return, Escape and Ctrl+F.

#include <QKeyEvent>

#include "Panel/StreamingSearchRow.h"
#include "PanelFixture.h"

using namespace paneltest;

namespace {

// Records what the panel asks the file manager to show.
class RecordingFileManager : public FileManager {
  public:
    void openFolder(const std::filesystem::path& folder) override {
        shown.push_back("folder " + folder.string());
    }
    void showItem(const std::filesystem::path& item) override {
        shown.push_back("item " + item.string());
    }
    std::vector<std::string> shown;
};

// A drive that says it is mounted at /mnt/halcyra.
class MountedStreaming : public RecordingStreaming {
  public:
    std::optional<std::filesystem::path> mountedRoot() const override {
        return std::filesystem::path("/mnt/halcyra");
    }
};

LocalNode node(const std::string& id, const std::string& name, int64_t mtime) {
    LocalNode n;
    n.id = id;
    n.parentId = "root";
    n.name = name;
    n.nameTag = "tag-" + id;
    n.size = 10;
    n.mtime = mtime;
    n.ctime = mtime;
    return n;
}

class PanelSearchTest : public PanelTest {
  protected:
    // A ready snapshot model whose mirror holds the root and `names`, each
    // newer than the one before; the drive is mounted.
    AppModel& withFiles(const std::vector<std::string>& names) {
        streaming = std::make_shared<MountedStreaming>();
        AppModel& m = snapshot();
        LocalNode root;
        root.id = "root";
        root.isFolder = true;
        m.mirror()->upsert(root);
        int64_t t = 1'700'000'000'000;
        for (size_t i = 0; i < names.size(); ++i) {
            m.mirror()->upsert(node("n" + std::to_string(i), names[i], t + int64_t(i) * 1000));
        }
        m.setDomainEnabled(true);
        return m;
    }
    void type(PanelView& p, const QString& text) { p.search()->field()->setText(text); }
    void press(QWidget& target, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, key, mods);
        QCoreApplication::sendEvent(&target, &event);
    }
    std::vector<std::string> rowNames(PanelView& p) {
        std::vector<std::string> names;
        for (QWidget* row : p.search()->rows()) {
            names.push_back(static_cast<StreamingSearchRow*>(row)->node().name);
        }
        return names;
    }
};

}  // namespace

TEST_F(PanelSearchTest, TypingSearchesAndTheSectionShowsWhatItFound) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("report " + std::to_string(i) + ".pdf");
    names.push_back("holiday.mov");
    AppModel& m = withFiles(names);
    PanelView& p = panel();
    p.activateWindow();
    ASSERT_TRUE(waitFor([&] { return p.isActiveWindow(); }));
    p.beginSearch();
    ASSERT_TRUE(p.search()->isVisible());
    EXPECT_FALSE(p.room()->isVisible());
    EXPECT_FALSE(p.stateSection()->isVisible());
    EXPECT_GE(p.search()->height(), 180);
    EXPECT_EQ(p.searchButton()->symbol(), "xmark");
    EXPECT_EQ(p.searchButton()->toolTip(), "Close search");
    EXPECT_EQ(p.search()->field()->placeholderText(), "Search Halcyra");
    EXPECT_TRUE(shown(p, "Type a name. Return opens the first match in Files."));
    // The field has the focus shortly after.
    EXPECT_TRUE(waitFor([&] { return p.search()->field()->hasFocus(); }));

    struct Case {
        QString query;
        std::vector<std::string> rows;
        const char* note;  // shown instead of rows
    };
    const std::vector<Case> cases = {
        {"holiday", {"holiday.mov"}, nullptr},
        // At most eight, the most recently modified first.
        {"report",
         {"report 9.pdf", "report 8.pdf", "report 7.pdf", "report 6.pdf", "report 5.pdf",
          "report 4.pdf", "report 3.pdf", "report 2.pdf"},
         nullptr},
        {"  holiday ", {"holiday.mov"}, nullptr},
        {"zebra", {}, "Nothing called \u201czebra\u201d."},
        // Only spaces: the model clears the results, the line shows them.
        {"   ", {}, "Nothing called \u201c   \u201d."},
        {"", {}, "Type a name. Return opens the first match in Files."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        type(p, c.query);
        EXPECT_EQ(rowNames(p), c.rows);
        if (c.note) {
            EXPECT_TRUE(shown(p, QString::fromUtf8(c.note)));
        }
    }
    EXPECT_TRUE(m.searchResults().empty());
}

TEST_F(PanelSearchTest, ReturnRevealsTheFirstMatchAndClosesThePanel) {
    auto files = std::make_shared<RecordingFileManager>();
    streaming = std::make_shared<MountedStreaming>();
    view.reset();
    AppModelServices s = services();
    s.fileManager = files;
    model = std::make_unique<AppModel>(true, s);
    AppModel& m = *model;
    m.setPhase(AppModel::Phase::ready);
    m.setFirstSyncDone(true);
    m.setDomainEnabled(true);
    LocalNode root;
    root.id = "root";
    root.isFolder = true;
    m.mirror()->upsert(root);
    m.mirror()->upsert(node("a", "plan a.txt", 1'700'000'000'000));
    m.mirror()->upsert(node("b", "plan b.txt", 1'700'000'100'000));
    PanelView& p = panel();
    p.beginSearch();

    // Nothing typed, or nothing found: Return does nothing.
    for (const QString& query : {QString(), QStringLiteral("nothing like it")}) {
        SCOPED_TRACE(query.toStdString());
        type(p, query);
        press(*p.search()->field(), Qt::Key_Return);
        hctest::app::settle(std::chrono::milliseconds(50));
        EXPECT_TRUE(log.calls.empty());
        EXPECT_TRUE(files->shown.empty());
    }

    type(p, "plan");
    ASSERT_EQ(rowNames(p), (std::vector<std::string>{"plan b.txt", "plan a.txt"}));
    press(*p.search()->field(), Qt::Key_Return);
    EXPECT_EQ(log.calls, std::vector<std::string>{"close"});
    ASSERT_TRUE(waitFor([&] { return !files->shown.empty(); }));
    EXPECT_EQ(files->shown, std::vector<std::string>{"item /mnt/halcyra/plan b.txt"});
    // The search stays open on the same query.
    EXPECT_TRUE(p.searching());
    EXPECT_EQ(p.search()->query(), "plan");

    // A click on the second row reveals that one.
    log.calls.clear();
    files->shown.clear();
    static_cast<StreamingSearchRow*>(p.search()->rows().at(1))->mainButton()->click();
    EXPECT_EQ(log.calls, std::vector<std::string>{"close"});
    ASSERT_TRUE(waitFor([&] { return !files->shown.empty(); }));
    EXPECT_EQ(files->shown, std::vector<std::string>{"item /mnt/halcyra/plan a.txt"});
}

TEST_F(PanelSearchTest, EscapeAndCtrlFCloseTheSearchThenThePanel) {
    AppModel& m = withFiles({"alpha.txt"});
    PanelView& p = panel();
    p.activateWindow();
    ASSERT_TRUE(waitFor([&] { return p.isActiveWindow(); }));

    // Ctrl+F opens the search, typing searches, Ctrl+F closes it again and
    // clears query and results.
    QTest::keyClick(&p, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(p.searching());
    type(p, "alpha");
    EXPECT_EQ(m.searchResults().size(), 1u);
    QTest::keyClick(&p, Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(p.searching());
    EXPECT_TRUE(p.search()->query().isEmpty());
    EXPECT_TRUE(m.searchResults().empty());
    EXPECT_TRUE(p.room()->isVisible());

    // Escape in the field closes the search and leaves the panel open; the
    // next Escape closes the panel.
    p.beginSearch();
    type(p, "alpha");
    press(*p.search()->field(), Qt::Key_Escape);
    EXPECT_FALSE(p.searching());
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(m.searchResults().empty());
    press(p, Qt::Key_Escape);
    EXPECT_EQ(log.calls, std::vector<std::string>{"close"});

    // Opening it again shows the hint, not the last results.
    p.beginSearch();
    EXPECT_TRUE(shown(p, "Type a name. Return opens the first match in Files."));
    EXPECT_TRUE(p.search()->rows().empty());

    // The view outlives closings: a query left open is still there.
    type(p, "alp");
    p.hide();
    render(p);
    EXPECT_TRUE(p.searching());
    EXPECT_EQ(p.search()->query(), "alp");
    EXPECT_EQ(rowNames(p), std::vector<std::string>{"alpha.txt"});
}
