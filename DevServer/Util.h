#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hcdev {

// Milliseconds since 1970, the unit of every time the service hands out.
int64_t nowMillis();

// Bytes from the system's random source; aborts the process when it fails, so
// that nothing ever goes on with a secret that is not fully random.
std::string randomBytes(std::size_t count);

// A fresh random UUID in lower-case canonical form: every id the service makes.
std::string makeId();

// Six decimal digits, uniformly drawn.
std::string makeCode();

std::string base64url(std::string_view bytes);
// Strict base64url without padding; nullopt for anything else.
std::optional<std::string> fromBase64url(std::string_view text);

std::string hex(std::string_view bytes);
std::string sha256(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view bytes);

// Compares two strings in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string htmlEscape(std::string_view text);

}  // namespace hcdev
