#pragma once

// The stored session of a signed-in development account, as the application
// would keep it after sign-in.

#include <cstdlib>
#include <string>
#include <vector>

#include "Session/SessionStore.h"
#include "Support/Clock.h"
#include "common/DevAccount.h"

namespace hctest {

inline hc::StoredSession sessionOf(const DevAccount& account, const std::string& baseURL,
                                   const std::string& masterKey,
                                   const std::string& deviceName = "Test device") {
    hc::StoredSession session;
    session.serverURL = baseURL;
    session.token = account.token;
    session.accountId = account.accountId;
    session.email = account.email;
    session.deviceId = account.deviceId;
    session.deviceName = deviceName;
    session.masterKey = masterKey;
    session.signedInAt = hc::Clock::nowMs();
    return session;
}

// What a child process needs of the session, as entries of its environment,
// and the session the child reads back from them.
inline std::vector<std::string> childSessionEnvironment(const hc::StoredSession& session) {
    return {"HC_CHILD_SERVER=" + session.serverURL, "HC_CHILD_TOKEN=" + session.token,
            "HC_CHILD_ACCOUNT=" + session.accountId,
            "HC_CHILD_MASTER=" + session.masterKey.value_or("")};
}

inline hc::StoredSession childSession() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    hc::StoredSession session;
    session.serverURL = env("HC_CHILD_SERVER");
    session.token = env("HC_CHILD_TOKEN");
    session.accountId = env("HC_CHILD_ACCOUNT");
    session.masterKey = env("HC_CHILD_MASTER");
    return session;
}

}  // namespace hctest
