// A server whose session doesn't fit the file's piece arithmetic. The
// development service always answers sessions that fit, so a small stand-in
// service answers the sessions here and records what it is sent.

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "Crypto/KeyRing.h"
#include "Engine/Engine.h"
#include "Engine/UploadInternals.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

using hc::TransferRecord;

// Answers every session start and status with the given layout.
class SessionServer {
  public:
    // The constructor returns only once the server runs, so a test can use baseURL() at once and
    // the destructor's stop() meets a running server. All handlers are registered before the
    // listening thread starts.
    SessionServer(int64_t partSize, int64_t partCount) {
        nlohmann::json session = {{"uploadId", "u1"},
                                  {"contentId", "c1"},
                                  {"partSize", partSize},
                                  {"partCount", partCount},
                                  {"parts", nlohmann::json::array()}};
        // Holds the session by value because the handler outlives this constructor. The same body
        // answers both the start and the status request, so a new and a resumed upload meet the
        // same layout.
        auto answer = [this, session](const httplib::Request& req, httplib::Response& res) {
            log(req);
            res.set_content(session.dump(), "application/json");
        };
        server_.Post("/v1/uploads", answer);
        server_.Get("/v1/uploads/u1", answer);
        server_.Delete("/v1/uploads/u1",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           log(req);
                           res.status = 204;
                       });
        // Requests that match no route are logged here too, so an unexpected one, such as a part
        // being sent, shows up in received() and breaks the test's exact comparison.
        server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (res.status == 404) log(req);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread has to be joined before the members go: destroying a joinable std::thread
    // terminates the program, and the handlers still use the mutex and the log until listening
    // ends.
    ~SessionServer() {
        server_.stop();
        thread_.join();
    }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Returns a copy made under the lock, since handlers append from the server's threads while
    // the test reads.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void log(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        received_.push_back(req.method + " " + req.path);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// `size` is the real length of the file in bytes; `partSize` and `partCount` are what the server
// claims for it.
struct FitCase {
    const char* label;
    int64_t size, partSize, partCount;
};

class UploadSessionFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(UploadSessionFitTest, ASessionThatDoesNotFitIsDiscarded) {
    const FitCase c = GetParam();
    TempDir dir;
    auto file = dir / "f.bin";
    {
        std::string bytes(static_cast<std::size_t>(c.size), 'a');
        writeFile(file, bytes);
    }
    // Declared before the engine, so it is destroyed after it and still answers while the engine
    // shuts down.
    SessionServer server(c.partSize, c.partCount);
    hc::StoredSession session;
    session.serverURL = server.baseURL();
    session.token = "t";
    session.accountId = "acc";
    session.masterKey = hc::base64URL(hc::randomBytes(32));
    auto mirror = std::make_shared<hc::DriveMirror>(dir / "drive.sqlite");
    hc::Engine engine(session, mirror);

    // Both passes share the server, mirror and engine. The resumed pass saves its own pending row,
    // so it relies on the new pass having left none behind.
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed" : "new");
        if (resumed) {
            // A stored session of this very file whose status doesn't fit.
            auto identity = hc::uploads::FileIdentity::ofPath(file);
            auto prefix = hc::uploads::localKeyPrefix(std::nullopt, "root", "f.bin");
            hc::DriveMirror::PendingUpload row;
            // The key has to equal the one the engine works out for this file, or the upload would
            // start afresh with a POST and the check of the first request would fail. The
            // modification time goes in as milliseconds: 5123456789 ns becomes 5123.
            row.localKey = hc::uploads::storedLocalKey(
                hc::uploads::localKey(prefix, c.size, identity.mtimeNs / 1000000), identity);
            row.uploadId = "u1";
            row.contentId = "c1";
            row.wrappedKey = hc::base64URL(
                hc::HCCrypto::wrapFileKey(hc::HCCrypto::randomKey(), engine.keys().subkeys()));
            row.parentId = "root";
            row.name = "f.bin";
            row.size = c.size;
            mirror->savePendingUpload(row);
        }
        // The server's log grows over both passes. With two requests logged by the first, `before`
        // is 2 in the second, and those two are cut off before comparing.
        const auto before = server.received().size();
        try {
            engine.upload(
                {.file = file, .parentId = "root", .name = "f.bin", .transferId = "up-fit"});
            FAIL() << "a session that doesn't fit was used";
        } catch (const hc::EngineError& error) {
            EXPECT_EQ(error.kind(), hc::EngineError::Kind::integrity);
            EXPECT_STREQ(error.what(), hc::Engine::sessionMismatchText);
        }
        auto received = server.received();
        received.erase(received.begin(), received.begin() + static_cast<long>(before));
        const std::string first = resumed ? "GET /v1/uploads/u1" : "POST /v1/uploads";
        // An exact match in order: the session is asked for once and then deleted, with no part
        // sent and no second start in between.
        EXPECT_EQ(received, (std::vector<std::string>{first, "DELETE /v1/uploads/u1"}));
        EXPECT_TRUE(mirror->pendingUploads("").empty());
        auto rows = mirror->transfers(false, 10);
        // Still one row after the second pass, as both uploads use the transfer id "up-fit". It is
        // an ASSERT because rows[0] is read next.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].state, TransferRecord::State::failed);
        EXPECT_EQ(rows[0].error, std::string(hc::Engine::sessionMismatchText));
    }
}

// A whole number of encrypted pieces, so the rows using it are wrong in their part count and not
// in their part size.
const int64_t kPart = 8 * hc::HCCrypto::encPieceSize;

// In the fourth row three parts of 100 bytes cover 300 of 3145728 bytes. The fifth needs
// int64_t{1}, as shifting a 32-bit int by 50 is undefined. Labels become test names, so they must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, UploadSessionFitTest,
                         ::testing::Values(FitCase{"PartsForAnEmptyFile", 0, kPart, 1},
                                           FitCase{"TooManyParts", 1, kPart, 3},
                                           FitCase{"TooFewParts", 20 * 1048576, kPart, 2},
                                           FitCase{"PartsSmallerThanAPiece", 3 * 1048576, 100, 3},
                                           FitCase{"AHugePart", 3 * 1048576, int64_t{1} << 50, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hctest
