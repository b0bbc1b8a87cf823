#pragma once

// Shared pieces of the engine tests: the development service for a suite,
// signed-in accounts with a master key, data folders with their own mirror and
// engine, quick bulk creation of folders, and a small change feed of the
// test's own for the answers the real service never gives.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "API/APIClient.h"
#include "Crypto/KeyRing.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/HCNotify.h"
#include "Session/SessionStore.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/TestSupport.h"

namespace httplib {
class Server;
}

namespace enginetest {

// Set in a child started by a test: which part it plays.
inline constexpr const char* kRoleVariable = "HC_ENGINE_TEST_ROLE";

// The data folder this test program uses (an override of HCPaths).
std::filesystem::path programDataFolder();

// One development service shared by the tests of a suite.
class ServiceSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new hctest::DevServerProcess(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    static const std::string& baseURL() { return service_->baseURL(); }

  private:
    static inline hctest::DevServerProcess* service_ = nullptr;
};

// A signed-in device of an account, with the account's master key.
struct TestAccount {
    hctest::DevAccount dev;
    std::string masterKey;  // base64url of 32 bytes, the same on every device

    hc::StoredSession session(const std::string& baseURL) const;
    hc::KeyRing ring() const;
    std::shared_ptr<hc::APIClient> client(const std::string& baseURL) const;
};

// A fresh account with a fresh master key.
TestAccount newAccount(const std::string& baseURL);
// A second device of the same account (new token, same master key).
TestAccount anotherDevice(const std::string& baseURL, const TestAccount& account);

// One data folder: its own mirror file and an engine over it.
struct Drive {
    explicit Drive(const hc::StoredSession& session);
    hctest::TempDir dir;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::Engine> engine;
};

// Makes `count` folders named prefix + number under `parentId` straight
// through the client, a few at a time. Answers the nodes in no fixed order.
std::vector<hc::RemoteNode> createFolders(const hc::APIClient& client, const hc::KeyRing& ring,
                                          const std::string& parentId, const std::string& prefix,
                                          int count);
// The same with the given names.
std::vector<hc::RemoteNode> createFolders(const hc::APIClient& client, const hc::KeyRing& ring,
                                          const std::string& parentId,
                                          const std::vector<std::string>& names);

// An empty file named `name` under `parentId`, made through an upload.
hc::RemoteNode uploadEmptyFile(const hc::APIClient& client, const hc::KeyRing& ring,
                               const std::string& parentId, const std::string& name);

// Counts deliveries of HCNotify::tree in this process.
class TreeObserver {
  public:
    TreeObserver();
    int count() const;
    // Waits until at least `n` deliveries arrived; answers whether they did.
    bool waitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    hc::ScopedObserver observer_;
};

// A stand-in for the change feed on loopback. Each GET v1/changes is
// answered by `handler` with the request's index (from 0), since and limit;
// the handler answers a status and a JSON body.
class FeedServer {
  public:
    struct Request {
        int64_t since = 0;
        int64_t limit = 0;
    };
    struct Answer {
        int status = 200;
        std::string body;
    };
    using Handler = std::function<Answer(int index, const Request& request)>;

    explicit FeedServer(Handler handler);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    std::string baseURL() const;
    std::vector<Request> requests() const;

    // A page's JSON body.
    static std::string page(const std::vector<hc::RemoteNode>& nodes, int64_t cursor, bool more);

  private:
    Handler handler_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

// A node of `ring`'s account as the service would send it.
hc::RemoteNode remoteFolder(const hc::KeyRing& ring, const std::string& id,
                            const std::string& parentId, const std::string& name, int64_t seq);
hc::RemoteNode remoteRoot(int64_t seq);

// A session for `ring` against `baseURL` with a made-up token and account.
hc::StoredSession offlineSession(const std::string& baseURL, const std::string& accountId,
                                 const std::string& masterKey);

std::string newMasterKey();

}  // namespace enginetest
