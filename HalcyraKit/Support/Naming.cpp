#include "Support/Naming.h"

namespace hc {

namespace {

// Position of the "." that starts the extension, or npos when there is none.
std::string::size_type extensionDot(const std::string& name) {
    const auto slash = name.find_last_of('/');
    const auto componentStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = name.find_last_of('.');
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
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

}  // namespace hc
