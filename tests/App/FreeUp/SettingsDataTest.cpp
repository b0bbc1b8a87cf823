// The Settings window's data, request links, the panel's search, the file
// manager and the login item.

#include <QClipboard>
#include <QGuiApplication>

#include "FreeUpFixture.h"

using namespace freeuptest;

namespace {

// Runs the model's settings actions and then reads what they left behind: its lists, the mirror,
// toasts, the clipboard, recorded file manager calls or files on disk. Work that ends with a
// signal goes through load() or toastsOf(), which connect first, act, and wait for the flag set by
// the signal. A scripted failure has to be set just before the load() it is meant for. The two
// small fakes let a test choose the mount point and see what would have been opened. Tests that
// need no service fill the mirror of a snapshot model by hand.
class SettingsData : public FreeUpTest {
  protected:
    // Connects before the call, so a signal sent during it is not missed. The handler writes to a
    // local flag, hence the disconnect before returning.
    void load() {
        bool done = false;
        auto k = QObject::connect(model.get(), &AppModel::settingsDataLoaded, [&] { done = true; });
        model->loadSettingsData();
        EXPECT_TRUE(waitFor([&] { return done; }));
        QObject::disconnect(k);
    }
    // Collects the toasts shown until requestLinkFinished arrives. An act that never leads to that
    // signal fails here once the wait runs out, so the case without an engine below calls the
    // model directly.
    std::vector<std::string> toastsOf(const std::function<void()>& act) {
        std::vector<std::string> toasts;
        auto t = QObject::connect(&events, &AppEvents::hcToast,
                                  [&](QString s) { toasts.push_back(s.toStdString()); });
        bool done = false;
        auto k =
            QObject::connect(model.get(), &AppModel::requestLinkFinished, [&] { done = true; });
        act();
        EXPECT_TRUE(waitFor([&] { return done; }));
        QObject::disconnect(k);
        QObject::disconnect(t);
        return toasts;
    }
    // The next GET of `path` answers 503.
    static void failNextGet(const std::string& path) {
        hctest::ScriptedFault fault;
        fault.path = path;
        fault.method = "GET";
        fault.status = 503;
        control().script(fault);
    }
    // Reads the mirror, not the model's own share list, and returns a set so that the order of
    // rows does not matter.
    std::set<std::string> savedShareIds() {
        std::set<std::string> ids;
        for (const auto& s : model->mirror()->shares()) ids.insert(s.id);
        return ids;
    }
};

// Keeps both kinds of call in one list, so a test can check the order as well as whether a path
// was opened or shown.
class RecordingFileManager : public FileManager {
  public:
    void openFolder(const fs::path& p) override { calls.push_back("open " + p.string()); }
    void showItem(const fs::path& p) override { calls.push_back("show " + p.string()); }
    std::vector<std::string> calls;
};

// Answers whatever root holds at the moment, nullopt meaning no mount. A test can therefore mount
// the drive after the model was built.
class MountedAt : public DriveStreaming {
  public:
    std::optional<fs::path> mountedRoot() const override { return root; }
    std::optional<fs::path> root;
};

LocalNode node(const std::string& id, const std::string& parent, const std::string& name,
               bool folder, int64_t mtime) {
    LocalNode n;
    n.id = id;
    n.parentId = parent;
    n.name = name;
    n.isFolder = folder;
    n.mtime = mtime;
    return n;
}

}  // namespace

TEST_F(SettingsData, ListsComeFromRealAnswersOnly) {
    AppModel& m = ready();
    auto engine = m.engine();
    writeFile(home / "a.txt", "a");
    writeFile(home / "b.txt", "b");
    const auto a = engine->uploadAvoidingConflicts(home / "a.txt", "root", "a.txt");
    const auto b = engine->uploadAvoidingConflicts(home / "b.txt", "root", "b.txt");
    const auto kept = engine->createShareLink(a.id);
    const auto revoked = engine->createShareLink(b.id);
    // Turned off elsewhere: the service forgets it, this mirror still has it.
    engine->api()->revokeShare(revoked.id);
    // Two request links are made and one is revoked at the service, so a list taken from its
    // answer holds just the other.
    const auto live = engine->createRequestLink("root");
    const auto gone = engine->createRequestLink("root");
    engine->api()->revokeRequest(gone.id);

    // A failed share listing prunes nothing; the other lists still arrive.
    failNextGet("/v1/shares");
    // With the share listing failing, even the revoked share has to survive: a failed answer must
    // not be read as an empty one.
    load();
    EXPECT_EQ(savedShareIds(), (std::set<std::string>{kept.id, revoked.id}));
    ASSERT_EQ(m.devices().size(), 1u);
    EXPECT_EQ(m.devices()[0].id, m.session()->deviceId);
    ASSERT_EQ(m.requests().size(), 1u);
    EXPECT_EQ(m.requests()[0].id, live.id);

    // A failed device listing keeps the old list; the shares are pruned now.
    failNextGet("/v1/devices");
    load();
    EXPECT_EQ(m.devices().size(), 1u);
    EXPECT_EQ(savedShareIds(), std::set<std::string>{kept.id});
    // The mirror is checked right after the load, but the model's own list is waited for, so the
    // test does not depend on it being refreshed by then.
    ASSERT_TRUE(waitFor([&] { return m.shares().size() == 1; }));
    EXPECT_EQ(m.shares()[0].id, kept.id);
}

TEST_F(SettingsData, RequestLinksGoToRequestedFilesWithoutATitle) {
    AppModel& m = ready();
    auto engine = m.engine();
    const auto photos = engine->createFolder("root", "Photos");

    struct Case {
        const char* what;
        std::optional<std::string> folderId;
        std::string folderName;
    };
    const Case cases[] = {
        {"no folder: made on first use", std::nullopt, "Requested Files"},
        {"an unknown folder falls back to the same one", std::string("no-such-id"),
         "Requested Files"},
        {"a known folder", photos.id, "Photos"},
    };
    // The order matters: the first case creates the folder, the second has to find and reuse it,
    // and the third must leave it alone. The requests add up to three over the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(toastsOf([&] { m.makeRequestLink(c.folderId); }),
                  std::vector<std::string>{"Request link copied. Files people send land in \u201c" +
                                           c.folderName + "\u201d."});
        const std::string copied = QGuiApplication::clipboard()->text().toStdString();
        ASSERT_FALSE(m.requests().empty());
        // Earlier cases leave their requests in the list, so the new one is found by the address
        // on the clipboard. This also proves that the copied text belongs to a stored request.
        const auto made = std::find_if(m.requests().begin(), m.requests().end(),
                                       [&](const FileRequest& r) { return r.url == copied; });
        ASSERT_NE(made, m.requests().end());
        EXPECT_FALSE(made->title);
        const auto folder = engine->nodeAtPath(c.folderName);
        ASSERT_TRUE(folder);
        EXPECT_EQ(made->folderId, folder->id);
    }
    EXPECT_EQ(m.requests().size(), 3u);
    int requested = 0;
    for (const auto& n : m.mirror()->children("root")) requested += n.name == "Requested Files";
    EXPECT_EQ(requested, 1);

    // Without an engine nothing happens.
    m.signOutLocally(std::nullopt);
    m.makeRequestLink(std::nullopt);
    // Nothing happening sends no signal to wait for, so the test lets a short time pass and checks
    // that the count is still three.
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(m.requests().size(), 3u);
}

TEST_F(SettingsData, SearchTrimsAndKeepsTheEightNewest) {
    AppModel& m = build(true);
    m.mirror()->upsert(node("root", "", "", true, 0));
    // Times rise with the number, so Clip 19 (1019) is the newest and Clip 12 (1012) the eighth.
    // Plan.pdf at 5 is older than every clip and can be found by its name alone.
    for (int i = 0; i < 20; ++i) {
        m.mirror()->upsert(node("n" + std::to_string(i), "root",
                                "Clip " + std::to_string(i) + ".mov", false, 1000 + i));
    }
    m.mirror()->upsert(node("p", "root", "Plan.pdf", false, 5));
    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    // Blank queries give no results instead of everything. "plan" finds "Plan.pdf" once trimmed
    // and without regard to case, and "clip" matches twenty names but keeps eight.
    const Case cases[] = {
        {" \t ", {}},
        {"", {}},
        {"  plan\t", {"Plan.pdf"}},
        {"clip",
         {"Clip 19.mov", "Clip 18.mov", "Clip 17.mov", "Clip 16.mov", "Clip 15.mov", "Clip 14.mov",
          "Clip 13.mov", "Clip 12.mov"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        m.search(c.query);
        std::vector<std::string> names;
        for (const auto& n : m.searchResults()) names.push_back(n.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(SettingsData, FileManagerShowsItemsOfTheMountedDrive) {
    // The test keeps its own pointers to both fakes, to read the calls and change the mount while
    // the model uses them.
    auto files = std::make_shared<RecordingFileManager>();
    auto mount = std::make_shared<MountedAt>();
    AppModelServices s = services();
    s.fileManager = files;
    s.streaming = mount;
    model = std::make_unique<AppModel>(true, s);
    AppModel& m = *model;
    m.mirror()->upsert(node("root", "", "", true, 0));
    m.mirror()->upsert(node("f", "root", "Films", true, 1));
    m.mirror()->upsert(node("c", "f", "Cut.mov", false, 1));
    std::vector<QString> onboarding;
    QObject::connect(&events, &AppEvents::hcShowOnboarding,
                     [&](QString step) { onboarding.push_back(step); });

    // Not mounted (unknown, or known but no mount point): the turn-on step.
    m.openInFinder(std::nullopt);
    m.setDomainEnabled(true);
    m.openInFinder(std::nullopt);
    EXPECT_EQ(onboarding, (std::vector<QString>{"turnOnDrive", "turnOnDrive"}));
    EXPECT_TRUE(files->calls.empty());

    // No node and the root node both open the mount point itself. Below it the path is built from
    // the parents' names, and a folder is opened while a file is shown in its folder.
    mount->root = "/Volumes/Halcyra";
    m.openInFinder(std::nullopt);
    m.openInFinder(m.mirror()->node("root"));
    m.openInFinder(m.mirror()->node("f"));
    m.openInFinder(m.mirror()->node("c"));
    EXPECT_EQ(files->calls,
              (std::vector<std::string>{"open /Volumes/Halcyra", "open /Volumes/Halcyra",
                                        "open /Volumes/Halcyra/Films",
                                        "show /Volumes/Halcyra/Films/Cut.mov"}));
}

TEST_F(SettingsData, LoginItemIsAnAutostartFile) {
    AppModel& m = ready();
    const fs::path file = m.autostartFile();
    EXPECT_EQ(file, autostart.path() / "autostart" / "halcyra.desktop");
    m.setOpenAtLogin(true);
    ASSERT_TRUE(fs::exists(file));
    const std::string text = readFile(file);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // The path is quoted so that one with spaces stays a single argument.
    EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\""),
              std::string::npos);
    // Loads the settings afresh, which checks what was saved and not what the model remembers.
    EXPECT_TRUE(SettingsStore::load().openAtLogin);
    m.setOpenAtLogin(false);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(SettingsStore::load().openAtLogin);
    EXPECT_FALSE(m.settings().openAtLogin);

    // A snapshot model saves the setting and leaves the desktop alone.
    model.reset();
    AppModelServices s = services();
    // Points the snapshot model at the same folder as before, so the missing file below shows that
    // it wrote none, not that it wrote one elsewhere.
    s.autostartFolder = autostart.path() / "autostart";
    model = std::make_unique<AppModel>(true, s);
    model->setOpenAtLogin(true);
    EXPECT_TRUE(SettingsStore::load().openAtLogin);
    EXPECT_FALSE(fs::exists(file));
}
