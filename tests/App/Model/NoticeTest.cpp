// Toasts, desktop notifications and files received through request links.

#include "Crypto/HCCrypto.h"
#include "ModelFixture.h"
#include "Streaming/StreamingDrive.h"
#include "Support/Base64URL.h"
#include "common/HttpClient.h"
#include "common/RequestSender.h"

using namespace modeltest;

namespace {

// Sends `content` as `name` through the request link, sealed for its owner
// by a sender written apart from the library.
void sendThroughRequest(const std::string& requestId, const std::string& name,
                        const std::string& content) {
    // Plays the outside sender: it reads the link's public key from the service, seals the item
    // for that key and posts it with the sealed content.
    hctest::HttpClient http(serverURL());
    auto info = http.get("v1/inbound/" + requestId);
    // A failed ASSERT only returns from this helper; the calling test carries on and then times
    // out in its next wait.
    ASSERT_EQ(info.status, 200);
    auto ownerKey = fromBase64URL(info.json().at("publicKey").get<std::string>());
    ASSERT_TRUE(ownerKey);
    // One key serves both seals: it goes into the item sealed for the owner and encrypts the
    // content, so the two uses must stay the same.
    const std::string fileKey(32, '\x21');
    auto sealed = hctest::sealRequestItem(fileKey, name, requestId,
                                          std::string(ownerKey->begin(), ownerKey->end()));
    // The size given is that of the plain content, not of the sealed bytes sent beside it.
    auto answer = hctest::sendRequestItem(serverURL(), requestId, sealed,
                                          static_cast<int64_t>(content.size()),
                                          hctest::sealContent(content, fileKey));
    ASSERT_EQ(answer.status, 200);
}

}  // namespace

class ModelNotices : public ModelTest {
  protected:
    std::vector<std::string> toasts;
    void listen() {
        // The connection has no context object and lasts as long as `events`, which outlives
        // `toasts`. TearDown resets the model before either goes, so nothing is emitted into a
        // destroyed vector.
        QObject::connect(&events, &AppEvents::hcToast,
                         [this](const QString& text) { toasts.push_back(text.toStdString()); });
    }

    // A signed-in model, listened to, after its first sync; and a request
    // link to its top folder.
    AppModel* started = nullptr;
    FileRequest link;
    void startWithRequestLink() {
        listen();
        // The session is stored before the model is built, so that start() finds an account with
        // its master key.
        storeSession(signIn(true));
        AppModel& m = build();
        m.start();
        // On a timeout the function returns here with `started` still null. Callers therefore wrap
        // it in ASSERT_NO_FATAL_FAILURE before they dereference the pointer.
        ASSERT_TRUE(waitFor([&] { return m.firstSyncDone(); }));
        link = m.engine()->createRequestLink("root");
        started = &m;
    }
};

TEST_F(ModelNotices, TheModulesToastIsShownOnceAndTheTreeRefreshed) {
    listen();
    AppModel& m = build();
    m.mirror()->setMeta("toast", "first");
    // The key holds a single value, so this replaces "first" and only "second" can be shown.
    m.mirror()->setMeta("toast", "second");
    const int64_t generation = m.treeGeneration();
    HCNotify::post(HCNotify::toast);
    ASSERT_TRUE(waitFor([&] { return m.treeGeneration() > generation; }));
    EXPECT_EQ(toasts, std::vector<std::string>{"second"});
    EXPECT_EQ(m.toast(), std::optional<std::string>("second"));
    // Showing the toast removes the stored text; otherwise the next post would show it again.
    EXPECT_FALSE(m.mirror()->meta("toast"));

    // Nothing stored: no toast, the tree is refreshed all the same.
    const int64_t again = m.treeGeneration();
    HCNotify::post(HCNotify::toast);
    // No toast is expected, so the tree generation is the only sign that the post was handled.
    ASSERT_TRUE(waitFor([&] { return m.treeGeneration() > again; }));
    EXPECT_EQ(toasts.size(), 1u);

    // An empty text counts as stored.
    m.mirror()->setMeta("toast", "");
    HCNotify::post(HCNotify::toast);
    ASSERT_TRUE(waitFor([&] { return toasts.size() == 2; }));
    EXPECT_EQ(toasts.back(), "");
}

TEST_F(ModelNotices, TheNotificationCarriesTheTitleAndTheEscapedBody) {
    FakeNotificationServer server;
    // Registration fails if another program owns the name on this bus, and the sends would then go
    // there instead.
    ASSERT_TRUE(server.registered());
    DBusNotificationSender sender;
    struct Case {
        QString title, body, delivered;
    };
    // Only the body is escaped, because notification bodies may carry markup; the title "Space
    // <freed>" arrives unchanged. Straight quotes become &quot;, while curly ones stay as they
    // are.
    const std::vector<Case> cases = {
        {"Files received", "\u201c<b>Tom & Jerry</b>.txt\u201d arrived through a file request.",
         "\u201c&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;.txt\u201d arrived through a file request."},
        {"Space <freed>", "<a href=\"x\">3 files</a>",
         "&lt;a href=&quot;x&quot;&gt;3 files&lt;/a&gt;"},
        {"Plain", "Nothing to escape.", "Nothing to escape."},
    };
    // Sent in one go and compared by index below, which works because D-Bus keeps the order of
    // messages from one sender.
    for (const Case& c : cases) sender.send(c.title, c.body);
    ASSERT_TRUE(waitFor([&] { return server.received.size() == cases.size(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].title.toStdString());
        EXPECT_EQ(server.received[i].app, "Halcyra");
        EXPECT_EQ(server.received[i].summary, cases[i].title);
        EXPECT_EQ(server.received[i].body, cases[i].delivered);
        // In the notification protocol -1 leaves the display time to the server.
        EXPECT_EQ(server.received[i].timeout, -1);
    }
}

TEST_F(ModelNotices, ASnapshotModelToastsButNeverNotifies) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered());
    listen();
    AppModel& snap = build(true);
    // Built over the same services as the snapshot, so the snapshot flag is the only difference
    // between the two models.
    AppModel live(false, services());
    snap.notify("Files received", "from the snapshot");
    snap.showToast("Saved.");
    EXPECT_EQ(snap.toast(), std::optional<std::string>("Saved."));
    EXPECT_EQ(toasts, std::vector<std::string>{"Saved."});
    // The live model's notification arrives; the snapshot's never went out.
    live.notify("Files received", "from the live model");
    // An absence cannot be waited for, so the live notification, asked for later, serves as the
    // marker. The short settle leaves room for a straggler from the snapshot before the count is
    // checked.
    ASSERT_TRUE(waitFor([&] { return !server.received.empty(); }));
    settle(std::chrono::milliseconds(100));
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].body, "from the live model");
}

TEST_F(ModelNotices, ReceivedFilesAreAdoptedAndAnnounced) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered());
    ASSERT_NO_FATAL_FAILURE(startWithRequestLink());
    AppModel& m = *started;
    const FileRequest& request = link;

    sendThroughRequest(request.id, "report <final>.pdf", "quarterly numbers");
    m.pollRemote();
    const std::string one = "\u201creport <final>.pdf\u201d arrived through a file request.";
    // The toast comes by a Qt signal and the notification over D-Bus, so either may be first and
    // both are waited for.
    ASSERT_TRUE(waitFor([&] { return toasts.size() == 1 && server.received.size() == 1; }));
    EXPECT_EQ(toasts[0], one);
    EXPECT_EQ(server.received[0].summary, "Files received");
    // The toast above keeps the name's angle brackets; only the notification has them escaped.
    EXPECT_EQ(server.received[0].body,
              "\u201creport &lt;final&gt;.pdf\u201d arrived through a file request.");
    ASSERT_TRUE(waitFor([&] { return m.fileCount() == 1; }));

    // All three are sent before the one poll, so they are announced together by number instead of
    // by name.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) sendThroughRequest(request.id, name, name);
    m.pollRemote();
    ASSERT_TRUE(waitFor([&] { return toasts.size() == 2 && server.received.size() == 2; }));
    EXPECT_EQ(toasts[1], "3 files arrived through file requests.");
    EXPECT_EQ(server.received[1].body, "3 files arrived through file requests.");
    ASSERT_TRUE(waitFor([&] { return m.fileCount() == 4; }));
}

TEST_F(ModelNotices, ASendersNameReachesTheNotificationOnlyAsTheDiskWouldTakeIt) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered());
    ASSERT_NO_FATAL_FAILURE(startWithRequestLink());
    AppModel& m = *started;

    struct Case {
        std::string sent;
        std::string shown;  // in the toast, the notification and the drive
    };
    // Text direction controls each become U+FFFD; a line break and the leading dot of ".Trash"
    // become underscores. Left in, U+202E would make the first name read as "invoiceexe.pdf" on
    // screen.
    const std::vector<Case> cases = {
        {"invoice\u202Efdp.exe", "invoice\uFFFDfdp.exe"},
        {"\u2066report\u2069.pdf", "\uFFFDreport\uFFFD.pdf"},
        {"two\nlines.txt", "two_lines.txt"},
        {".Trash", "_Trash"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.shown);
        sendThroughRequest(link.id, c.sent, "x");
        m.pollRemote();
        // Each file is announced before the next is sent. Two in one poll would give the "2 files"
        // wording, with no name to check.
        ASSERT_TRUE(
            waitFor([&] { return toasts.size() == i + 1 && server.received.size() == i + 1; }));
        const std::string message = "\u201c" + c.shown + "\u201d arrived through a file request.";
        EXPECT_EQ(toasts[i], message);
        EXPECT_EQ(server.received[i].body.toStdString(), message);
        // The lookup uses the cleaned name, so it proves that the drive stores what was announced
        // and not what was sent.
        const std::optional<LocalNode> node = m.mirror()->child("root", c.shown);
        ASSERT_TRUE(node);
        EXPECT_TRUE(StreamingDrive::validName(node->name));
    }
}
