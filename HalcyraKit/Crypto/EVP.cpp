/*
 * Runs AES-256-GCM, HKDF, HMAC and SHA-256 through OpenSSL and turns library failures into
 * PlatformError, except in gcmOpen, which answers false. Algorithm objects are fetched on first
 * use after setUpOpenSSL and shared by the process. Cipher and HMAC contexts live per thread, so
 * calls on different threads share no mutable context. Each sealing or opening loads key and nonce
 * first, then associated data, then the content, and deals with the tag last. Pointers carry no
 * length, so callers must supply buffers of the sizes given in the header.
 */
#include "Crypto/EVP.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>
#include <string>

#include "Crypto/HCCrypto.h"
#include "Support/OpenSSLSetup.h"

namespace hc::evp {

namespace {

// OpenSSL keeps a per-thread error queue; emptying it stops this failure from being mistaken for
// that of a later, unrelated call.
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw HCCrypto::PlatformError(std::string("The encryption library failed (") + what + ").");
}

const EVP_CIPHER* aes256gcm() {
    // The comma operator makes set-up run before the fetch, and C++ runs a static's initialiser
    // once even when threads race to it. The object is never freed. A null result is kept as well,
    // so later calls throw again without a new fetch.
    static EVP_CIPHER* cipher = (setUpOpenSSL(), EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (cipher == nullptr) fail("AES-256-GCM unavailable");
    return cipher;
}

const EVP_MD* sha256Digest() {
    static EVP_MD* md = (setUpOpenSSL(), EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (md == nullptr) fail("SHA-256 unavailable");
    return md;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = (setUpOpenSSL(), EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac == nullptr) fail("HMAC unavailable");
    return mac;
}

EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* kdf = (setUpOpenSSL(), EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (kdf == nullptr) fail("HKDF unavailable");
    return kdf;
}

// These deleters let unique_ptr release OpenSSL contexts, including the thread-local ones when
// their thread ends.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One context per thread and direction, bound to AES-256-GCM once; later
// operations only set key and nonce.
EVP_CIPHER_CTX* threadCipher(bool encrypt) {
    // Slot 1 encrypts and slot 0 decrypts. The returned pointer belongs to this thread and must
    // not be handed to another or freed.
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> contexts[2];
    auto& slot = contexts[encrypt ? 1 : 0];
    if (!slot) {
        const EVP_CIPHER* cipher = aes256gcm();
        // Held locally until set-up succeeds: if fail throws, the context is freed, the slot stays
        // empty and the next call starts afresh.
        std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
        if (!ctx) fail("no cipher context");
        if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) !=
            1) {
            fail("cipher set-up");
        }
        slot = std::move(ctx);
    }
    return slot.get();
}

// Runs EVP_CipherUpdate over any length (the library takes int lengths).
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    // 2^30 fits an int with room to spare. An input of 2.5 GiB goes through as steps of 1, 1 and
    // 0.5 GiB.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    while (n > 0) {
        const std::size_t step = n < kChunk ? n : kChunk;
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(step)) != 1) return false;
        // GCM works as a stream cipher and gives back as many bytes as it takes, so any other
        // count means something went wrong.
        if (static_cast<std::size_t>(written) != step) return false;
        in += step;
        if (out != nullptr) out += step;
        n -= step;
    }
    return true;
}

// A null output pointer tells OpenSSL that the bytes are authenticated but not encrypted. This has
// to run before any content is fed in.
bool addAAD(EVP_CIPHER_CTX* ctx, ByteView aad) {
    if (aad.empty()) return true;
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    const std::uint8_t* p = aad.data();
    std::size_t n = aad.size();
    while (n > 0) {
        const std::size_t step = n < kChunk ? n : kChunk;
        int written = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &written, p, static_cast<int>(step)) != 1) return false;
        p += step;
        n -= step;
    }
    return true;
}

}  // namespace

void gcmSeal(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView in,
             std::uint8_t* out, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = threadCipher(true);
    // A null cipher keeps the algorithm bound by threadCipher, while the new key and nonce restart
    // the state, clearing what an earlier message left. A nonce must never be used twice with one
    // key: GCM loses both secrecy and authenticity then.
    if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 1, nullptr) != 1) fail("encrypt set-up");
    if (!addAAD(ctx, aad)) fail("associated data");
    if (!update(ctx, out, in.data(), in.size())) fail("encrypt");
    int written = 0;
    // GCM has no padding, so this adds no bytes to `out`; it completes the tag, which can be
    // fetched only afterwards.
    if (EVP_CipherFinal_ex(ctx, out + in.size(), &written) != 1) fail("encrypt final");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
        fail("tag");
    }
}

bool gcmOpen(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView in,
             const std::uint8_t* tag, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = threadCipher(false);
    // The chain stops at the first failing step. The expected tag must be set before the final
    // call, because that is where it is compared. The cast is needed only because the control
    // function takes a non-const pointer.
    bool ok = EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 0, nullptr) == 1 && addAAD(ctx, aad) &&
              update(ctx, out, in.data(), in.size()) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                  const_cast<std::uint8_t*>(tag)) == 1;
    if (ok) {
        int written = 0;
        // Plaintext already stands in `out` before this verdict, so callers must not use it until
        // the function has returned true.
        ok = EVP_CipherFinal_ex(ctx, out + in.size(), &written) == 1;
    }
    if (!ok) {
        // A rejected tag is an ordinary answer here, so its errors are not left queued. When `out`
        // is `in`, the wipe below also destroys the sealed input.
        ERR_clear_error();
        // Never leave unverified plaintext behind.
        if (!in.empty()) OPENSSL_cleanse(out, in.size());
    }
    return ok;
}

void hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out,
                std::size_t outLength) {
    // Made anew for each derivation, so key material is not carried from one call to the next, and
    // freed on every way out.
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!ctx) fail("no HKDF context");
    // A writable array because the parameter builder takes a non-const char pointer; the length 0
    // given with it means "use strlen". The parameters only point at this and the inputs, which
    // must outlive the derive call.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // HKDF can yield at most 255 blocks of 32 bytes, 8160 in all; a larger outLength fails and
    // throws.
    if (EVP_KDF_derive(ctx.get(), out, outLength, params) != 1) fail("HKDF");
}

void hmacSha256(ByteView key, std::initializer_list<ByteView> message, std::uint8_t* out) {
    // The digest is set once per thread; each call then only starts a new MAC with its own key.
    thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> cached;
    if (!cached) {
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
        if (!ctx) fail("no HMAC context");
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) fail("HMAC set-up");
        cached = std::move(ctx);
    }
    EVP_MAC_CTX* ctx = cached.get();
    // A null key would make the context reuse the previous key; never pass one.
    static const std::uint8_t kNoKey = 0;
    const std::uint8_t* keyBytes = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx, keyBytes, key.size(), nullptr) != 1) fail("HMAC key");
    // Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} give the same MAC. A
    // caller that must tell them apart has to encode the lengths itself.
    for (const ByteView& part : message) {
        if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) fail("HMAC");
    }
    std::size_t written = 0;
    // 32 is the room promised at `out`, and any other output length is treated as a failure.
    if (EVP_MAC_final(ctx, out, &written, 32) != 1 || written != 32) fail("HMAC final");
}

// Hashes in one call with no cached context; empty data is valid and gives the digest of the empty
// message.
void sha256(ByteView data, std::uint8_t* out) {
    unsigned int written = 0;
    if (EVP_Digest(data.data(), data.size(), out, &written, sha256Digest(), nullptr) != 1 ||
        written != 32) {
        fail("SHA-256");
    }
}

}  // namespace hc::evp
