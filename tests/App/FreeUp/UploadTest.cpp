// Files and folders handed to the application reach the drive through the
// model: counts, toasts, left-out names and numbered names on conflicts.

#include "common/TestSupport.h"
#include "FreeUpFixture.h"

using namespace freeuptest;

namespace {

class ModelUpload : public FreeUpTest {
  protected:
    // Runs one upload() and answers the toasts it showed.
    std::vector<std::string> upload(const std::vector<fs::path>& urls) {
        std::vector<std::string> toasts;
        QObject::connect(&events, &AppEvents::hcToast, model.get(),
                         [&](QString t) { toasts.push_back(t.toStdString()); });
        bool finished = false;
        auto c = QObject::connect(model.get(), &AppModel::uploadFinished, [&] { finished = true; });
        model->upload(urls, std::string(DriveMirror::rootId));
        EXPECT_TRUE(waitFor([&] { return finished; }, std::chrono::seconds(60)));
        QObject::disconnect(c);
        QObject::disconnect(&events, &AppEvents::hcToast, model.get(), nullptr);
        return toasts;
    }
};

}  // namespace

TEST_F(ModelUpload, AFolderTreeGoesUpWithoutLinksAndNeverSyncedNames) {
    AppModel& m = ready();
    const fs::path trip = home / "Trip";
    writeFile(trip / "a.jpg", "photo a");
    writeFile(trip / ".notes", "hidden but sent");
    writeFile(trip / ".DS_Store", "never sent");
    writeFile(trip / "Day 2" / "b.jpg", "photo b");
    fs::create_directories(trip / "Empty");
    fs::create_symlink(trip / "a.jpg", trip / "link.jpg");
    fs::create_directory_symlink(trip / "Day 2", trip / "linkdir");

    std::vector<fs::path> skipped;
    const auto engine = m.engine();
    // The model's own path: the summary toast counts the three files.
    EXPECT_EQ(upload({trip}), std::vector<std::string>{"Uploaded 3 files."});
    EXPECT_EQ(namesOnDrive("Trip"),
              (std::vector<std::string>{".notes", "Day 2", "Empty", "a.jpg"}));
    EXPECT_EQ(contentOnDrive("Trip/Day 2/b.jpg"), "photo b");
    EXPECT_TRUE(namesOnDrive("Trip/Empty").empty());

    // The same tree again through uploadItem: a numbered folder, the links
    // reported, the never-synced name not.
    std::string stored;
    EXPECT_EQ(
        AppModel::uploadItem(trip, std::string(DriveMirror::rootId), *engine, skipped, stored), 3);
    EXPECT_EQ(stored, "Trip 2");
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<fs::path>{trip / "link.jpg", trip / "linkdir"}));
    EXPECT_TRUE(onDrive("Trip 2/Day 2/b.jpg"));
}

// A name the drive would show otherwise (a control character, a
// bidirectional control) is refused before anything is sent, a file's or a
// folder's; a directional mark of a right-to-left name goes up as it is.
TEST_F(ModelUpload, ANameTheDriveWouldChangeIsRefused) {
    AppModel& m = ready();
    const auto engine = m.engine();
    const std::vector<std::string> refused = {"tab\there.txt", "inv\u202Egpj.exe", "iso\u2066late"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        writeFile(home / "refused" / name, "bytes");
        std::vector<fs::path> skipped;
        std::string stored;
        control().clearRequests();
        try {
            AppModel::uploadItem(home / "refused" / name, std::string(DriveMirror::rootId), *engine,
                                 skipped, stored);
            ADD_FAILURE() << "uploaded";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
        }
        EXPECT_EQ(requestCount("POST", "/v1/uploads"), 0);
    }
    const fs::path folder = home / "folder\u202E";
    writeFile(folder / "inside.txt", "bytes");
    std::vector<fs::path> skipped;
    std::string stored;
    control().clearRequests();
    EXPECT_THROW(
        AppModel::uploadItem(folder, std::string(DriveMirror::rootId), *engine, skipped, stored),
        std::system_error);
    EXPECT_EQ(requestCount("POST", "/v1/nodes"), 0);

    const std::string marked = "rtl\u200Fmark.txt";
    writeFile(home / marked, "right to left");
    EXPECT_EQ(AppModel::uploadItem(home / marked, std::string(DriveMirror::rootId), *engine,
                                   skipped, stored),
              1);
    EXPECT_EQ(stored, marked);
    EXPECT_EQ(contentOnDrive(marked), "right to left");
}

TEST_F(ModelUpload, ToastsNameTheOneFileAndEachFailure) {
    AppModel& m = ready();
    writeFile(home / "Report.pdf", "report");
    writeFile(home / ".DS_Store", "x");
    writeFile(home / "Single" / "only.txt", "one");
    fs::create_symlink(home / "Report.pdf", home / "alias.pdf");

    struct Case {
        const char* what;
        std::vector<fs::path> urls;
        std::vector<std::string> toasts;
    };
    const std::vector<Case> cases = {
        {"one file", {home / "Report.pdf"}, {"Uploaded \u201cReport.pdf\u201d."}},
        {"the same again takes a numbered name, and the toast says it",
         {home / "Report.pdf"},
         {"Uploaded \u201cReport 2.pdf\u201d."}},
        {"a folder of one file is named", {home / "Single"}, {"Uploaded \u201cSingle\u201d."}},
        {"a never-synced name with a file, in either order",
         {home / ".DS_Store", home / "Report.pdf"},
         {"Uploaded \u201cReport 3.pdf\u201d."}},
        {"only left-out items: no toast", {home / ".DS_Store", home / "alias.pdf"}, {}},
        {"a failure, then one file",
         {home / "gone.txt", home / "Report.pdf"},
         {"Couldn't upload \u201cgone.txt\u201d: " + hctest::systemText(ENOENT),
          "Uploaded \u201cReport 4.pdf\u201d."}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload(c.urls), c.toasts);
    }
    EXPECT_EQ(namesOnDrive(""), (std::vector<std::string>{"Report 2.pdf", "Report 3.pdf",
                                                          "Report 4.pdf", "Report.pdf", "Single"}));
    // The panel's recent uploads name each file as it is stored: one row
    // per file at home, under the name its latest upload got.
    const std::vector<std::string> recent{"Report 4.pdf", "only.txt"};
    auto shownRecent = [&] {
        std::vector<std::string> names;
        for (const TransferRecord& row : m.recentDone()) names.push_back(row.name);
        return names;
    };
    EXPECT_TRUE(waitFor([&] { return shownRecent() == recent; }, std::chrono::seconds(20)))
        << testing::PrintToString(shownRecent());
}

TEST_F(ModelUpload, NotReadyOpensOnboardingAndSendsNothing) {
    AppModel& m = build();
    m.start();
    ASSERT_TRUE(waitFor([&] { return m.phase() == AppModel::Phase::signedOut; }));
    std::vector<QString> steps;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&events, &AppEvents::hcShowOnboarding, &scope,
                     [&](QString s) { steps.push_back(s); });
    writeFile(home / "a.txt", "a");
    control().clearRequests();
    m.upload({home / "a.txt"}, "root");
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(steps, std::vector<QString>{QString()});
    EXPECT_EQ(requestCount("POST", "/v1/uploads"), 0);
}
