/*
 * Builds the chain a sealed item goes through: generateP256 makes a key pair, ecdh combines one
 * side's private key with the other side's point, hkdf turns that secret into an AES key, gcmSeal
 * and gcmOpen use the key, and base64url and fromBase64url convert bytes to and from text. OpenSSL
 * objects sit in unique_ptrs, so a throw half way still releases them. Key, ECDH and sealing
 * failures throw std::runtime_error, while gcmOpen and fromBase64url answer bad input with nullopt
 * so that a test can assert on it. The functions share no state.
 */
#pragma once

// P-256, ECDH, HKDF and AES-256-GCM straight through OpenSSL, without any code
// of the library, so that the tests can check the byte layout of a sealed
// request item from both ends.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rawcrypto {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Takes a by value, so the caller's vector stays as it was; hkdf relies on this to use t again
// after building a message from it.
inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A P-256 key pair made by OpenSSL, with its raw forms.
struct KeyPair {
    // Owning and move-only, which makes KeyPair move-only too.
    Pkey pkey;
    Bytes scalar;  // 32 bytes, big-endian
    Bytes point;   // 65 bytes, 0x04 | X | Y
};

inline KeyPair generateP256() {
    KeyPair k;
    k.pkey.reset(EVP_EC_gen("P-256"));
    if (!k.pkey) throw std::runtime_error("EVP_EC_gen");
    // Starts null so that OpenSSL allocates the BIGNUM itself; the caller then owns it and has to
    // free it.
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        throw std::runtime_error("private scalar");
    k.scalar.assign(32, 0);
    // Pads on the left with zeros. A scalar whose top byte is zero would otherwise come out as 31
    // bytes and break the fixed 32-byte form. The result is checked after the BIGNUM is cleared
    // and freed, so the throw leaks nothing.
    const int ok = BN_bn2binpad(d, k.scalar.data(), 32);
    BN_clear_free(d);
    if (ok != 32) throw std::runtime_error("scalar size");
    std::size_t length = 0;
    k.point.assign(65, 0);
    if (EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(),
                                        k.point.size(), &length) != 1 ||
        length != 65 || k.point[0] != 0x04)
        throw std::runtime_error("public point");
    return k;
}

// A public key from its 65-byte uncompressed form.
inline Pkey publicKeyFromPoint(const Bytes& point) {
    // The array only borrows point's memory, so point must outlive the fromdata call. The casts
    // are there because the constructors take non-const pointers, and a length of 0 lets OpenSSL
    // measure the group name itself. prime256v1 is another name for P-256.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    // A point that OpenSSL rejects ends here as an exception, so the function does not return a
    // null key.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
        throw std::runtime_error("public key from point");
    return Pkey(pkey);
}

// ECDH: the X coordinate of the shared point.
inline Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t length = 0;
    // The derive call with a null buffer only reports the size needed; the second call writes the
    // secret, 32 bytes for P-256.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        throw std::runtime_error("ECDH");
    Bytes out(length);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) throw std::runtime_error("ECDH");
    out.resize(length);
    return out;
}

inline Bytes hmacSha256(const Bytes& key, const Bytes& message) {
    Bytes out(32);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         out.data(), &length);
    return out;
}

// HKDF-SHA256 written out from RFC 5869 over HMAC.
inline Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
    // Extract step: the salt is the HMAC key and the input secret is the message, not the other
    // way round.
    const Bytes prk = hmacSha256(salt, ikm);
    Bytes okm, t;
    // Expand step: block i is HMAC(prk, previous block | info | i), with an empty previous block
    // in round 1. The counter is one byte, so length must not exceed 255 * 32 = 8160. A 32-byte
    // key takes one round; 40 bytes would take two, giving 64 that are cut to 40.
    for (std::uint8_t i = 1; okm.size() < length; ++i) {
        Bytes message = concat(t, info);
        message.push_back(i);
        t = hmacSha256(prk, message);
        okm = concat(okm, t);
    }
    okm.resize(length);
    return okm;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM: nonce | ciphertext | tag.
inline Bytes gcmSeal(const Bytes& key, const Bytes& plaintext, std::string_view aad) {
    // The key must hold 32 bytes, since the cipher reads that many without seeing the vector's
    // size. A fresh nonce per call makes two boxes of the same plaintext differ.
    const Bytes nonce = randomBytes(12);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out = nonce;
    // Room for nonce, ciphertext and tag: a 32-byte key gives a box of 60 bytes, an empty
    // plaintext one of 28.
    out.resize(12 + plaintext.size() + 16);
    int length = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out.data() + 12, &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                            out.data() + 12 + plaintext.size()) == 1;
    if (!ok) throw std::runtime_error("GCM seal");
    return out;
}

// Opens nonce | ciphertext | tag; nothing when the tag does not verify.
inline std::optional<Bytes> gcmOpen(const Bytes& key, const Bytes& box, std::string_view aad) {
    // 28 is the 12-byte nonce plus the 16-byte tag. Without this check the subtraction below would
    // wrap around for a shorter box.
    if (box.size() < 28) return std::nullopt;
    const std::size_t n = box.size() - 28;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The 16 spare bytes keep out.data() non-null even for an empty plaintext; a null output would
    // turn the call into an associated-data update.
    Bytes out(n + 16);
    Bytes tag(box.end() - 16, box.end());
    int length = 0;
    int final = 0;
    bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &length, box.data() + 12, static_cast<int>(n)) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &final) == 1;
    // By now out may hold decrypted bytes that failed the tag check, so they are dropped and not
    // returned.
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

// base64url without padding, written out from RFC 4648 section 5.
inline std::string base64url(const Bytes& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Three bytes become four characters of 6 bits, highest first: 4D 61 6E gives v = 0x4D616E and
    // the text "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One left-over byte gives two characters and two give three, the missing low bits being
        // zero. The single byte 04 becomes "BA", and 65 bytes become 21 * 4 + 3 = 87 characters.
        unsigned v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

// Returns nullopt for a character outside the alphabet, '=' padding included. Empty text gives an
// empty vector, not nullopt.
inline std::optional<Bytes> fromBase64url(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A single left-over character carries 6 bits, too few for a byte, so no encoder produces such
    // a length.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Emits a byte once 8 bits are waiting: "TW" is 19 and 22, so buffer is 1238 with 12 bits,
        // and 1238 >> 4 gives 4D with 4 bits left over. Older bits may shift off the top of buffer
        // because they have already been written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace rawcrypto
