/*
 * Normalises and case-maps UTF-8 text through ICU's C functions, which work on UTF-16. Text is
 * converted, passed through nfc16, mapCase or both, and converted back, with check turning a
 * failed status into an exception at each stage. nfc and nameKey skip all this for pure ASCII.
 * isValidUTF8 stands apart: it converts nothing and refuses ill-formed input, where the
 * conversions substitute U+FFFD.
 */
#include "Support/NameKey.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace hc {

namespace {

// ICU warnings are not failures and pass. The conversions rely on this: a result that fills its
// buffer exactly leaves no room for a terminator, which ICU reports as a warning.
void check(UErrorCode status, const char* what) {
    if (!U_FAILURE(status)) return;
    // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
    std::string message(what);
    message.append(": ").append(u_errorName(status));
    throw std::runtime_error(message);
}

// Guards the narrowing to ICU's int32_t lengths. Output buffers are checked too, so with three
// units of room per input unit the real limit on the input is about a third of this one.
int32_t length32(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX / 4)) throw std::length_error("text too long");
    return static_cast<int32_t>(n);
}

std::u16string toUTF16(std::string_view text) {
    std::u16string out(text.size(), u'\0');  // UTF-16 never needs more units than UTF-8 bytes
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length32(out.size()), &written, text.data(),
                         length32(text.size()), 0xFFFD, nullptr, &status);
    check(status, "UTF-8 conversion");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string toUTF8(const std::u16string& text) {
    std::string out(text.size() * 3, '\0');  // at most 3 bytes per UTF-16 unit
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length32(out.size()), &written, text.data(),
                       length32(text.size()), 0xFFFD, nullptr, &status);
    check(status, "UTF-8 conversion");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::u16string nfc16(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    check(status, "NFC");
    const int32_t len = length32(text.size());
    // Text already in NFC is returned as it is. ICU functions do nothing when the status they
    // receive holds a failure, so it is cleared before the full normalisation.
    if (unorm2_isNormalized(nfc, text.data(), len, &status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    std::u16string out(text.size() * 3 + 1, u'\0');
    int32_t n = unorm2_normalize(nfc, text.data(), len, out.data(), length32(out.size()), &status);
    // On overflow ICU returns the length it needs, so a second run with exactly that much room
    // fits. The status must be reset first, or that run would do nothing.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), u'\0');
        status = U_ZERO_ERROR;
        n = unorm2_normalize(nfc, text.data(), len, out.data(), length32(out.size()), &status);
    }
    check(status, "NFC");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::u16string mapCase(const std::u16string& text, CaseMap map) {
    // Full case mappings expand a unit to at most 3 units.
    std::u16string out(text.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root rules; a null pointer would select the process's
    // default locale, and keys could then differ between machines.
    int32_t n =
        map(out.data(), length32(out.size()), text.data(), length32(text.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), u'\0');
        status = U_ZERO_ERROR;
        n = map(out.data(), length32(out.size()), text.data(), length32(text.size()), "", &status);
    }
    check(status, "case mapping");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string nfc(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return toUTF8(nfc16(toUTF16(text)));
}

std::string nameKey(std::string_view name) {
    if (isASCII(name)) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // Composing first gives both spellings of an accented letter one key: "E" followed by U+0301
    // becomes U+00C9 and then U+00E9, just as a precomposed capital does.
    return toUTF8(mapCase(nfc16(toUTF16(name)), u_strToLower));
}

std::string upperCased(std::string_view text) {
    return toUTF8(mapCase(toUTF16(text), u_strToUpper));
}

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t i = 0;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto length = static_cast<int32_t>(bytes.size());
    while (i < length) {
        UChar32 c;
        // Moves i past the sequence it reads and sets c negative if that is ill-formed, as for the
        // overlong C0 80. Empty input never gets here and counts as valid.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace hc
