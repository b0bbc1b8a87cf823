/*
 * Turns a request body into one JSON object and hands out its members by type. The optional
 * readers hold the type checks and go through member(), which treats null like absence; the
 * required readers call them and add the error for a missing value. A wrong type is therefore an
 * error even for an optional member.
 */
#include "JsonBody.h"

#include <limits>

#include "ApiError.h"

namespace hcdev {

JsonBody JsonBody::parse(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return JsonBody(nlohmann::json::object());
    }
    // With exceptions turned off, a syntax error gives a discarded value, which must be tested
    // before anything else is asked of it.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw badRequest("The request body isn't valid JSON.");
    if (!j.is_object()) throw badRequest("The request body must be a JSON object.");
    return JsonBody(std::move(j));
}

const nlohmann::json* JsonBody::member(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
}

bool JsonBody::has(const char* name) const {
    return member(name) != nullptr;
}

// The parser stores non-negative integers as unsigned, so these are checked against the signed
// maximum first: 9223372036854775808 is refused instead of turning negative. A number written as
// 1.0 is a float and is refused too.
std::optional<int64_t> asInt64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

namespace {
ApiError missing(const char* name) {
    return badRequest(std::string("The member \"") + name + "\" is missing.");
}
ApiError wrongType(const char* name, const char* type) {
    return badRequest(std::string("The member \"") + name + "\" must be " + type + ".");
}
}  // namespace

std::optional<std::string> JsonBody::optStr(const char* name) const {
    const auto* m = member(name);
    if (!m) return std::nullopt;
    if (!m->is_string()) throw wrongType(name, "a string");
    return m->get<std::string>();
}

std::string JsonBody::str(const char* name) const {
    auto v = optStr(name);
    if (!v) throw missing(name);
    return *v;
}

std::optional<int64_t> JsonBody::optI64(const char* name) const {
    const auto* m = member(name);
    if (!m) return std::nullopt;
    auto v = asInt64(*m);
    if (!v) throw wrongType(name, "a 64-bit integer");
    return v;
}

int64_t JsonBody::i64(const char* name) const {
    auto v = optI64(name);
    if (!v) throw missing(name);
    return *v;
}

std::optional<bool> JsonBody::optBool(const char* name) const {
    const auto* m = member(name);
    if (!m) return std::nullopt;
    if (!m->is_boolean()) throw wrongType(name, "true or false");
    return m->get<bool>();
}

bool JsonBody::boolean(const char* name) const {
    auto v = optBool(name);
    if (!v) throw missing(name);
    return *v;
}

// The reference points into this object's own JSON, so it must not be used after the JsonBody is
// gone.
const nlohmann::json& JsonBody::array(const char* name) const {
    const auto* m = member(name);
    if (!m) throw missing(name);
    if (!m->is_array()) throw wrongType(name, "an array");
    return *m;
}

}  // namespace hcdev
