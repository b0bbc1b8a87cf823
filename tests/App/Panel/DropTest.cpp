// Files dropped on the panel go to the drive's root on the development
// service; anything but local files is left out.

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "Brand/Colors.h"
#include "PanelFixture.h"

using namespace paneltest;

namespace {

// The caller owns the data. Drag and drop events hold only a bare pointer to it, so it must
// outlive the sendEvent call it is used in.
std::unique_ptr<QMimeData> mime(const QList<QUrl>& urls) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

QUrl local(const fs::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

// Sends the drag-enter synchronously, so the widget's answer can be read as soon as sendEvent
// returns. Qt starts drop events out as ignored, so true means that the target accepted the drag
// itself.
bool enter(QWidget& target, const QMimeData& data) {
    QDragEnterEvent event(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &event);
    return event.isAccepted();
}

}  // namespace

TEST_F(PanelTest, UrlsKeepOnlyLocalFilesInOrder) {
    struct Case {
        const char* what;
        QList<QUrl> urls;
        std::vector<fs::path> files;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"the second is no file",
         {QUrl("file:///tmp/a b.txt"), QUrl("https://example.com/x"), QUrl("file:///tmp/c.txt")},
         {"/tmp/a b.txt", "/tmp/c.txt"}},
        {"only remote", {QUrl("sftp://host/file")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PanelView::urls(mime(c.urls).get()), c.files);
    }
    // Text that looks like a file URL is no URL list: setText fills only the plain text, so there
    // is nothing to drop. Null data gives the same empty list.
    auto text = std::make_unique<QMimeData>();
    text->setText("file:///tmp/a.txt");
    EXPECT_TRUE(PanelView::urls(text.get()).empty());
    EXPECT_TRUE(PanelView::urls(nullptr).empty());
}

// The refused drags come first, so the overlay and the hover flag are still untouched when the
// local file arrives.
TEST_F(PanelTest, AFileDragTurnsTheOverlayOnAndOtherDragsDoNot) {
    AppModel& m = snapshot();
    PanelView& p = panel();
    auto text = std::make_unique<QMimeData>();
    text->setText("just words");
    EXPECT_FALSE(enter(p, *text));
    EXPECT_FALSE(p.dropHover());
    EXPECT_FALSE(enter(p, *mime({QUrl("https://example.com/a.txt")})));
    EXPECT_FALSE(p.dropOverlay()->isVisible());

    writeFile(home / "a.txt", "a");
    auto files = mime({local(home / "a.txt")});
    EXPECT_TRUE(enter(p, *files));
    EXPECT_TRUE(p.dropHover());
    EXPECT_TRUE(p.dropOverlay()->isVisible());
    EXPECT_TRUE(m.dropTargeted());
    EXPECT_EQ(p.dropOverlay()->accessibleName(), "Drop to add to Halcyra");
    // The overlay is inset by 8 pixels on each side. Its left edge is at x = 8, and the sample
    // below at x = 9 lies just inside it.
    EXPECT_EQ(hctest::app::geometryIn(p, *p.dropOverlay()), p.rect().adjusted(8, 8, -8, -8));
    // Drawn in the accent colour along its edge, the panel showing through.
    const QImage image = render(p);
    EXPECT_TRUE(hctest::app::colorNear(hctest::app::pixel(image, QPointF(9, 200)),
                                       Brand::accentFill.light, 40));
    // The overlay covers nearly the whole panel; with this attribute mouse events go through it to
    // the widgets underneath.
    EXPECT_TRUE(p.dropOverlay()->testAttribute(Qt::WA_TransparentForMouseEvents));

    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&p, &leave);
    EXPECT_FALSE(p.dropOverlay()->isVisible());
    EXPECT_FALSE(m.dropTargeted());
}

TEST_F(PanelTest, DroppedFilesAreUploadedToTheDrivesRoot) {
    AppModel& m = ready();
    PanelView& p = panel();
    writeFile(home / "Notes.txt", "notes");
    writeFile(home / "Trip" / "photo.jpg", "photo");
    bool finished = false;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&m, &AppModel::uploadFinished, &scope, [&] { finished = true; });

    auto data = mime(
        {local(home / "Notes.txt"), QUrl("https://example.com/skip.txt"), local(home / "Trip")});
    // The enter comes before the drop, as in a real drag, so that the hover is on and the later
    // check shows the drop itself clearing it.
    ASSERT_TRUE(enter(p, *data));
    QDropEvent drop(QPointF(60, 60), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(p.dropHover());
    ASSERT_TRUE(waitFor([&] { return finished; }, std::chrono::seconds(60)));

    // The exact list also proves that the https URL in the middle was skipped without stopping the
    // item after it.
    EXPECT_EQ(namesOnDrive(""), (std::vector<std::string>{"Notes.txt", "Trip"}));
    EXPECT_EQ(contentOnDrive("Notes.txt"), "notes");
    EXPECT_EQ(contentOnDrive("Trip/photo.jpg"), "photo");
}

TEST_F(PanelTest, ADropBeforeSignInOpensOnboardingAndSendsNothing) {
    AppModel& m = build();
    m.start();
    // The drop has to meet a model that has settled on signedOut, not one still launching.
    ASSERT_TRUE(waitFor([&] { return m.phase() == AppModel::Phase::signedOut; }));
    std::vector<QString> steps;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&events, &AppEvents::hcShowOnboarding, &scope,
                     [&](QString s) { steps.push_back(s); });
    PanelView& p = panel();
    writeFile(home / "a.txt", "a");
    // Forgets the requests made while starting, so the count at the end covers only what follows.
    control().clearRequests();
    auto data = mime({local(home / "a.txt")});
    ASSERT_TRUE(enter(p, *data));
    QDropEvent drop(QPointF(60, 60), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &drop);
    EXPECT_TRUE(waitFor([&] { return !steps.empty(); }));
    // One signal with an empty string: onboarding opens without a named step.
    EXPECT_EQ(steps, std::vector<QString>{QString()});
    EXPECT_EQ(requestCount("POST", "/v1/uploads"), 0);
}
