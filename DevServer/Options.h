#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hcdev {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::filesystem::path dataDir;
    // Development mode: the sign-in code is handed back as "devCode".
    bool dev = false;
    // Test mode: the /test/ control endpoints (scripted faults, the request log).
    bool testMode = false;
    // No direct storage transfers: part-urls and content URLs answer 501.
    bool noDirect = false;
    // A file holding the key that signs storage URLs; empty: storage.key in the
    // data folder, made on first start.
    std::filesystem::path storageKeyFile;
    // How long a signed storage URL stays valid.
    int64_t urlTtlMs = int64_t{15} * 60 * 1000;
    // Stop when the process that started the service goes away (for test runs).
    bool exitWithParent = false;
    // Storage allowance of every new account.
    int64_t quotaBytes = int64_t{100} * 1024 * 1024 * 1024;
    // How long an upload session stays open.
    int64_t uploadTtlMs = int64_t{7} * 24 * 3600 * 1000;
    // How long a client may take to send a request head; a body gets as long
    // again plus one second per 64 KiB.
    int64_t clientTimeoutMs = 10000;
};

// Parses the command line; on failure answers nullopt and sets `error`.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace hcdev
