#pragma once

#include <string>
#include <string_view>

namespace hc {

// True when every byte of `text` is below 0x80.
bool isASCII(std::string_view text);

// Unicode canonical composition (NFC) of UTF-8 text. Ill-formed UTF-8 sequences
// become U+FFFD.
std::string nfc(std::string_view text);

// The key under which names are compared, case-insensitively and without regard
// to normalisation: the NFC form, then the full default (locale-independent)
// lower-case mapping. The lower-cased text is not normalised again. Name tags,
// the mirror's lookups, uploads and the mounted drive all use this one function.
std::string nameKey(std::string_view name);

// The full default (locale-independent) upper-case mapping of UTF-8 text.
std::string upperCased(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace hc
