#pragma once

// Uploads against the development service on loopback: one service per test
// suite (in test mode, so faults can be scripted and received requests
// searched), a fresh account, data folder and mirror per test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Session/SettingsStore.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/DevServerProcess.h"
#include "common/HttpClient.h"
#include "common/TestSupport.h"

namespace hctest {

constexpr int64_t kMiB = 1048576;

// The two roads a part can take.
enum class Road { server, direct };
std::string roadName(Road road);

// Bytes that differ from seed to seed and from position to position.
std::string sourceBytes(std::size_t count, unsigned seed);

// Changes "settings.json" for a scope and puts the fast mode back after.
class SettingsScope {
  public:
    explicit SettingsScope(const std::function<void(hc::DriveSettings&)>& change);
    ~SettingsScope();
};

// Waits until `condition` holds, checking every 20 ms; false after `timeout`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

class UploadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static DevServerProcess& server() { return *server_; }
    static DevServerControl& control() { return *control_; }

    // An engine of this test's account over this test's mirror; parts go
    // straight to storage on the direct road, through the server otherwise.
    std::shared_ptr<hc::Engine> makeEngine(Road road = Road::server,
                                           hc::Engine::Options options = {}) const;
    // The session the engines are built from.
    const hc::StoredSession& session() const { return session_; }
    HttpClient http() const { return HttpClient(server_->baseURL(), account_.token); }

    // A file of `size` source bytes in this test's folder.
    std::filesystem::path makeFile(const std::string& name, int64_t size, unsigned seed);

    // The node's sealed object as the service hands it out, opened piece by
    // piece with the node's file key (unwrapped with the account's keys).
    std::string openStored(const hc::LocalNode& node) const;
    // The file key the wrapped key holds.
    std::string fileKeyOf(const std::string& wrappedKey) const;

    // The transfer row with this id.
    std::optional<hc::TransferRecord> transfer(const std::string& id) const;
    std::vector<hc::DriveMirror::PendingUpload> pendingRows() const;
    // The part PUTs the service received on one road, in order of arrival.
    std::vector<nlohmann::json> partPuts(Road road) const;
    // GET v1/uploads/{id}: its status and the part numbers the service holds.
    long uploadStatus(const std::string& uploadId, std::vector<int64_t>* parts = nullptr) const;

    std::unique_ptr<TempDir> dir_;
    DevAccount account_;
    hc::StoredSession session_;
    std::shared_ptr<hc::DriveMirror> mirror_;

  private:
    static inline DevServerProcess* server_ = nullptr;
    static inline DevServerControl* control_ = nullptr;
};

}  // namespace hctest
