#pragma once

// Shared pieces of the direct-transfer tests: a development service in test
// mode, signed-in clients, transports whose log lines and clock the test
// holds, stored files, and the engine's way of sending parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "API/APIClient.h"
#include "Direct/DirectRead.h"
#include "Direct/DirectTransport.h"
#include "Direct/DirectUpload.h"
#include "Support/Task.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/DevServerProcess.h"
#include "common/HttpClient.h"

namespace hctest {

inline constexpr int64_t kPiece = 1048576;

// Stored (sealed) size of `size` bytes in clear: 16 bytes of tag per piece.
inline int64_t storedSize(int64_t size) {
    return size <= 0 ? 0 : size + 16 * ((size + kPiece - 1) / kPiece);
}

// Deterministic bytes standing in for sealed content.
inline std::string pseudoBytes(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

inline std::string toString(const hc::Bytes& b) {
    return std::string(b.begin(), b.end());
}

inline std::span<const std::uint8_t> asSpan(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The lines a transport logged, in order.
class LogLines {
  public:
    hc::DirectTransport::LogSink sink() {
        return [this](const std::string& line) {
            std::lock_guard guard(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The system clock, moved ahead as far as a test says.
class SkewClock {
  public:
    hc::DirectTransport::Now now() {
        return [this] {
            return hc::DirectTransport::SystemClock::now() +
                   std::chrono::milliseconds(skewMs_.load());
        };
    }
    void advance(std::chrono::milliseconds by) { skewMs_ += by.count(); }

  private:
    std::atomic<int64_t> skewMs_{0};
};

// Cancels and waits for a task when the scope ends, so that a failed check
// never leaves it running on the test's objects.
template <class T>
class TaskGuard {
  public:
    explicit TaskGuard(hc::Task<T>& task) : task_(task) {}
    ~TaskGuard() {
        task_.cancel();
        task_.wait();
    }
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;

  private:
    hc::Task<T>& task_;
};

// A file stored through the server: its content id and sealed bytes.
struct StoredFile {
    std::string contentId;
    std::string bytes;
};

// A development service in test mode (plus `extraArgs`) with its controls.
struct TestService {
    explicit TestService(std::vector<std::string> extraArgs = {})
        : server(DevServerOptions{true, withTestMode(std::move(extraArgs)), {}, {}}),
          control(server.baseURL()) {}

    static std::vector<std::string> withTestMode(std::vector<std::string> args) {
        args.push_back("--test-mode");
        return args;
    }

    const std::string& baseURL() const { return server.baseURL(); }

    std::shared_ptr<hc::APIClient> signIn() const {
        return hc::APIClient::make(baseURL(), signInWithCode(baseURL()).token);
    }

    // The requests received so far whose method is `method` and whose target
    // (path and query) matches `pattern` as a whole.
    std::vector<nlohmann::json> received(const std::string& method,
                                         const std::string& pattern) const {
        std::regex re(pattern);
        std::vector<nlohmann::json> out;
        for (const auto& r : control.requests()) {
            if (r["method"] != method) continue;
            if (std::regex_match(r["target"].get<std::string>(), re)) out.push_back(r);
        }
        return out;
    }

    // A fault of one request of `method` on paths matching `path`.
    static ScriptedFault fault(const std::string& path, const std::string& method, int times = 1) {
        ScriptedFault f;
        f.path = path;
        f.method = method;
        f.times = times;
        return f;
    }

    DevServerProcess server;
    DevServerControl control;
};

class DirectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared_ = new TestService(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // The request log is cleared too: it keeps bodies only up to a limit.
    void SetUp() override {
        service().control.clearFaults();
        service().control.clearRequests();
    }
    void TearDown() override { service().control.clearFaults(); }

    static TestService& service() { return *shared_; }

    // A transport of this test: its own session, lines and clock.
    std::shared_ptr<hc::DirectTransport> makeTransport(bool enabled = true) {
        hc::DirectTransport::Options options;
        options.enabled = enabled;
        options.log = logs.sink();
        options.now = clock.now();
        return hc::DirectTransport::make(std::move(options));
    }

    // Stores `size` bytes in clear as a file sent through the server.
    StoredFile storeFile(hc::APIClient& api, int64_t size, unsigned seed = 1) {
        const std::string name = "file-" + std::to_string(++files_);
        auto session = startUpload(api, size, name);
        std::string bytes = pseudoBytes(static_cast<std::size_t>(storedSize(size)), seed);
        for (int64_t n = 1; n <= session.partCount; ++n)
            api.uploadPart(session.uploadId, n, asSpan(part(session, bytes, n)));
        auto node = api.completeUpload(session.uploadId);
        EXPECT_TRUE(node.contentId.has_value());
        return {node.contentId.value_or(""), std::move(bytes)};
    }

    hc::UploadSession startUpload(hc::APIClient& api, int64_t size, std::string name = {}) {
        if (name.empty()) name = "upload-" + std::to_string(++files_);
        return api.startUpload(std::nullopt, "root", base64url("sealed:" + name),
                               base64url("tag:" + name), size, base64url("key"), 1000);
    }

    // The stored bytes of part n of `bytes`.
    static std::string_view part(const hc::UploadSession& s, const std::string& bytes, int64_t n) {
        const auto begin = static_cast<std::size_t>((n - 1) * s.partSize);
        const auto length = std::min(static_cast<std::size_t>(s.partSize),
                                     bytes.size() - std::min(begin, bytes.size()));
        return std::string_view(bytes).substr(begin, length);
    }

    // Sends `parts` the way the engine's part tasks do, `lanes` at once:
    // directly while `direct` has not fallen back (recording each success),
    // through the server after any direct failure or once it fell back.
    // Answers the parts that went through the server.
    static std::vector<int64_t> sendLikeTheEngine(hc::APIClient& api, hc::DirectUpload* direct,
                                                  const hc::UploadSession& s,
                                                  const std::string& bytes,
                                                  const std::vector<int64_t>& parts,
                                                  std::size_t lanes = 4) {
        std::mutex mutex;
        std::vector<int64_t> viaServer;
        {
            hc::TaskGroup<void> group(lanes);
            for (int64_t n : parts) {
                group.spawn([&, n] {
                    const auto body = asSpan(part(s, bytes, n));
                    if (direct && !direct->fellBack()) {
                        try {
                            const std::string tag = direct->put(n, body);
                            direct->record(
                                hc::UploadPart{n, tag, static_cast<int64_t>(body.size())});
                            return;
                        } catch (const hc::DirectUpload::Failure&) {
                        }
                    }
                    api.uploadPart(s.uploadId, n, body);
                    std::lock_guard guard(mutex);
                    viaServer.push_back(n);
                });
            }
            group.waitAll();
        }
        std::sort(viaServer.begin(), viaServer.end());
        return viaServer;
    }

    static std::vector<int64_t> allParts(const hc::UploadSession& s) {
        std::vector<int64_t> parts;
        for (int64_t n = 1; n <= s.partCount; ++n) parts.push_back(n);
        return parts;
    }

    LogLines logs;
    SkewClock clock;

  private:
    static inline TestService* shared_ = nullptr;
    int files_ = 0;
};

}  // namespace hctest
