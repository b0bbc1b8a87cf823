#pragma once

// Strict readers for the members of the stores' JSON objects: a required
// member must be present, non-null and of the right type, an optional one may
// be missing or null but must have the right type when given. Each reader
// throws nlohmann::json::type_error (or out_of_range) otherwise, which fails
// the whole decode.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hc::jsonfields {

using nlohmann::json;

inline const json& member(const json& j, const char* key) {
    if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        throw json::out_of_range::create(403, std::string("missing member ") + key, &j);
    return *it;
}

inline bool present(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
}

inline std::string string(const json& j, const char* key) {
    const json& v = member(j, key);
    if (!v.is_string()) throw json::type_error::create(302, std::string(key) + " is not text", &v);
    return v.get<std::string>();
}

inline bool boolean(const json& j, const char* key) {
    const json& v = member(j, key);
    if (!v.is_boolean())
        throw json::type_error::create(302, std::string(key) + " is not a Boolean", &v);
    return v.get<bool>();
}

// Any JSON number.
inline double number(const json& j, const char* key) {
    const json& v = member(j, key);
    if (!v.is_number())
        throw json::type_error::create(302, std::string(key) + " is not a number", &v);
    return v.get<double>();
}

// A whole number that fits a signed 64-bit integer (written as an integer, or
// as a number with no fractional part).
inline std::int64_t integer(const json& j, const char* key) {
    const json& v = member(j, key);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    throw json::type_error::create(302, std::string(key) + " is not a whole number", &v);
}

inline std::optional<std::string> optionalString(const json& j, const char* key) {
    if (!present(j, key)) return std::nullopt;
    return string(j, key);
}

inline std::optional<std::int64_t> optionalInteger(const json& j, const char* key) {
    if (!present(j, key)) return std::nullopt;
    return integer(j, key);
}

}  // namespace hc::jsonfields
