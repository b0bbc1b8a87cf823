/*
 * Signs devices in to the development service and derives from each account the session, key ring
 * and client that a test works with. Folders and files created here go straight through a client
 * or plain requests, so a Drive learns of them only when its engine pulls. FeedServer takes the
 * place of the service: its handler decides each answer, page() turns nodes from remoteRoot() and
 * remoteFolder() into a body, and offlineSession() supplies a session without a sign-in.
 * TreeObserver and FeedServer each keep what their callbacks record behind a mutex, because the
 * test reads it from its own thread.
 */
#include "EngineTestSupport.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "Crypto/HCCrypto.h"
#include "Support/Base64URL.h"
#include "Support/Clock.h"
#include "Support/Task.h"
#include "common/DevSession.h"
#include "common/HttpClient.h"

namespace enginetest {

std::string newMasterKey() {
    hc::HCCrypto::SymmetricKey key = hc::HCCrypto::randomKey();
    return hc::base64URL(key.bytes());
}

hc::StoredSession TestAccount::session(const std::string& baseURL) const {
    return hctest::sessionOf(dev, baseURL, masterKey);
}

hc::KeyRing TestAccount::ring() const {
    return *hc::KeyRing::fromMasterKeyText(masterKey);
}

std::shared_ptr<hc::APIClient> TestAccount::client(const std::string& baseURL) const {
    return hc::APIClient::make(baseURL, dev.token);
}

TestAccount newAccount(const std::string& baseURL) {
    return TestAccount{hctest::signInWithCode(baseURL), newMasterKey()};
}

// Signing in with the first device's email leads to the same account, and the copied master key
// lets this device read names the first one encrypted.
TestAccount anotherDevice(const std::string& baseURL, const TestAccount& account) {
    return TestAccount{hctest::signInWithCode(baseURL, account.dev.email, "Second device"),
                       account.masterKey};
}

// The initialisers rely on the order of the members: dir has to exist before the mirror's path is
// built, and the mirror before the engine. Destruction runs the other way, so the engine and
// mirror handles are released before dir.
Drive::Drive(const hc::StoredSession& session)
    : mirror(std::make_shared<hc::DriveMirror>(dir / "drive.sqlite")),
      engine(std::make_shared<hc::Engine>(session, mirror)) {}

std::vector<hc::RemoteNode> createFolders(const hc::APIClient& client, const hc::KeyRing& ring,
                                          const std::string& parentId, const std::string& prefix,
                                          int count) {
    std::vector<std::string> names;
    // Numbers start at 0: "Page" with a count of 3 gives Page0, Page1 and Page2.
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    return createFolders(client, ring, parentId, names);
}

std::vector<hc::RemoteNode> createFolders(const hc::APIClient& client, const hc::KeyRing& ring,
                                          const std::string& parentId,
                                          const std::vector<std::string>& names) {
    const int count = static_cast<int>(names.size());
    // Plain requests, each on a connection of its own: a reused connection
    // waits for delayed acknowledgements between small answers, which makes
    // thousands of requests slow. The service serialises its writes, so a few
    // lanes are enough.
    constexpr int kLanes = 4;
    hc::TaskGroup<std::vector<hc::RemoteNode>> group(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
        // The lane number is captured by value because the loop goes on changing it while tasks
        // run.
        group.spawn([&, lane] {
            hctest::HttpClient http(client.baseURL(), client.token().value_or(""));
            std::vector<hc::RemoteNode> made;
            // Lanes stride through the names without overlapping: with 10 names, lane 1 takes 1, 5
            // and 9, and lane 3 takes 3 and 7.
            for (int i = lane; i < count; i += kLanes) {
                const std::string& name = names[static_cast<size_t>(i)];
                hctest::HttpResponse answer =
                    http.post("v1/nodes", {{"parentId", parentId},
                                           {"type", "folder"},
                                           {"nameEnc", ring.encryptName(name)},
                                           {"nameTag", ring.tag(parentId, name)},
                                           {"mtime", hc::Clock::nowMs()}});
                if (answer.status != 200)
                    throw std::runtime_error("creating a folder failed: " + answer.body);
                made.push_back(answer.json().get<hc::RemoteNode>());
            }
            return made;
        });
    }
    // A lane's nodes stay together in ascending index, but the order of the lanes is not fixed, so
    // callers must not match results to names by position.
    std::vector<hc::RemoteNode> all;
    while (auto made = group.next()) all.insert(all.end(), made->begin(), made->end());
    return all;
}

hc::RemoteNode uploadEmptyFile(const hc::APIClient& client, const hc::KeyRing& ring,
                               const std::string& parentId, const std::string& name) {
    hc::HCCrypto::SymmetricKey fileKey = hc::HCCrypto::randomKey();
    const std::string wrapped = hc::base64URL(hc::HCCrypto::wrapFileKey(fileKey, ring.subkeys()));
    // The declared size is 0, so the upload is completed without sending any content in between.
    hc::UploadSession upload =
        client.startUpload(std::nullopt, parentId, ring.encryptName(name), ring.tag(parentId, name),
                           0, wrapped, hc::Clock::nowMs());
    return client.completeUpload(upload.uploadId);
}

TreeObserver::TreeObserver()
    : observer_(hc::HCNotify::tree, [this] {
          {
              std::lock_guard lock(mutex_);
              ++count_;
          }
          changed_.notify_all();
      }) {}

int TreeObserver::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Counts from construction, not from this call: a delivery that came earlier satisfies waitFor(1)
// at once. The predicate also absorbs spurious wakeups.
bool TreeObserver::waitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

FeedServer::FeedServer(Handler handler)
    : handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
    server_->Get("/v1/changes", [this](const httplib::Request& req, httplib::Response& res) {
        Request r;
        // Both parameters must be present and numeric, as stoll throws otherwise.
        r.since = std::stoll(req.get_param_value("since"));
        r.limit = std::stoll(req.get_param_value("limit"));
        int index = 0;
        {
            // Taking the index and storing the request under one lock keeps index i equal to the
            // position in requests(), even when requests overlap. The handler runs after the lock
            // is released, so it may call requests() itself, but it can be entered by several
            // threads at once.
            std::lock_guard lock(mutex_);
            index = static_cast<int>(requests_.size());
            requests_.push_back(r);
        }
        Answer answer = handler_(index, r);
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
    });
    // Answers go out at once rather than waiting for the client to acknowledge
    // the header (which costs tens of milliseconds a request).
    server_->set_tcp_nodelay(true);
    // Binding happens here rather than on the thread so that baseURL() has its port as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FeedServer::~FeedServer() {
    // Stopping comes first because the thread ends only when listen_after_bind returns; joining
    // before that would wait forever.
    server_->stop();
    thread_.join();
}

std::string FeedServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<FeedServer::Request> FeedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string FeedServer::page(const std::vector<hc::RemoteNode>& nodes, int64_t cursor, bool more) {
    // Starting from an explicit array makes an empty page send [] instead of null.
    nlohmann::json list = nlohmann::json::array();
    for (const hc::RemoteNode& n : nodes) list.push_back(n);
    return nlohmann::json{{"nodes", list}, {"cursor", cursor}, {"more", more}}.dump();
}

hc::RemoteNode remoteFolder(const hc::KeyRing& ring, const std::string& id,
                            const std::string& parentId, const std::string& name, int64_t seq) {
    hc::RemoteNode n;
    n.id = id;
    n.parentId = parentId;
    n.type = "folder";
    n.nameEnc = ring.encryptName(name);
    n.nameTag = ring.tag(parentId, name);
    // Times follow the sequence number, so seq 7 gives 7000 ms and a later state also has a later
    // time.
    n.mtime = 1000 * seq;
    n.ctime = 1000 * seq;
    n.seq = seq;
    return n;
}

hc::RemoteNode remoteRoot(int64_t seq) {
    hc::RemoteNode n;
    n.id = "root";
    n.type = "folder";
    n.seq = seq;
    return n;
}

hc::StoredSession offlineSession(const std::string& baseURL, const std::string& accountId,
                                 const std::string& masterKey) {
    hc::StoredSession s;
    s.serverURL = baseURL;
    // FeedServer never looks at the token, so any text will do. The master key does matter: it
    // must be the one behind the ring that encrypted the feed's names.
    s.token = "test-token";
    s.accountId = accountId;
    s.email = "someone@example.org";
    s.deviceId = "device";
    s.deviceName = "Test device";
    s.masterKey = masterKey;
    return s;
}

}  // namespace enginetest
