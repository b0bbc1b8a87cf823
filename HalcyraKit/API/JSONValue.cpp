/*
 * Converts between AnyCodable and both nlohmann JSON types. One write and one read template hold
 * the rules, and the overloads at the end forward to them, so both types behave alike.
 */
#include "API/JSONValue.h"

#include <limits>

namespace hc {

namespace {

template <class J>
void write(J& j, const AnyCodable& v) {
    switch (v.kind()) {
        case AnyCodable::Kind::s:
            j = v.string();
            return;
        case AnyCodable::Kind::i:
            j = v.integer();
            return;
        case AnyCodable::Kind::b:
            j = v.boolean();
            return;
        case AnyCodable::Kind::n:
            j = nullptr;
            return;
    }
}

template <class J>
AnyCodable read(const J& j) {
    if (j.is_boolean()) return AnyCodable::b(j.template get<bool>());
    // Must precede the is_number_integer test, which is also true for unsigned values.
    // 9223372036854775808, one above the int64_t maximum, becomes null instead of wrapping to a
    // negative number.
    if (j.is_number_unsigned()) {
        const auto u = j.template get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return AnyCodable::i(static_cast<int64_t>(u));
        return AnyCodable::n();
    }
    if (j.is_number_integer()) return AnyCodable::i(j.template get<int64_t>());
    if (j.is_string()) return AnyCodable::s(j.template get<std::string>());
    // Fractions, arrays, objects and null end here.
    return AnyCodable::n();
}

}  // namespace

void to_json(nlohmann::json& j, const AnyCodable& v) {
    write(j, v);
}
void to_json(nlohmann::ordered_json& j, const AnyCodable& v) {
    write(j, v);
}
void from_json(const nlohmann::json& j, AnyCodable& v) {
    v = read(j);
}
void from_json(const nlohmann::ordered_json& j, AnyCodable& v) {
    v = read(j);
}

}  // namespace hc
