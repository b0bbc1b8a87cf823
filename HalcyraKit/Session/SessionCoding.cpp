// JSON coding of StoredSession.
#include <nlohmann/json.hpp>

#include "Session/JSONFields.h"
#include "Session/SessionStore.h"

namespace hc {

using nlohmann::json;

void to_json(json& j, const StoredSession& s) {
    j = json{{"serverURL", s.serverURL},   {"accountId", s.accountId},
             {"email", s.email},           {"deviceId", s.deviceId},
             {"deviceName", s.deviceName}, {"signedInAt", s.signedInAt}};
}

void from_json(const json& j, StoredSession& out) {
    namespace f = jsonfields;
    StoredSession s;
    s.serverURL = f::string(j, "serverURL");
    s.accountId = f::string(j, "accountId");
    s.email = f::string(j, "email");
    s.deviceId = f::string(j, "deviceId");
    s.deviceName = f::string(j, "deviceName");
    s.signedInAt = f::integer(j, "signedInAt");
    s.token = f::optionalString(j, "token").value_or("");
    s.masterKey = f::optionalString(j, "masterKey");
    out = std::move(s);
}

}  // namespace hc
