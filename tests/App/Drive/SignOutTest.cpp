// Signing out: eject, rescue of files not uploaded, emptying the piece cache,
// and a sign-in that comes before the rescue could run.

#include <algorithm>
#include <fstream>

#include "API/APIError.h"
#include "common/DevServerControl.h"

#include "Mirror/DriveMirror.h"
#include "Streaming/ChunkCache.h"
#include "StreamingFixture.h"

namespace streamingtest {
namespace {

// These tests sign out with a fake mounted volume and follow what comes after: the eject and its
// retries, the rescue of the outbox into Downloads, the emptying of the piece cache, and the
// marker that keeps an unfinished rescue pending. Scripted mount tools decide whether an eject
// works, and their logged runs are counted. The rule under test is the order: the rescue waits for
// the eject, and no new mount starts while a rescue is pending. Signals from the streaming model
// tell the tests when a background task has ended.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SignOut : public StreamingTest {
  protected:
    void SetUp() override {
        StreamingTest::SetUp();
        // Set before the next line, which dereferences it to enter a volume that is already
        // mounted there.
        fake.mountPointValue = (fake.dir / "mp").string();
        fake.addOwnVolume(*fake.mountPointValue);
    }
    // Signs out and waits until the eject-and-rescue task has ended.
    void signOutAndWait() {
        bool finished = false;
        QObject scope;  // ends the connection when this function returns
        // Connected before the sign-out begins, so the signal can't be missed. `scope` is declared
        // after `finished` and is therefore destroyed first, which ends the connection while the
        // flag still exists.
        QObject::connect(streaming.get(), &StreamingModel::signOutFinished, &scope,
                         [&] { finished = true; });
        model->signOutLocally(std::nullopt);
        ASSERT_TRUE(waitFor([&] { return finished; }));
    }
    // halcyrafs mounts as usual, and notes what fs/outbox held when it started.
    void daemonNotesTheOutbox() {
        const std::string outbox = StreamingPaths::outbox(HCPaths::shared()).string();
        // ls comes first, so the list shows the outbox as the daemon finds it. "$2" and "$*" are
        // plain text here; the shell fills them in when the script runs, which puts the mount
        // point into the table.
        fake.script("halcyrafs", "ls '" + outbox + "' > '" + (fake.dir / "outbox-at-start").string() +
                                     "'\necho \"halcyrafs $*\" >> '" + fake.log.string() +
                                     "'\necho \"" + fake.ownLine("$2") + "\" >> '" +
                                     fake.table.string() + "'\n");
    }
    void putPiece(const std::string& contentId) {
        // The view passed to put doesn't own its bytes, so this string has to live until the call
        // returns.
        const std::string bytes(1000, 'x');
        StreamingModel::cache()->put(
            {contentId, 0},
            hc::HCCrypto::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
};

TEST_F(SignOut, EjectsRescuesAndEmptiesTheCache) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> left;  // name, content
        std::vector<std::string> rescued;
        // Empty when nothing was left, and then no notification is expected at all.
        std::string body;
    } cases[] = {
        {"one file",
         {{"Notes.txt", "a"}},
         {"Notes.txt"},
         "\u201cNotes.txt\u201d hadn't uploaded. It's in Downloads \u203a Halcyra (not uploaded)."},
        {"two of one name",
         {{"Notes.txt", "a"}, {"Notes.txt", "a"}},
         {"Notes 2.txt", "Notes.txt"},
         "2 files hadn't uploaded. They're in Downloads \u203a Halcyra (not uploaded)."},
        {"nothing left", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(rescueFolder());
        // The round before ejected the volume, so it is entered again for this one.
        fake.addOwnVolume(*fake.mountPointValue);
        notifications->sent.clear();
        files->shown.clear();
        files->opened.clear();
        build();
        // Numbers the pairs p0, p1 and so on, so two files that share a name still get separate
        // entries in the outbox.
        int n = 0;
        for (const auto& [name, content] : c.left)
            leaveInOutbox("p" + std::to_string(n++), name, content);
        putPiece("content-a");
        signOutAndWait();

        EXPECT_EQ(model->phase(), AppModel::Phase::signedOut);
        EXPECT_EQ(model->volume().state(), State{});
        EXPECT_FALSE(fs::exists(StreamingModel::rescueMarker()));
        std::vector<std::string> rescued;
        std::error_code ec;
        for (fs::directory_iterator it(rescueFolder(), ec), end; !ec && it != end; ++it) {
            rescued.push_back(it->path().filename().string());
        }
        // Directory order isn't fixed. After sorting, "Notes 2.txt" comes before "Notes.txt",
        // because a space sorts before a full stop.
        std::sort(rescued.begin(), rescued.end());
        EXPECT_EQ(rescued, c.rescued);
        EXPECT_TRUE(fs::is_empty(StreamingPaths::outbox(HCPaths::shared())));
        if (c.rescued.empty()) {
            EXPECT_TRUE(notifications->sent.empty());
            EXPECT_TRUE(files->shown.empty() && files->opened.empty());
        } else {
            ASSERT_EQ(notifications->sent.size(), 1u);
            EXPECT_EQ(notifications->sent[0].first, "Changes kept on this computer");
            EXPECT_EQ(notifications->sent[0].second, c.body);
            // The rescued files may be shown or the folder opened; either will do, but just one of
            // them and once.
            EXPECT_EQ(files->shown.size() + files->opened.size(), 1u);
        }
        EXPECT_EQ(StreamingModel::cache()->count(), 0u);
        // The eject worked at the first try, so the toast about a failing one must not appear.
        EXPECT_TRUE(std::find(toasts.begin(), toasts.end(), StreamingModel::ejectToast) ==
                    toasts.end());
        streaming.reset();
        model.reset();
    }
}

TEST_F(SignOut, EjectFailingThreeTimesThenSucceeding) {
    // Three failures are scripted and umount fails as well, so only the fourth run of fusermount3
    // can let the volume go.
    fake.fusermountFails(3);
    fake.umountFails();
    build();
    leaveInOutbox("a", "Notes.txt", "kept");
    signOutAndWait();
    EXPECT_EQ(fake.runsOf("fusermount3"), 4);
    // Three attempts failed, yet the user is told once.
    EXPECT_EQ(std::count(toasts.begin(), toasts.end(), StreamingModel::ejectToast), 1);
    EXPECT_EQ(readFile(rescueFolder() / "Notes.txt"), "kept");
    EXPECT_FALSE(fs::exists(StreamingModel::rescueMarker()));
    EXPECT_EQ(model->volume().state(), State{});
    EXPECT_EQ(model->domainEnabled(), std::optional<bool>(false));
}

TEST_F(SignOut, GivingUpKeepsTheRescuePendingAndNoMountStartsBeforeIt) {
    options.ejectRetries = 3;
    fake.fusermountFails();
    fake.umountFails();
    build();
    leaveInOutbox("a", "Notes.txt", "kept");
    putPiece("content-b");
    signOutAndWait();
    // One first attempt and three retries make four runs; after that the sign-out gives up.
    EXPECT_EQ(fake.runsOf("fusermount3"), 4);
    EXPECT_TRUE(StreamingModel::rescuePending());
    EXPECT_FALSE(fs::exists(rescueFolder()));
    // The cache is left alone as well: it is emptied only once the volume has been ejected.
    EXPECT_GT(StreamingModel::cache()->count(), 0u);
    EXPECT_EQ(model->volume().state(), State::failed(VolumeController::filesOpenText));

    // A mount while the old volume can't be ejected starts nothing.
    bool checked = false;
    QObject scope;  // ends the connection before `checked` goes
    QObject::connect(streaming.get(), &StreamingModel::checkFinished, &scope,
                     [&] { checked = true; });
    streaming->streamingMount();
    ASSERT_TRUE(waitFor([&] { return checked; }));
    EXPECT_EQ(fake.runsOf("halcyrafs"), 0);
    EXPECT_TRUE(StreamingModel::rescuePending());

    // Once it ejects, the rescue runs first, then the mount.
    fake.fusermountRemoves();
    daemonNotesTheOutbox();
    // The flag is still true from the check above and has to be reset, or the next wait would end
    // at once.
    checked = false;
    streaming->streamingMount();
    ASSERT_TRUE(waitFor([&] { return checked; }));
    EXPECT_EQ(readFile(rescueFolder() / "Notes.txt"), "kept");
    EXPECT_FALSE(StreamingModel::rescuePending());
    // The pending rescue also makes up for the emptying of the cache that the sign-out had to
    // leave out.
    EXPECT_EQ(StreamingModel::cache()->count(), 0u);
    EXPECT_EQ(fake.runsOf("halcyrafs"), 1);
    // An empty list means the rescue had cleared the outbox before the daemon started, so the new
    // mount had nothing of the old one to upload.
    EXPECT_EQ(readFile(fake.dir / "outbox-at-start"), "");
    EXPECT_TRUE(model->volume().state().isMounted());
}

TEST_F(SignOut, SignOutTellsTheServiceAndGoesOnWhenItFails) {
    struct Case {
        std::string name;
        std::optional<int> refusal;  // the service's answer to the sign-out
        bool tokenRevoked;
    } cases[] = {{"service answers", std::nullopt, true}, {"service refuses", 503, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy is kept because signing out removes the stored session, and the old token is
        // needed for the check below.
        StoredSession session = signIn();
        build().start();
        ASSERT_TRUE(waitFor([&] { return model->phase() == AppModel::Phase::ready; }));
        if (c.refusal) {
            hctest::ScriptedFault fault;
            fault.path = "/v1/auth/signout";
            fault.status = c.refusal;
            hctest::app::control().script(fault);
        }
        bool done = false;
        model->signOut([&] { done = true; });
        // The callback comes in both cases: a 503 from the service doesn't hold up signing out on
        // this computer.
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(model->phase(), AppModel::Phase::signedOut);
        EXPECT_FALSE(SessionStore::load());
        auto api = APIClient::make(session.serverURL, session.token);
        // The old token shows what the service did: revoked, it makes the request throw; after the
        // refusal it still works, although the session is gone locally.
        if (c.tokenRevoked) {
            EXPECT_THROW(api->keys(), APIError);
        } else {
            EXPECT_NO_THROW(api->keys());
        }
        hctest::app::control().clearFaults();
        streaming.reset();
        model.reset();
    }
}

TEST_F(SignOut, SigningInAgainBeforeTheRescueRan) {
    // Leaves a gap of 100 ms between attempts, during which the other account can sign in.
    options.ejectRetryWait = std::chrono::milliseconds(100);
    fake.fusermountFails();
    fake.umountFails();
    signIn();
    build().start();
    ASSERT_EQ(model->phase(), AppModel::Phase::ready);
    leaveInOutbox("a", "Old account.txt", "old");
    bool finished = false;
    bool checked = false;
    QObject scope;  // ends the connections before the flags go
    QObject::connect(streaming.get(), &StreamingModel::signOutFinished, &scope,
                     [&] { finished = true; });
    model->signOutLocally(std::nullopt);
    // The toast shows that an eject has failed, so the sign-in below comes while the old volume is
    // still mounted.
    ASSERT_TRUE(waitFor(
        [&] { return std::count(toasts.begin(), toasts.end(), StreamingModel::ejectToast) == 1; }));

    // Another account signs in while the old volume is still held.
    StoredSession next = signIn();
    ASSERT_TRUE(waitFor([&] { return model->phase() == AppModel::Phase::ready; }));
    // The sign-out task ends without having ejected anything; the marker checked next carries the
    // rescue over to a later check.
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_TRUE(StreamingModel::rescuePending());
    EXPECT_EQ(fake.runsOf("halcyrafs"), 0);  // the old volume was never let go

    // When the old volume lets go, the rescue runs before the next mount.
    fake.fusermountRemoves();
    daemonNotesTheOutbox();
    // Connected only now, so checks that ended earlier don't set the flag.
    QObject::connect(streaming.get(), &StreamingModel::checkFinished, &scope,
                     [&] { checked = true; });
    model->streaming().streamingCheck();
    ASSERT_TRUE(waitFor([&] { return checked && model->volume().state().isMounted(); }));
    EXPECT_EQ(readFile(rescueFolder() / "Old account.txt"), "old");
    EXPECT_EQ(readFile(fake.dir / "outbox-at-start"), "");
    EXPECT_FALSE(StreamingModel::rescuePending());
    EXPECT_EQ(fake.runsOf("halcyrafs"), 1);

    // Nothing of the old account is on the new one's drive.
    ASSERT_TRUE(model->engine());
    // Synced first, so that the mirror reflects what the service holds for the new account before
    // its items are listed.
    model->engine()->sync();
    for (const LocalNode& node : model->mirror()->descendants(std::string(DriveMirror::rootId))) {
        EXPECT_NE(node.name, "Old account.txt");
    }
    auto api = APIClient::make(next.serverURL, next.token);
    // The new token must still work: the sign-out of the old account, which ended after this
    // sign-in, may not have touched it.
    EXPECT_NO_THROW(api->keys());
}

}  // namespace
}  // namespace streamingtest
