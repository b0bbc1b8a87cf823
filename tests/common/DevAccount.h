#pragma once

#include <string>

namespace hctest {

// A signed-in account on the development service.
struct DevAccount {
    std::string token;
    std::string accountId;
    std::string deviceId;
    std::string email;
};

// A fresh e-mail address on a reserved example domain.
std::string uniqueEmail(const std::string& prefix = "test");

// Signs in through the e-mailed-code road (v1/auth/start, then v1/auth/verify
// with the devCode), over plain libcurl. Needs a service started with --dev.
// An empty e-mail picks a fresh one; the same e-mail again signs in to the
// same account as a new device. Throws std::runtime_error when a step fails.
DevAccount signInWithCode(const std::string& baseURL, const std::string& email = "",
                          const std::string& deviceName = "Test device",
                          const std::string& platform = "Linux");

}  // namespace hctest
