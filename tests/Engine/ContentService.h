#pragma once

// A development service in test mode with one signed-in account and an
// engine over a mirror of its own, for tests that read stored content: it
// counts the content reads the service received and finds its stored objects.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/DevServerProcess.h"
#include "common/DevSession.h"
#include "common/TestSupport.h"

namespace hctest {

struct ContentService {
    ContentService()
        : server(DevServerOptions{true, {"--test-mode"}, {}, {}}), control(server.baseURL()) {
        DevAccount account = signInWithCode(server.baseURL());
        session = sessionOf(account, server.baseURL(), hc::base64URL(hc::randomBytes(32)));
        mirror = std::make_shared<hc::DriveMirror>(mirrorDir.path() / "drive.sqlite");
        engine = std::make_shared<hc::Engine>(session, mirror);
    }

    // The GET requests the service received whose target matches `pattern`.
    int64_t gets(const std::string& pattern) const {
        std::regex re(pattern);
        int64_t count = 0;
        for (const auto& r : control.requests()) {
            if (r["method"] == "GET" && std::regex_match(r["target"].get<std::string>(), re)) {
                ++count;
            }
        }
        return count;
    }
    // Ranged reads of content through the server, and straight from storage.
    int64_t serverReads() const { return gets("/v1/content/[^/?]+"); }
    int64_t storageReads() const { return gets("/storage/objects/.*"); }

    std::filesystem::path objectFile(const hc::LocalNode& node) const {
        return server.dataDir() / "objects" / node.contentId.value();
    }

    TempDir mirrorDir;
    DevServerProcess server;
    DevServerControl control;
    hc::StoredSession session;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::Engine> engine;
};

}  // namespace hctest
