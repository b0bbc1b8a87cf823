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
    // Reserved for scripted faults; parsed, nothing behind it yet.
    bool testMode = false;
    // Stop when the process that started the service goes away (for test runs).
    bool exitWithParent = false;
    // Storage allowance of every new account.
    int64_t quotaBytes = int64_t{100} * 1024 * 1024 * 1024;
    // How long an upload session stays open.
    int64_t uploadTtlMs = int64_t{7} * 24 * 3600 * 1000;
};

// Parses the command line; on failure answers nullopt and sets `error`.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace hcdev
