#pragma once

// The stored session of a signed-in development account, as the application
// would keep it after sign-in.

#include <string>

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

}  // namespace hctest
