#pragma once

#include <string>

namespace hc {

// A random (version 4) UUID in upper-case canonical form,
// e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
std::string makeUUID();

// True when `text` is a UUID in canonical 8-4-4-4-12 form (either case).
bool isUUID(const std::string& text);

}  // namespace hc
