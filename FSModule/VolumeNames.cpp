/*
 * Free functions that keep no state between calls, so they need no set-up or order. The two UTF-8
 * helpers split the work of the repair: one measures a good sequence, the other says how far to
 * skip a bad one. The volume identifier is built on the standardized path, so a change to that
 * normalisation changes identifiers too.
 */
#include "VolumeNames.h"

#include <cstdio>
#include <system_error>

#include "Crypto/HCCrypto.h"
#include "Support/NameKey.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// Length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // Only the second byte's range depends on the lead: E0 80 would be overlong, ED A0 a
        // surrogate, F0 80 overlong and F4 90 above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, since a name may end in mid-sequence.
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

// Bytes that belong to the broken sequence starting at `i`: the lead byte
// and the continuation bytes that could still have followed it (the
// "maximal subpart" rule), so each broken sequence becomes one U+FFFD.
size_t brokenLength(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t expected = c >= 0xF0 && c <= 0xF4 ? 4
                            : c >= 0xE0            ? (c <= 0xEF ? 3 : 1)
                            : c >= 0xC2            ? 2
                                                   : 1;
    size_t k = i + 1;
    // E2 82 41 stops at 41 and gives 2, so the "A" survives the repair; ED A0 80 gives 1 at each
    // byte, so three replacements.
    while (k < s.size() && k - i < expected) {
        const unsigned char b = static_cast<unsigned char>(s[k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == i + 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
        ++k;
    }
    return k - i;
}

}  // namespace

std::string repairedUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    while (i < bytes.size()) {
        if (size_t n = sequenceLength(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // At least 1, as the lead byte is counted, so the loop ends.
            i += brokenLength(bytes, i);
        }
    }
    return out;
}

bool lookupAnswers(std::string_view asked, std::string_view stored) {
    if (asked == stored) return true;
    return nfc(asked) == nfc(stored);
}

DataFolderKind probeDataFolder(const fs::path& folder) {
    std::error_code ec;
    // With an error code instead of a throw, a folder that can't be examined also counts as
    // missing.
    if (!fs::is_directory(folder, ec)) return DataFolderKind::missing;
    // Existence tests by path; the kind of item does not matter.
    if (fs::exists(fs::symlink_status(folder / "drive.sqlite", ec)))
        return DataFolderKind::recognised;
    if (fs::exists(fs::symlink_status(folder / "session.json", ec)))
        return DataFolderKind::recognised;
    return DataFolderKind::notRecognised;
}

fs::path standardizedPath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
    fs::path normal = absolute.lexically_normal();
    // Normalising "/tmp/data/" keeps its last slash, which would give the same folder a second
    // identifier; the size test spares the root "/".
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string volumeIdentifier(const fs::path& folder) {
    const std::string text = "halcyra:" + standardizedPath(folder).string();
    const std::string hex = sha256Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    uint8_t b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // The high four bits become the version, the low four stay hash: 52 in the header's example.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 digits, 4 hyphens and the terminating null.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace hc
