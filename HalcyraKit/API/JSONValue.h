#pragma once

// Untyped JSON values for request bodies.
//
// AnyCodable is one JSON scalar: a string, a 64-bit integer, a Boolean or null.
// Request bodies are maps from member name to AnyCodable (`AnyCodable::Map`).
// AnyEncodable wraps any value that can be written as JSON and writes exactly
// what that value writes, adding no level of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace hc {

class AnyCodable {
  public:
    enum class Kind { s, i, b, n };
    using Map = std::map<std::string, AnyCodable>;

    static AnyCodable s(std::string value) { return AnyCodable(Storage(std::move(value))); }
    static AnyCodable i(int64_t value) { return AnyCodable(Storage(value)); }
    static AnyCodable b(bool value) { return AnyCodable(Storage(value)); }
    static AnyCodable n() { return AnyCodable(Storage(std::monostate{})); }

    AnyCodable() : AnyCodable(n()) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The payload; each throws std::bad_variant_access for another kind.
    const std::string& string() const { return std::get<std::string>(value_); }
    int64_t integer() const { return std::get<int64_t>(value_); }
    bool boolean() const { return std::get<bool>(value_); }

    friend bool operator==(const AnyCodable&, const AnyCodable&) = default;

  private:
    // Alternative order matches Kind.
    using Storage = std::variant<std::string, int64_t, bool, std::monostate>;
    explicit AnyCodable(Storage v) : value_(std::move(v)) {}
    Storage value_;
};

// Sets body[key] to the string `value` when there is one; an absent value
// leaves the member out.
inline void putIf(AnyCodable::Map& body, const char* key, const std::optional<std::string>& value) {
    if (value) body[key] = AnyCodable::s(*value);
}

// Writing: s as a string, i as an integer, b as true/false, n as null.
void to_json(nlohmann::json& j, const AnyCodable& v);
void to_json(nlohmann::ordered_json& j, const AnyCodable& v);
// Reading one value: a Boolean gives b; else a signed 64-bit integer gives i;
// else a string gives s; anything else (null, fractions, integers beyond 64
// bits, arrays, objects) gives n. Never fails.
void from_json(const nlohmann::json& j, AnyCodable& v);
void from_json(const nlohmann::ordered_json& j, AnyCodable& v);

class AnyEncodable {
  public:
    template <class T>
    requires(
        !std::is_same_v<std::remove_cvref_t<T>, AnyEncodable> &&
        std::is_constructible_v<nlohmann::json, const std::remove_cvref_t<T>&> &&
        std::is_constructible_v<nlohmann::ordered_json,
                                const std::remove_cvref_t<T>&>) explicit AnyEncodable(T&& value)
        : value_(std::make_shared<Model<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}

    // What the wrapped value writes.
    void encode(nlohmann::json& j) const { value_->encode(j); }
    void encode(nlohmann::ordered_json& j) const { value_->encode(j); }

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void encode(nlohmann::json& j) const = 0;
        virtual void encode(nlohmann::ordered_json& j) const = 0;
    };
    template <class T>
    struct Model final : Concept {
        template <class U>
        explicit Model(U&& v) : value(std::forward<U>(v)) {}
        void encode(nlohmann::json& j) const override { j = value; }
        void encode(nlohmann::ordered_json& j) const override { j = value; }
        T value;
    };
    std::shared_ptr<const Concept> value_;
};

// A template, so that no other value is converted to AnyEncodable on the way.
template <class J, class T>
requires std::is_same_v<T, AnyEncodable>
void to_json(J& j, const T& v) {
    v.encode(j);
}

}  // namespace hc
