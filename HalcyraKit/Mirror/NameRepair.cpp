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

// The character that the UTF-8 sequence of one to three bytes at `at`
// encodes, with its length; length 0 where no such sequence starts (a
// continuation byte, the lead of a longer or cut-off sequence). Every
// character a name may not hold is among these.
struct ShortCharacter {
    char32_t c = 0;
    std::size_t length = 0;
};

ShortCharacter shortCharacterAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) {
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
    };
    const unsigned char a = byte(0), b = byte(1), c = byte(2);
    if (a < 0x80) return {a, 1};
    if (a >= 0xC2 && a <= 0xDF && isContinuation(b))
        return {static_cast<char32_t>(((a & 0x1F) << 6) | (b & 0x3F)), 2};
    if (a >= 0xE0 && a <= 0xEF && isContinuation(b) && isContinuation(c)) {
        const auto decoded =
            static_cast<char32_t>(((a & 0x0F) << 12) | ((b & 0x3F) << 6) | (c & 0x3F));
        // An overlong form is no character.
        if (decoded >= 0x800) return {decoded, 3};
    }
    return {};
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One pass of the character rules: "/" to ":", controls removed,
// bidirectional controls made visible. Bytes outside well-formed short
// sequences pass unchanged.
std::string mapCharacters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto [c, length] = shortCharacterAt(name, i);
        if (length == 0) {
            out.push_back(name[i]);
            ++i;
            continue;
        }
        if (isBidiControl(c)) {
            // Shown, not removed: the name's true order stays recognisable.
            out.append(replacementCharacter);
        } else if (c == '/') {
            out.push_back(':');
        } else if (isControlCharacter(c)) {
            // Controls (NUL included) are dropped.
        } else {
            out.append(name.substr(i, length));
        }
        i += length;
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
