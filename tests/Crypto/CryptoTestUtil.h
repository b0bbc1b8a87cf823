/*
 * Converts between literals, hex text and byte vectors, and runs AES-GCM, HMAC and HKDF step by
 * step so that a test can compare two separate results. rawHkdf is built on rawHmacSha256; the
 * helpers share no mutable state.
 */
#pragma once

// Helpers of the cipher tests: hex text, and independent computations straight
// through OpenSSL (no code of the library) to cross-check byte layouts.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte, so "feff" gives FE FF. An odd length throws, and std::stoi throws for
// a pair with no hex digit in it.
inline Bytes fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Counts up from `start` and wraps after 255: sequence(12, 100) gives 64 65 ... 6f.
inline Bytes sequence(std::size_t n, std::uint8_t start = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

// AES-256-GCM decryption through OpenSSL's one-shot EVP calls; nullopt when the
// tag does not verify.
inline std::optional<Bytes> rawGcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                       const Bytes& ciphertext, const Bytes& tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 16 spare bytes keep out.data() pointing at storage when the ciphertext is empty. They
    // are cut off again at the end.
    Bytes out(ciphertext.size() + 16);
    int len = 0;
    // The order matters: the nonce length is set before the nonce, the associated data goes in
    // before the ciphertext, and the tag is set before the final call. A null output pointer marks
    // the input as associated data.
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) ==
            1;
    int fin = 0;
    // Only this call verifies the tag. Until it succeeds, the bytes in `out` are unauthenticated,
    // so a failure returns nullopt instead of them.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(ciphertext.size());
    return out;
}

inline Bytes rawHmacSha256(const Bytes& key, const Bytes& message) {
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         out.data(), &len);
    return out;
}

// HKDF-SHA256 (RFC 5869) written out from its definition over HMAC.
inline Bytes rawHkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
    Bytes prk = rawHmacSha256(salt, ikm);
    Bytes okm, t;
    // Each block is the HMAC of the previous block, the info and a counter starting at 1; the
    // first has no previous block. For 42 bytes two rounds give 64, which are then cut. The
    // counter is one byte, so `length` must not exceed 255 * 32 = 8160.
    for (std::uint8_t i = 1; okm.size() < length; ++i) {
        Bytes msg = t;
        msg.insert(msg.end(), info.begin(), info.end());
        msg.push_back(i);
        t = rawHmacSha256(prk, msg);
        okm.insert(okm.end(), t.begin(), t.end());
    }
    okm.resize(length);
    return okm;
}

}  // namespace cryptotest
