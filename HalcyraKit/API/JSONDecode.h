#pragma once

// Strict reading and writing of JSON records.
//
// A required member must be present, non-null and of the member's JSON type;
// an optional member may be missing or null (both read as absent); members a
// record does not list are ignored. Integers are read exactly over the whole
// signed 64-bit range: a value outside it, or a number with a fraction or an
// exponent, is of the wrong type. Writers leave absent optionals out instead
// of writing null.
//
// The helpers are templates over the JSON value type so that they serve both
// nlohmann::json and nlohmann::ordered_json.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Error.h"

namespace hc {

// Thrown when a JSON value does not have the form of the record asked for.
// `member()` names the offending member as a path ("seq", "parts[2].etag");
// it is empty when the value as a whole is the problem.
class DecodingError : public Error {
  public:
    enum class Problem { notJSON, notObject, missing, null, wrongType };

    DecodingError(Problem problem, std::string member)
        : Error(describe(problem, member)), problem_(problem), member_(std::move(member)) {}

    Problem problem() const { return problem_; }
    const std::string& member() const { return member_; }

    // The same error for a member nested under `prefix` ("parts[2]").
    DecodingError nestedUnder(const std::string& prefix) const {
        return DecodingError(problem_, member_.empty() ? prefix : prefix + "." + member_);
    }

  private:
    static std::string describe(Problem problem, const std::string& member) {
        const std::string quoted = "\"" + member + "\"";
        switch (problem) {
            case Problem::notJSON:
                return "The data couldn't be read because it isn't valid JSON.";
            case Problem::notObject:
                return member.empty()
                           ? "The data couldn't be read because it isn't a JSON object."
                           : "The data couldn't be read because " + quoted + " isn't an object.";
            case Problem::missing:
                return "The data couldn't be read because " + quoted + " is missing.";
            case Problem::null:
                return "The data couldn't be read because " + quoted + " is null.";
            case Problem::wrongType:
                return "The data couldn't be read because " + quoted +
                       " isn't in the correct format.";
        }
        return "The data couldn't be read.";
    }

    Problem problem_;
    std::string member_;
};

namespace strict {

// Fails unless `value` is a JSON object.
template <class J>
void requireObject(const J& value) {
    if (!value.is_object()) throw DecodingError(DecodingError::Problem::notObject, "");
}

// The member `key` of the object, or nullptr when it is missing or null.
template <class J>
const J* member(const J& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The member `key`, which must be present and not null.
template <class J>
const J& requireMember(const J& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(DecodingError::Problem::missing, std::string(key));
    if (it->is_null()) throw DecodingError(DecodingError::Problem::null, std::string(key));
    return *it;
}

// Plain value readers; `key` only names the member in the error.
template <class J>
std::string stringValue(const J& value, std::string_view key) {
    if (!value.is_string())
        throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
    return value.template get_ref<const typename J::string_t&>();
}

template <class J>
int64_t int64Value(const J& value, std::string_view key) {
    if (value.is_number_unsigned()) {
        // Non-negative integers are parsed as unsigned; above INT64_MAX is out of range.
        const auto u = value.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.template get<int64_t>();
    throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
}

template <class J>
bool boolValue(const J& value, std::string_view key) {
    if (!value.is_boolean())
        throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
    return value.template get<bool>();
}

template <class J>
std::string requireString(const J& object, std::string_view key) {
    return stringValue(requireMember(object, key), key);
}

template <class J>
int64_t requireInt64(const J& object, std::string_view key) {
    return int64Value(requireMember(object, key), key);
}

template <class J>
bool requireBool(const J& object, std::string_view key) {
    return boolValue(requireMember(object, key), key);
}

template <class J>
std::optional<std::string> optionalString(const J& object, std::string_view key) {
    const J* v = member(object, key);
    if (!v) return std::nullopt;
    return stringValue(*v, key);
}

template <class J>
std::optional<int64_t> optionalInt64(const J& object, std::string_view key) {
    const J* v = member(object, key);
    if (!v) return std::nullopt;
    return int64Value(*v, key);
}

template <class J>
std::optional<bool> optionalBool(const J& object, std::string_view key) {
    const J* v = member(object, key);
    if (!v) return std::nullopt;
    return boolValue(*v, key);
}

// An array of records, each read with its from_json; an element's error is
// reported under "key[index]".
template <class T, class J>
std::vector<T> arrayValue(const J& value, std::string_view key) {
    if (!value.is_array()) throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
    std::vector<T> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
        std::string path(key);
        path.append("[").append(std::to_string(i)).append("]");
        try {
            T element{};
            from_json(value[i], element);
            out.push_back(std::move(element));
        } catch (const DecodingError& e) {
            throw e.nestedUnder(path);
        }
    }
    return out;
}

template <class T, class J>
std::vector<T> requireArray(const J& object, std::string_view key) {
    return arrayValue<T>(requireMember(object, key), key);
}

template <class T, class J>
std::optional<std::vector<T>> optionalArray(const J& object, std::string_view key) {
    const J* v = member(object, key);
    if (!v) return std::nullopt;
    return arrayValue<T>(*v, key);
}

// Writes `value` under `key` only when present.
template <class J, class T>
void putOptional(J& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Parses `text` as JSON and reads a `T` from it with strict rules; malformed
// text fails with DecodingError (notJSON).
template <class T, class J = nlohmann::json>
T decode(std::string_view text) {
    J value = J::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw DecodingError(DecodingError::Problem::notJSON, "");
    T out{};
    from_json(value, out);
    return out;
}

}  // namespace strict
}  // namespace hc

// Defines to_json/from_json for record `T` (both JSON flavours) from the
// `write(J&, const T&)` and `read(const J&, T&)` templates visible where it is used.
#define HC_JSON_RECORD_CODING(T)                            \
    void to_json(nlohmann::json& j, const T& v) {           \
        write(j, v);                                        \
    }                                                       \
    void to_json(nlohmann::ordered_json& j, const T& v) {   \
        write(j, v);                                        \
    }                                                       \
    void from_json(const nlohmann::json& j, T& v) {         \
        read(j, v);                                         \
    }                                                       \
    void from_json(const nlohmann::ordered_json& j, T& v) { \
        read(j, v);                                         \
    }
