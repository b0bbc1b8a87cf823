/*
 * Makes throwaway e-mail addresses and signs a test in with them over HTTP. The sign-in is two
 * posts through one HttpClient: the challengeId and devCode from the first answer go into the
 * second, whose answer fills the DevAccount. A wrong status or a missing devCode or token ends it
 * with an exception that carries the status and body.
 */
#include "common/DevAccount.h"

#include <atomic>
#include <random>
#include <stdexcept>

#include "common/HttpClient.h"

namespace hctest {

std::string uniqueEmail(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return prefix + "+" + std::to_string(rd()) + "-" + std::to_string(++counter) + "@example.com";
}

DevAccount signInWithCode(const std::string& baseURL, const std::string& email,
                          const std::string& deviceName, const std::string& platform) {
    HttpClient http(baseURL);
    DevAccount out;
    out.email = email.empty() ? uniqueEmail() : email;
    auto start = http.post("v1/auth/start", {{"email", out.email}});
    auto s = start.json();
    // A failed transfer has status 0 and an unparsable body isn't an object, so both stop here
    // before a field is read.
    if (start.status != 200 || !s.is_object() || !s.contains("devCode")) {
        throw std::runtime_error("v1/auth/start failed: " + std::to_string(start.status) + " " +
                                 start.body);
    }
    auto verify = http.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                               {"code", s["devCode"]},
                                               {"deviceName", deviceName},
                                               {"platform", platform}});
    auto v = verify.json();
    if (verify.status != 200 || !v.is_object() || !v.contains("token")) {
        throw std::runtime_error("v1/auth/verify failed: " + std::to_string(verify.status) + " " +
                                 verify.body);
    }
    out.token = v["token"].get<std::string>();
    out.accountId = v["account"]["id"].get<std::string>();
    out.deviceId = v["device"]["id"].get<std::string>();
    return out;
}

}  // namespace hctest
