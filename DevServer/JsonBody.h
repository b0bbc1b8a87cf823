#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace hcdev {

// Strict reading of a JSON request body: the body is one object, a required
// member is present, not null and of its type; an optional member may be
// missing or null. Every failure is a 400 naming the member.
class JsonBody {
  public:
    // An empty body counts as {}.
    static JsonBody parse(const std::string& text);

    std::string str(const char* name) const;
    std::optional<std::string> optStr(const char* name) const;
    int64_t i64(const char* name) const;
    std::optional<int64_t> optI64(const char* name) const;
    bool boolean(const char* name) const;
    std::optional<bool> optBool(const char* name) const;
    const nlohmann::json& array(const char* name) const;
    bool has(const char* name) const;

  private:
    explicit JsonBody(nlohmann::json j) : j_(std::move(j)) {}
    const nlohmann::json* member(const char* name) const;
    nlohmann::json j_;
};

// Reads a JSON value as a signed 64-bit integer; nullopt when it is anything else.
std::optional<int64_t> asInt64(const nlohmann::json& v);

}  // namespace hcdev
