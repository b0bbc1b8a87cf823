// JSON coding of StoredSession.
#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "Session/SessionStore.h"

namespace hc {

using nlohmann::json;

void to_json(json& j, const StoredSession& s) {
    // token and masterKey are left out, so an object written here reads back with an empty token;
    // a caller that needs them must carry them separately.
    j = json{{"serverURL", s.serverURL},   {"accountId", s.accountId},
             {"email", s.email},           {"deviceId", s.deviceId},
             {"deviceName", s.deviceName}, {"signedInAt", s.signedInAt}};
}

void from_json(const json& j, StoredSession& out) {
    namespace f = strict;
    f::requireObject(j);
    // Filled apart and moved out only at the end, so a read that throws leaves the caller's
    // session as it was.
    StoredSession s;
    s.serverURL = f::requireString(j, "serverURL");
    s.accountId = f::requireString(j, "accountId");
    s.email = f::requireString(j, "email");
    s.deviceId = f::requireString(j, "deviceId");
    s.deviceName = f::requireString(j, "deviceName");
    s.signedInAt = f::requireInt64(j, "signedInAt");
    s.token = f::optionalString(j, "token").value_or("");
    s.masterKey = f::optionalString(j, "masterKey");
    out = std::move(s);
}

}  // namespace hc
