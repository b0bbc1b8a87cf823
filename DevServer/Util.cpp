/*
 * Supplies the service's clock, random ids and codes, text encodings, digests and HTML escaping as
 * free functions that share no mutable state. makeId and makeCode draw on randomBytes, and makeId
 * formats its bytes through hex. Digests come back as raw bytes in a std::string, so a caller that
 * needs text passes them through hex or base64url. A failed OpenSSL call ends the process, while
 * malformed base64url input yields nullopt.
 */
#include "Util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace hcdev {

// Reads the wall clock, so a later call can return a smaller value when the system time is set
// back.
int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of 0 skips the random source and gives an empty string. The count is narrowed to
    // int, so it must not exceed INT_MAX.
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        std::fputs("halcyra-devserver: the random source failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string makeId() {
    std::string b = randomBytes(16);
    // Sets the UUID version, 4, in the high half of byte 6, then the variant bits 10 at the top of
    // byte 8: 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
    std::string h = hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

std::string makeCode() {
    // Rejection sampling keeps every code equally likely.
    for (;;) {
        std::string b = randomBytes(4);
        uint32_t v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        // Without this, the top 967,296 values would make the codes 000000 to 967295 slightly
        // likelier than the rest.
        if (v >= 4294000000u) continue;  // largest multiple of 10^6 below 2^32
        char buf[8];
        // Leading zeros are kept: v = 1000042 gives "000042".
        std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
        return buf;
    }
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet; the two must change together. Padding and the "+" and "/" of plain
// base64 give -1.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::string base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte makes two characters and two make three, without padding. The unused low
    // bits are zero, as fromBase64url demands: the byte 0xff becomes "_w".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> fromBase64url(std::string_view text) {
    // A single character left over carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = decodeChar(c);
        if (v < 0) return std::nullopt;
        // Old bits are never cleared from acc; they shift out at the top, and only the lowest
        // `bits` bits still count. "_w" gives 63 and 48, so acc is 4080: the byte is 4080 >> 4 =
        // 0xff and the four bits left are zero.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero, so that every byte string has one text form.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be unsigned here: a negative char would index before the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        std::fputs("halcyra-devserver: SHA-256 failed\n", stderr);
        std::abort();
    }
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSha256(std::string_view key, std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md, &len)) {
        std::fputs("halcyra-devserver: HMAC failed\n", stderr);
        std::abort();
    }
    return std::string(reinterpret_cast<char*>(md), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences pile up in diff instead of ending the loop, so the time taken doesn't show
        // where the first one is.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Works in one pass, so its own output isn't escaped again, but text that is already escaped is:
// "&lt;" becomes "&amp;lt;".
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace hcdev
