#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hc {

// A byte string.
using Bytes = std::vector<std::uint8_t>;

// The bytes of a text (no copy), for feeding strings to byte-oriented code.
inline std::span<const std::uint8_t> byteSpan(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The URL-safe base64 alphabet without padding: standard base64 with "+" -> "-",
// "/" -> "_" and every "=" removed. This is how byte strings travel in JSON and
// sit in the mirror database.
std::string base64URL(std::span<const std::uint8_t> bytes);

// Reads base64url text back. Also accepts the standard alphabet and text that
// carries its "=" padding. Anything else (whitespace, foreign characters, a
// length that leaves 1 when divided by 4, misplaced "=") gives nullopt.
std::optional<Bytes> fromBase64URL(std::string_view text);

}  // namespace hc
