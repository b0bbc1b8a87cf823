#pragma once

// Helpers of the tests of creating, removing and renaming items, attributes,
// reclaim and activation: a signed-in drive over the development service
// (in test mode) with small helpers to write files and look at both sides.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "StagingSupport.h"
#include "common/DevServerControl.h"
#include "common/TestSupport.h"

namespace namespacetest {

using hc::StreamingDrive;
using ItemID = StreamingDrive::ItemID;
constexpr ItemID root = StreamingDrive::rootID;

// Waits (ten seconds at most) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
    return hctest::waitUntil(done, std::chrono::seconds(10));
}

inline std::string text(const hc::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline hc::Bytes bytesOf(const std::string& s) {
    return hc::Bytes(s.begin(), s.end());
}

class NamespaceTest : public stagingtest::StagingTest {
  protected:
    // The service runs in test mode: scripted faults and the request log.
    static void SetUpTestSuite() { startService({.extraArgs = {"--test-mode"}}); }
    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

    void SetUp() override {
        StagingTest::SetUp();
        control().clearFaults();
    }
    void TearDown() override {
        control().clearFaults();
        StagingTest::TearDown();
    }

    // The service holds the next request of `method` to `path` for `delayMs`.
    static void delayNext(const std::string& method, const std::string& path, int64_t delayMs) {
        control().script({.path = path, .method = method, .delayMs = delayMs});
    }
    // A new file holding `bytes`, still open for writing: dirty, not
    // snapshotted.
    ItemID openFile(const std::string& name, ItemID folder, const std::string& bytes) {
        const ItemID id = drive->createFile(name, folder).id;
        drive->open(id, false, true);
        if (!bytes.empty()) drive->write(id, 0, bytes);
        return id;
    }
    // The same, closed: a pending file is snapshotted for upload.
    ItemID closedFile(const std::string& name, ItemID folder, const std::string& bytes) {
        const ItemID id = openFile(name, folder, bytes);
        drive->close(id, false, false);
        return id;
    }
    // The names of a folder's listing.
    std::vector<std::string> names(ItemID folder) {
        std::vector<std::string> out;
        for (const hc::DriveEntry& e : drive->entries(folder)) out.push_back(e.name);
        return out;
    }
    // The live names under a node as the service holds them (after a sync).
    std::vector<std::string> remoteNames(const std::string& nodeId) {
        drive->engine()->sync();
        std::vector<std::string> out;
        for (const hc::LocalNode& n : drive->mirror()->children(nodeId, false))
            out.push_back(n.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // How many requests to start an upload the service received so far.
    int uploadsStarted() {
        int count = 0;
        for (const auto& r : control().requests()) {
            const std::string target = r.value("target", "");
            const bool start = target == "/v1/uploads" || target.starts_with("/v1/uploads?");
            if (r.value("method", "") == "POST" && start) ++count;
        }
        return count;
    }
    // Points the stored session at a port of the loopback where nothing
    // listens (with another token, so the drive builds a new engine for it);
    // signIn() puts the real one back.
    void goOffline() {
        hc::StoredSession offline = account.session("http://127.0.0.1:9/");
        offline.token += "-offline";
        storeSession(offline);
    }
    // A folder made through the drive in the root: its item id.
    ItemID folder(const std::string& name) { return drive->createDirectory(name, root).id; }
    std::string nodeOf(ItemID id) { return drive->nodeId(id).value_or("<none>"); }
    bool hasManifest(ItemID id) {
        auto key = drive->item(id)->stagingKey();
        return key && std::filesystem::exists(drive->stagingDir() / (*key + ".json"));
    }
};

}  // namespace namespacetest
