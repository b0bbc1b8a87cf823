/*
 * Plays the sender of a file request: it seals a file key and a name to the owner's public key,
 * encrypts the content in pieces and posts the result. sealRequestItem chains an ephemeral key
 * agreement, HKDF and AES-GCM, while sealContent encrypts under the file key directly, so both
 * must be given the same file key for the item to open. OpenSSL failures go to fail, which throws,
 * and the unique_ptr owners release their handles on the way out.
 */
#include "common/RequestSender.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace hctest {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("request sealing: ") + what);
}

using PKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using PCtx = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;

// The pointer borrows from `s` and is good only while that string lives unchanged.
const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        fail("random");
    }
    return out;
}

// AES-256-GCM: nonce, cipher text, tag when `withNonce`; else cipher text, tag.
std::string gcmSeal(const std::string& key, const std::string& nonce, const std::string& aad,
                    const std::string& plain, bool withNonce) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    // GCM keeps the length of the plain text, so only the 16-byte tag is added: 5 plain bytes give
    // 21, or 33 with the 12-byte nonce in front.
    std::string out(plain.size() + 16, '\0');
    int len = 0;
    // The cipher comes first, then the nonce length, then key and nonce. The key must hold 32
    // bytes and the nonce 12, because OpenSSL reads those amounts from bare pointers. The update
    // with a null output feeds in the additional data, which has to precede the plain text.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) {
        fail("cipher set-up");
    }
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), static_cast<int>(plain.size())) != 1) {
        fail("encrypt");
    }
    // Finishing a GCM encryption writes no further cipher text, so the tag can go directly behind
    // the plain text's length. It can be fetched only after this final call.
    if (EVP_EncryptFinal_ex(ctx.get(), o + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1) {
        fail("tag");
    }
    return withNonce ? nonce + out : out;
}

PKey publicKeyFrom(const std::string& point) {
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(),
                                                                   OSSL_PARAM_BLD_free);
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        fail("public key parameters");
    }
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                              OSSL_PARAM_free);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        fail("the owner's public key is not a P-256 point");
    }
    // Takes ownership before the next check, so that a throw there still frees the key.
    PKey out(key, EVP_PKEY_free);
    PCtx check(EVP_PKEY_CTX_new(out.get(), nullptr), EVP_PKEY_CTX_free);
    // A point off the curve is refused here, before a secret is ever agreed with it.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) fail("the point is not on the curve");
    return out;
}

// Runs HKDF's extract and expand steps in one derive call. The size of `out` asks for 32 bytes,
// which is the length of an AES-256 key. Digest, salt, key and info must all be set between the
// init and the derive.
std::string hkdf(const std::string& secret, const std::string& salt, const std::string& info) {
    PCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    std::string out(32, '\0');
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(secret), static_cast<int>(secret.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
        fail("HKDF");
    }
    return out;
}

// Fills from the last byte backwards, so the low byte ends up last: 258 becomes 00 00 00 00 00 00
// 01 02.
std::string be64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    return out;
}

}  // namespace

std::pair<std::string, std::string> makeP256KeyPair() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) fail("key generation");
    std::string point(65, '\0');
    std::size_t len = 0;
    // 65 bytes is the uncompressed form, a marker byte and two 32-byte coordinates. The length
    // check refuses a compressed point, which would have 33.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()),
                                        point.size(), &len) != 1 ||
        len != 65) {
        fail("public point");
    }
    // Starting from null makes OpenSSL allocate the number, which this function then has to free.
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) fail("scalar");
    std::string scalar(32, '\0');
    // Pads with leading zeros, so a scalar that needs only 31 bytes still fills 32.
    int ok = BN_bn2binpad(priv, reinterpret_cast<unsigned char*>(scalar.data()), 32);
    // Freed before the result is checked, so the throw below can't leak the scalar; this variant
    // also wipes it.
    BN_clear_free(priv);
    if (ok != 32) fail("scalar");
    return {scalar, point};
}

SealedRequestItem sealRequestItem(const std::string& fileKey, const std::string& name,
                                  const std::string& requestId, const std::string& ownerPublicKey) {
    if (fileKey.size() != 32) fail("the file key must be 32 bytes");
    PKey owner = publicKeyFrom(ownerPublicKey);
    // A new pair for each item gives each item its own agreed secret, even for the same owner and
    // request.
    PKey eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!eph) fail("key generation");
    PCtx derive(EVP_PKEY_CTX_new(eph.get(), nullptr), EVP_PKEY_CTX_free);
    std::string shared(32, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t len = shared.size();
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), owner.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(shared.data()), &len) != 1 ||
        len != 32) {
        fail("key agreement");
    }
    // The request's id in the salt binds the key to that request: the same secret under another id
    // derives a different key.
    std::string kek = hkdf(shared, "hc1/inbound/" + requestId, "hc1/request");
    std::string point(65, '\0');
    if (EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()),
                                        point.size(), &len) != 1 ||
        len != 65) {
        fail("public point");
    }
    SealedRequestItem item;
    // Both values are sealed under the same key, so each draws its own nonce; repeating one would
    // break GCM. The file key comes to 12 + 32 + 16 = 60 bytes, or 80 characters of base64url.
    item.sealedKey = base64url(gcmSeal(kek, randomBytes(12), "hc1/rk", fileKey, true));
    item.sealedName = base64url(gcmSeal(kek, randomBytes(12), "hc1/rn", name, true));
    item.ephemeralPublicKey = base64url(point);
    return item;
}

std::string sealContent(const std::string& plain, const std::string& fileKey) {
    const std::size_t piece = 1048576;
    // Rounds up: 1048577 bytes make two pieces, the second holding one byte, and are stored as
    // 1048577 + 32 = 1048609 bytes. Empty content makes no pieces, so the result is empty and has
    // no tag.
    const std::size_t count = (plain.size() + piece - 1) / piece;
    std::string out;
    out.reserve(plain.size() + 16 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // Nonces count from zero for every content, so a file key must not be used for two
        // different contents.
        std::string nonce = std::string(4, '\0') + be64(i);
        // The index ties a piece to its place and the flag marks the last one, so reordered or
        // cut-off pieces fail to open. With two pieces the flags are 0 and 1. The flag is built by
        // length because a zero byte in a C string would be lost.
        std::string aad = "hc1/piece" + be64(i) + std::string(1, i + 1 == count ? '\x01' : '\0');
        out += gcmSeal(fileKey, nonce, aad, plain.substr(i * piece, piece), false);
    }
    return out;
}

HttpResponse sendRequestItem(const std::string& baseURL, const std::string& requestId,
                             const SealedRequestItem& item, int64_t size,
                             const std::string& stored) {
    // `size` is sent as given and not compared with `stored`.
    return HttpClient(baseURL).request(
        "POST", "v1/inbound/" + requestId + "/items", stored,
        {"Content-Type: application/octet-stream", "Halcyra-Size: " + std::to_string(size),
         "Halcyra-Sealed-Key: " + item.sealedKey, "Halcyra-Sealed-Name: " + item.sealedName,
         "Halcyra-Ephemeral-Public-Key: " + item.ephemeralPublicKey});
}

}  // namespace hctest
