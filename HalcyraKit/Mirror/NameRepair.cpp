#include "Mirror/NameRepair.h"

#include "Support/Naming.h"

namespace hc {

namespace {

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The end of the longest prefix of `text` of at most `limit` bytes that does
// not split a UTF-8 sequence.
std::size_t boundaryAtOrBefore(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t end = limit;
    while (end > 0 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
    return end;
}

// The length of the UTF-8 sequence at `at` when it encodes a bidirectional
// embedding, override or isolate control (U+202A to U+202E, U+2066 to
// U+2069); 0 otherwise. The directional marks (U+061C, U+200E, U+200F) are
// ordinary in right-to-left names and reorder nothing around them.
std::size_t bidiControlLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) {
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
    };
    const unsigned char a = byte(0), b = byte(1), c = byte(2);
    if (a != 0xE2) return 0;
    if (b == 0x80 && c >= 0xAA && c <= 0xAE) return 3;    // LRE, RLE, PDF, LRO, RLO
    if (b == 0x81 && c >= 0xA6 && c <= 0xA9) return 3;    // LRI, RLI, FSI, PDI
    return 0;
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One pass of the character rules: "/" to ":", controls removed,
// bidirectional formatting characters made visible.
std::string mapCharacters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (const std::size_t bidi = bidiControlLength(name, i)) {
            // Shown, not removed: the name's true order stays recognisable.
            out.append(replacementCharacter);
            i += bidi - 1;
        } else if (c == '/') {
            out.push_back(':');
        } else if (c < 0x20 || c == 0x7F) {
            // C0 controls (NUL included) and DEL are dropped.
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            ++i;  // a C1 control, U+0080 to U+009F
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::string displayName(std::string_view remoteName) {
    std::string out = mapCharacters(remoteName);
    // Removing a control from ill-formed UTF-8 can join bytes into a new one.
    for (std::string again = mapCharacters(out); again != out; again = mapCharacters(out))
        out = std::move(again);
    if (out.empty() || out == "." || out == "..") return "Untitled";
    if (out.size() <= maxNameBytes) return out;

    const std::size_t dot = out.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && out.size() - dot <= maxExtensionBytes + 1;
    if (hasExtension) {
        const std::string_view extension = std::string_view(out).substr(dot);
        const std::size_t stemEnd = boundaryAtOrBefore(std::string_view(out).substr(0, dot),
                                                       maxNameBytes - extension.size());
        if (stemEnd > 0) return out.substr(0, stemEnd) + std::string(extension);
    }
    std::string cut = out.substr(0, boundaryAtOrBefore(out, maxNameBytes));
    // A cut can only end in "." or ".." when the name began with dots.
    if (cut.empty() || cut == "." || cut == "..") return "Untitled";
    return cut;
}

std::string distinguishedName(std::string_view name, std::string_view tag) {
    const std::string whole(name);
    const std::string suffix = " (" + std::string(tag) + ")";
    std::string stem = deletingPathExtension(whole);
    std::string extension = whole.substr(stem.size());  // "" or ".ext"
    if (suffix.size() + extension.size() >= maxNameBytes) {
        stem = whole;
        extension.clear();
    }
    stem.resize(boundaryAtOrBefore(stem, maxNameBytes - suffix.size() - extension.size()));
    return stem + suffix + extension;
}

std::string unreadableItemName(std::string_view id) {
    // Count characters, not bytes, so a multi-byte character is never cut.
    std::size_t end = 0;
    for (int chars = 0; end < id.size() && chars < 8; ++chars) {
        ++end;
        while (end < id.size() && isContinuation(static_cast<unsigned char>(id[end]))) ++end;
    }
    return "Unreadable item " + std::string(id.substr(0, end));
}

}  // namespace hc
