// Sign-in, account, device and key calls.

#include "API/APIClient.h"

namespace hc {

namespace {

using J = nlohmann::json;

// A nested record under `key`, with errors named below it.
template <class T>
T nested(const J& object, const char* key) {
    // Looked up outside the try, so a failure to find `key` itself isn't nested under `key` as
    // well.
    const J& value = strict::requireMember(object, key);
    T out{};
    try {
        from_json(value, out);
    } catch (const DecodingError& e) {
        // The inner reader doesn't know where its record sits, so the outer key is added as the
        // error passes through.
        throw e.nestedUnder(key);
    }
    return out;
}

// A member that is there must decode in full: a malformed record throws and isn't passed off as
// absent.
template <class T>
std::optional<T> optionalNested(const J& object, const char* key) {
    if (!strict::member(object, key)) return std::nullopt;
    return nested<T>(object, key);
}

// The service wraps the list in an object, {"devices": [...]}; this type lets jsonAt decode that
// before devices() hands out the bare vector.
struct DeviceList {
    std::vector<Device> devices;
};

void from_json(const J& j, DeviceList& v) {
    strict::requireObject(j);
    v.devices = strict::requireArray<Device>(j, "devices");
}

}  // namespace

void from_json(const J& j, APIClient::LinkStart& v) {
    strict::requireObject(j);
    v.session = strict::requireString(j, "session");
    v.url = strict::requireString(j, "url");
    v.expiresAt = strict::requireInt64(j, "expiresAt");
}

// Only "status" is required, so an unfinished link decodes too. A "done" without a device also
// decodes, but isFinished() is then false.
void from_json(const J& j, APIClient::LinkStatus& v) {
    strict::requireObject(j);
    v.status = strict::requireString(j, "status");
    v.token = strict::optionalString(j, "token");
    v.account = optionalNested<Account>(j, "account");
    v.device = optionalNested<Device>(j, "device");
}

void from_json(const J& j, APIClient::AuthStart& v) {
    strict::requireObject(j);
    v.challengeId = strict::requireString(j, "challengeId");
    v.devCode = strict::optionalString(j, "devCode");
}

// Unlike in LinkStatus, all three members are required, so authVerify gives a complete sign-in or
// throws.
void from_json(const J& j, APIClient::AuthResult& v) {
    strict::requireObject(j);
    v.token = strict::requireString(j, "token");
    v.account = nested<Account>(j, "account");
    v.device = nested<Device>(j, "device");
}

void from_json(const J& j, APIClient::Me& v) {
    strict::requireObject(j);
    v.account = nested<Account>(j, "account");
    v.device = nested<Device>(j, "device");
}

APIClient::LinkStart APIClient::startLink(const std::string& deviceName,
                                          const std::string& platform) const {
    AnyCodable::Map body{{"deviceName", AnyCodable::s(deviceName)},
                         {"platform", AnyCodable::s(platform)}};
    // Literal segments skip encoding, so they may hold only characters that can stand in a path.
    return jsonAt<LinkStart>("POST", {"v1", "auth", "link"}, {}, AnyEncodable(body));
}

APIClient::LinkStatus APIClient::linkStatus(const std::string& session) const {
    // Asks once and doesn't wait for the link to finish; `session` is the value startLink
    // returned.
    return jsonAt<LinkStatus>("GET", {"v1", "auth", "link", idSegment(session)});
}

APIClient::AuthStart APIClient::authStart(const std::string& email) const {
    AnyCodable::Map body{{"email", AnyCodable::s(email)}};
    return jsonAt<AuthStart>("POST", {"v1", "auth", "start"}, {}, AnyEncodable(body));
}

APIClient::AuthResult APIClient::authVerify(const std::string& challengeId, const std::string& code,
                                            const std::string& deviceName,
                                            const std::string& platform) const {
    AnyCodable::Map body{{"challengeId", AnyCodable::s(challengeId)},
                         {"code", AnyCodable::s(code)},
                         {"deviceName", AnyCodable::s(deviceName)},
                         {"platform", AnyCodable::s(platform)}};
    // The token is only returned. Later requests carry it once the caller passes it to setToken.
    return jsonAt<AuthResult>("POST", {"v1", "auth", "verify"}, {}, AnyEncodable(body));
}

APIClient::Me APIClient::me() const {
    return jsonAt<Me>("GET", {"v1", "me"});
}

void APIClient::signOut() const {
    // The client keeps its token, so later requests still send it until setToken replaces or
    // clears it.
    jsonAt<Empty>("POST", {"v1", "auth", "signout"});
}

std::vector<Device> APIClient::devices() const {
    return jsonAt<DeviceList>("GET", {"v1", "devices"}).devices;
}

void APIClient::revokeDevice(const std::string& deviceId) const {
    // idSegment throws on an empty identifier, which would otherwise send the DELETE to
    // "v1/devices/".
    jsonAt<Empty>("DELETE", {"v1", "devices", idSegment(deviceId)});
}

std::optional<KeysRecord> APIClient::keys() const {
    try {
        return jsonAt<KeysRecord>("GET", {"v1", "keys"});
    } catch (const APIError& error) {
        // Other failures, a decoding error included, still reach the caller, so "no keys yet"
        // can't be confused with a failed read.
        if (error.isNotFound()) return std::nullopt;
        throw;
    }
}

KeysRecord APIClient::putKeys(const KeysRecord& record) const {
    // Returns the record decoded from the service's answer, not the argument.
    return jsonAt<KeysRecord>("PUT", {"v1", "keys"}, {}, AnyEncodable(record));
}

}  // namespace hc
