#include "Mirror/NameRepair.h"

namespace hc {

std::string repairName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '/') {
            out.push_back(':');
        } else if (c != '\0') {
            out.push_back(c);
        }
    }
    if (out.empty() || out == "." || out == "..") return "Untitled";
    return out;
}

std::string unreadableItemName(std::string_view id) {
    // Count characters, not bytes, so a multi-byte character is never cut.
    std::size_t end = 0;
    for (int chars = 0; end < id.size() && chars < 8; ++chars) {
        ++end;
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    }
    return "Unreadable item " + std::string(id.substr(0, end));
}

}  // namespace hc
