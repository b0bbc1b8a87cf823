// The Shared Links pane against the development service: links and requests
// listed, copied, and turned off for real, and turn-offs that fail.

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>

#include "Model/Clipboard.h"
#include "PanesFixture.h"
#include "Settings/Panes/SharedLinksPane.h"

using namespace panestest;

namespace {

class SharedLinks : public PanesTest {
  protected:
    void SetUp() override {
        PanesTest::SetUp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override {
        QLocale::setDefault(QLocale::c());
        PanesTest::TearDown();
    }

    SharedLinksPane* pane(SettingsView& view) { return view.findChild<SharedLinksPane*>(); }
    static int rows(SettingsGroup* group) {
        int n = 0;
        for (auto* row : group->box()->findChildren<PaneKit::ListRow*>())
            n += row->isVisibleTo(group);
        return n;
    }
    static int separators(SettingsGroup* group) {
        int n = 0;
        for (auto* row : group->box()->findChildren<PaneKit::ListRow*>()) n += !row->first();
        return n;
    }
    // The row of `group` that shows `name`.
    static QWidget* rowOf(SettingsGroup* group, const QString& name) {
        for (auto* row : group->box()->findChildren<PaneKit::ListRow*>()) {
            for (auto* line : row->findChildren<Label*>()) {
                if (line->text() == name) return row;
            }
        }
        return nullptr;
    }
};

TEST_F(SharedLinks, EmptyListsSayWhereLinksComeFrom) {
    ready();
    auto view = window(SettingsPane::sharing);
    const QStringList shown = texts(*view);
    EXPECT_TRUE(shown.contains(SharedLinksPane::noLinksText));
    EXPECT_TRUE(shown.contains(SharedLinksPane::noRequestsText));
    // The second text is inside the "File requests" section.
    EXPECT_NE(hctest::app::findByText(*pane(*view)->requestsGroup(),
                                      QString::fromUtf8(SharedLinksPane::noRequestsText)),
              nullptr);
    EXPECT_EQ(pane(*view)->requestsGroup()->headingLabel()->text(), "File requests");
}

TEST_F(SharedLinks, LinksAreListedCopiedAndTurnedOffForReal) {
    ready();
    const LocalNode a = uploadFile("a.txt", "alpha");
    const LocalNode b = uploadFile("b.txt", "beta");
    const LocalNode c = uploadFile("c.txt", "gamma");
    const DriveShareLink linkA = engine().createShareLink(a.id);
    engine().createShareLink(b.id);
    engine().createShareLink(c.id);
    const LocalNode work = folder("Work");
    const FileRequest request = engine().createRequestLink(work.id);
    loadSettingsData();
    ASSERT_TRUE(
        waitFor([&] { return model->shares().size() == 3 && model->requests().size() == 1; }));

    auto view = window(SettingsPane::sharing);
    SharedLinksPane* p = pane(*view);
    EXPECT_EQ(rows(p->sharesGroup()), 3);
    EXPECT_EQ(separators(p->sharesGroup()), 2);
    EXPECT_EQ(rows(p->requestsGroup()), 1);
    EXPECT_EQ(separators(p->requestsGroup()), 0);
    const QStringList shown = texts(*view);
    EXPECT_TRUE(shown.contains("Work"));
    EXPECT_TRUE(shown.contains("0 received"));
    EXPECT_TRUE(shown.contains(SharedLinksPane::createdText(linkA.createdAt)));

    // Copy: the whole clipboard is replaced; the share link as a secret.
    QClipboard* board = QGuiApplication::clipboard();
    board->setText(QStringLiteral("before"));
    QWidget* rowA = rowOf(p->sharesGroup(), QStringLiteral("a.txt"));
    ASSERT_NE(rowA, nullptr);
    button(*rowA, QStringLiteral("Copy Link"))->click();
    EXPECT_EQ(board->text().toStdString(), linkA.link);
    EXPECT_EQ(board->mimeData()->data(Clipboard::secretHintType), QByteArray("secret"));
    EXPECT_EQ(view->message(), QStringLiteral("Link copied."));
    QWidget* requestRow = rowOf(p->requestsGroup(), QStringLiteral("Work"));
    ASSERT_NE(requestRow, nullptr);
    button(*requestRow, QStringLiteral("Copy Link"))->click();
    EXPECT_EQ(board->text().toStdString(), request.url);
    EXPECT_EQ(view->message(), QStringLiteral("Request link copied."));

    // Turn off: the rows leave and the service refuses the links afterwards.
    ASSERT_EQ(linkStatus(linkA.link), 200);
    ASSERT_EQ(linkStatus(request.url), 200);
    view->setMessage(std::nullopt);
    button(*rowA, QStringLiteral("Turn Off"))->click();
    ASSERT_TRUE(waitFor([&] { return rows(pane(*view)->sharesGroup()) == 2; }));
    EXPECT_EQ(rowOf(pane(*view)->sharesGroup(), QStringLiteral("a.txt")), nullptr);
    EXPECT_NE(linkStatus(linkA.link), 200);
    // The lists were rebuilt: find the request's row again.
    requestRow = rowOf(pane(*view)->requestsGroup(), QStringLiteral("Work"));
    ASSERT_NE(requestRow, nullptr);
    button(*requestRow, QStringLiteral("Turn Off"))->click();
    ASSERT_TRUE(waitFor([&] { return model->requests().empty(); }));
    EXPECT_TRUE(texts(*view).contains(SharedLinksPane::noRequestsText));
    EXPECT_NE(linkStatus(request.url), 200);
    EXPECT_FALSE(view->message());
}

TEST_F(SharedLinks, AFailedTurnOffSaysWhyAndKeepsTheRow) {
    ready();
    const LocalNode a = uploadFile("a.txt", "alpha");
    const DriveShareLink link = engine().createShareLink(a.id);
    const FileRequest request = engine().createRequestLink(folder("Inbox").id);
    loadSettingsData();
    ASSERT_TRUE(
        waitFor([&] { return model->shares().size() == 1 && model->requests().size() == 1; }));
    struct Case {
        const char* name;
        std::string path;
        bool share;
        std::string link;
    };
    const Case cases[] = {
        {"share link", "/v1/shares/.*", true, link.link},
        {"request link", "/v1/requests/.*", false, request.url},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = window(SettingsPane::sharing);
        hctest::ScriptedFault refuse;
        refuse.method = "DELETE";
        refuse.path = c.path;
        refuse.status = 500;
        refuse.message = "The service is having a moment.";
        control().script(refuse);
        SettingsGroup* group = c.share ? pane(*view)->sharesGroup() : pane(*view)->requestsGroup();
        QWidget* row = group->box()->findChild<PaneKit::ListRow*>();
        ASSERT_NE(row, nullptr);
        button(*row, QStringLiteral("Turn Off"))->click();
        ASSERT_TRUE(waitFor([&] { return view->message().has_value(); }));
        EXPECT_TRUE(view->message()->contains("The service is having a moment."))
            << view->message()->toStdString();
        if (!c.share) loadSettingsData();
        settle(std::chrono::milliseconds(100));
        EXPECT_EQ(rows(c.share ? pane(*view)->sharesGroup() : pane(*view)->requestsGroup()), 1);
        EXPECT_EQ(linkStatus(c.link), 200);
    }
}

TEST_F(SharedLinks, ARequestIsNamedByItsFolderElseItsTitle) {
    ready();
    const LocalNode live = folder("Photos");
    const LocalNode gone = folder("Old");
    engine().trash(gone.id);
    struct Case {
        const char* name;
        std::string folderId;
        std::optional<std::string> title;
        QString shown;
    };
    const Case cases[] = {
        {"folder in the mirror", live.id, "Ignored", "Photos"},
        {"folder in Recently Deleted", gone.id, std::nullopt, "Old"},
        {"unknown folder with a title", "nowhere", "For Ann", "For Ann"},
        {"unknown folder without a title", "nowhere", std::nullopt, "Folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileRequest request;
        request.folderId = c.folderId;
        request.title = c.title;
        EXPECT_EQ(SharedLinksPane::requestName(*model->mirror(), request), c.shown);
    }
}

TEST_F(SharedLinks, CreationDatesAreAbbreviatedLocalDates) {
    // The tests run with TZ=UTC.
    EXPECT_EQ(SharedLinksPane::createdText(0), "Created Jan 1, 1970");
    EXPECT_EQ(SharedLinksPane::createdText(1'767'225'600'000), "Created Jan 1, 2026");
    EXPECT_EQ(SharedLinksPane::createdText(1'781'654'399'000), "Created Jun 16, 2026");
}

}  // namespace
