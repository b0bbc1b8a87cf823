// The recovery key, the wrapped master key and the account's P-256 key pair.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstring>
#include <memory>

#include "Crypto/EVP.h"
#include "Crypto/HCCrypto.h"
#include "Support/NameKey.h"
#include "Support/OpenSSLSetup.h"
#include "Support/Random.h"

namespace hc::HCCrypto {

// ---- recovery key ----

Bytes newRecoveryKey() {
    return randomBytes(recoveryKeySize);
}

std::string formatRecoveryKey(ByteView bytes) {
    std::string chars;
    chars.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int pending = 0;
    for (std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        pending += 8;
        while (pending >= 5) {
            pending -= 5;
            chars.push_back(crockford[(buffer >> pending) & 31]);
        }
        buffer &= (1u << pending) - 1;
    }
    if (pending > 0) chars.push_back(crockford[(buffer << (5 - pending)) & 31]);

    std::string out;
    out.reserve(chars.size() + chars.size() / 4);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back('-');
        out.push_back(chars[i]);
    }
    return out;
}

Bytes parseRecoveryKey(std::string_view text) {
    const CryptoError bad(CryptoError::badRecoveryKey);
    const std::string upper = upperCased(text);

    // Clean up: drop whitespace and "-", read the confusable O, I and L as digits.
    std::u32string cleaned;
    const auto* s = reinterpret_cast<const std::uint8_t*>(upper.data());
    if (upper.size() > static_cast<std::size_t>(INT32_MAX)) throw bad;
    const auto length = static_cast<std::int32_t>(upper.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) throw bad;
        if (c == '-' || u_isUWhiteSpace(c)) continue;
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        cleaned.push_back(static_cast<char32_t>(c));
        if (cleaned.size() > 32) throw bad;
    }
    if (cleaned.size() != 32) throw bad;

    Bytes out;
    out.reserve(recoveryKeySize);
    std::uint32_t buffer = 0;
    int pending = 0;
    for (char32_t c : cleaned) {
        const std::size_t value =
            c < 0x80 ? crockford.find(static_cast<char>(c)) : std::string_view::npos;
        if (value == std::string_view::npos) throw bad;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> pending));
            buffer &= (1u << pending) - 1;
        }
    }
    if (out.size() != recoveryKeySize) throw bad;
    return out;
}

SymmetricKey recoveryWrapKey(ByteView recoveryKey, std::string_view accountId) {
    std::string salt = "hc1/rkwsalt9/";
    salt.append(accountId);
    std::array<std::uint8_t, SymmetricKey::size> out;
    evp::hkdfSha256(recoveryKey, byteSpan(salt), byteSpan("hc1/recovery"), out.data(), out.size());
    SymmetricKey key(out);
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

Bytes wrapMasterKey(const SymmetricKey& masterKey, ByteView recoveryKey,
                    std::string_view accountId) {
    return seal(masterKey.bytes(), recoveryWrapKey(recoveryKey, accountId), "hc1/mk");
}

SymmetricKey unwrapMasterKey(ByteView wrapped, ByteView recoveryKey, std::string_view accountId) {
    Bytes plain;
    try {
        plain = open(wrapped, recoveryWrapKey(recoveryKey, accountId), "hc1/mk");
    } catch (const std::exception&) {
        throw CryptoError(CryptoError::badRecoveryKey);
    }
    if (plain.size() != SymmetricKey::size) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw CryptoError(CryptoError::badRecoveryKey);
    }
    SymmetricKey key(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return key;
}

// ---- P-256 ----

namespace {

constexpr char kGroupName[] = SN_X9_62_prime256v1;
constexpr std::size_t kPointSize = 65;

[[noreturn]] void keyError(const char* what) {
    ERR_clear_error();
    throw PlatformError(what);
}

struct BNFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BNCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

using BN = std::unique_ptr<BIGNUM, BNFree>;

const EC_GROUP* p256() {
    static EC_GROUP* group = (setUpOpenSSL(), EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (group == nullptr) keyError("P-256 is not available.");
    return group;
}

std::shared_ptr<void> wrapPkey(EVP_PKEY* pkey) {
    return std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

EVP_PKEY* pkeyOf(const std::shared_ptr<void>& p) {
    return static_cast<EVP_PKEY*>(p.get());
}

// Builds an EC key from parameters; `selection` is EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
std::shared_ptr<void> pkeyFromParams(const BIGNUM* priv, const std::uint8_t* point, int selection) {
    setUpOpenSSL();
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, kPointSize) !=
            1 ||
        (priv != nullptr &&
         OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
        keyError("The key could not be built.");
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1 || pkey == nullptr) {
        keyError("The bytes are not a valid P-256 key.");
    }
    return wrapPkey(pkey);
}

bool isValidScalar(const BIGNUM* d) {
    return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, EC_GROUP_get0_order(p256())) < 0;
}

}  // namespace

P256PublicKey P256PublicKey::fromX963(ByteView bytes) {
    if (bytes.size() != kPointSize || bytes[0] != 0x04) {
        keyError("The bytes are not an uncompressed P-256 public key.");
    }
    P256PublicKey key;
    key.pkey_ = pkeyFromParams(nullptr, bytes.data(), EVP_PKEY_PUBLIC_KEY);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkeyOf(key.pkey_), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        keyError("The bytes are not a point on P-256.");
    }
    key.x963_.assign(bytes.begin(), bytes.end());
    return key;
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar) {
    if (scalar.size() != 32) keyError("A P-256 private key is 32 bytes.");
    BN d(BN_bin2bn(scalar.data(), 32, nullptr));
    if (!d) keyError("The key could not be built.");
    if (!isValidScalar(d.get())) keyError("The bytes are not a valid P-256 private key.");

    const EC_GROUP* group = p256();
    std::unique_ptr<BN_CTX, BNCtxFree> bnctx(BN_CTX_new());
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group));
    std::array<std::uint8_t, kPointSize> encoded{};
    if (!bnctx || !point ||
        EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, bnctx.get()) != 1 ||
        EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                           encoded.size(), bnctx.get()) != kPointSize) {
        keyError("The public key could not be derived.");
    }

    P256PrivateKey key;
    std::memcpy(key.scalar_.data(), scalar.data(), 32);
    key.pkey_ = pkeyFromParams(d.get(), encoded.data(), EVP_PKEY_KEYPAIR);
    key.public_.pkey_ = pkeyFromParams(nullptr, encoded.data(), EVP_PKEY_PUBLIC_KEY);
    key.public_.x963_.assign(encoded.begin(), encoded.end());
    return key;
}

P256PrivateKey::~P256PrivateKey() {
    OPENSSL_cleanse(scalar_.data(), scalar_.size());
}

Bytes P256PrivateKey::rawRepresentation() const {
    return Bytes(scalar_.begin(), scalar_.end());
}

Bytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkeyOf(pkey_), nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), pkeyOf(peer.pkey_)) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != 32) {
        keyError("The key agreement failed.");
    }
    Bytes secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) {
        keyError("The key agreement failed.");
    }
    return secret;
}

P256PrivateKey newAccountKeyPair() {
    // Draw scalars until one lies in 1 ... n-1 (a redraw is needed with
    // probability below 2^-32).
    std::array<std::uint8_t, 32> raw;
    for (;;) {
        randomBytes(raw.data(), raw.size());
        BN d(BN_bin2bn(raw.data(), 32, nullptr));
        if (!d) keyError("The key could not be built.");
        if (isValidScalar(d.get())) break;
    }
    P256PrivateKey key = P256PrivateKey::fromRaw(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

Bytes wrapPrivateKey(const P256PrivateKey& privateKey, const Subkeys& subkeys) {
    Bytes raw = privateKey.rawRepresentation();
    Bytes box = seal(raw, subkeys.wrap, "hc1/sk");
    OPENSSL_cleanse(raw.data(), raw.size());
    return box;
}

P256PrivateKey unwrapPrivateKey(ByteView wrapped, const Subkeys& subkeys) {
    Bytes raw = open(wrapped, subkeys.wrap, "hc1/sk");
    struct Wipe {
        Bytes& b;
        ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipe{raw};
    return P256PrivateKey::fromRaw(raw);
}

}  // namespace hc::HCCrypto
