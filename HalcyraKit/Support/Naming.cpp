/*
 * Holds the tests for characters and names the drive refuses, and the splitting of names at their
 * extension. pathExtension, deletingPathExtension and numberedName all take the split point from
 * extensionDot, so they agree on what an extension is.
 */
#include "Support/Naming.h"

#include "Support/NameKey.h"

namespace hc {

bool isControlCharacter(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool isBidiControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

const std::set<std::string>& refusedItemNames() {
    static const std::set<std::string> names{".Trashes", ".Trash"};
    return names;
}

bool isRefusedItemName(std::string_view name) {
    return refusedItemNames().count(nfc(name)) > 0;
}

namespace {

// Position of the "." that starts the extension, or npos when there is none.
std::string::size_type extensionDot(const std::string& name) {
    const auto slash = name.find_last_of('/');
    const auto componentStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = name.find_last_of('.');
    // In "v1.2/notes" the last dot is at 2 and the component starts at 5, so the folder's dot is
    // not taken for an extension.
    if (dot == std::string::npos || dot <= componentStart) return std::string::npos;
    if (dot + 1 >= name.size()) return std::string::npos;
    return dot;
}

}  // namespace

std::string pathExtension(const std::string& name) {
    const auto dot = extensionDot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string deletingPathExtension(const std::string& name) {
    const auto dot = extensionDot(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string numberedName(const std::string& name, long long n) {
    if (n < 2) return name;
    const auto dot = extensionDot(name);
    if (dot == std::string::npos) return name + " " + std::to_string(n);
    // The tail from dot on still holds the ".", so none is added.
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

}  // namespace hc
