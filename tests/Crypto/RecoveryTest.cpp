/*
 * Checks the recovery-key text format, the wrapping of the master key under a recovery key, and
 * the P-256 key pairs used for accounts. Formats and derivations are pinned twice where possible:
 * against fixed values and against a second computation through OpenSSL or the test helpers. A
 * recovery key travels from bytes to text and back through the parser, then together with an
 * account id into the wrap key that seals the master key. Private keys go a similar way, sealed
 * under a subkey. Failure tests also pin which error type comes out, since callers can tell them
 * apart.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <set>

#include "Crypto/HCCrypto.h"
#include "CryptoTestUtil.h"
#include "ExpectCryptoError.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"

using namespace hc::HCCrypto;
using cryptotest::Bytes;
using cryptotest::expectCryptoError;
using cryptotest::bytesOf;
using cryptotest::fromHex;
using cryptotest::sequence;
using cryptotest::toHex;

namespace {

// Affine coordinates of the P-256 base point, followed by the order n of its group, all big-endian
// hex. Valid private scalars run from 1 to n - 1.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

}  // namespace

// Each character carries 5 bits, so 20 bytes are 160 bits, or 32 characters in eight groups of
// four. Seven dashes bring the text to 39 characters.
TEST(RecoveryKey, FormatsAsEightGroupsOfCrockfordCharacters) {
    EXPECT_EQ(crockford, "0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // The sequence starts with bytes 00 01 02 03 04, which split into the 5-bit values 0, 0, 0,
    // 16, 4, 0, 24, 4 and so read 000G-40R4. The single byte FF gives 11111 and 111 padded to
    // 11100, that is 31 and 28, or ZW. Three bytes are 24 bits and need five characters, so the
    // dash comes only before the fifth.
    const Case cases[] = {
        {Bytes(20, 0x00), "0000-0000-0000-0000-0000-0000-0000-0000"},
        {Bytes(20, 0xFF), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ"},
        {sequence(20), "000G-40R4-0M30-E209-185G-R38E-1W81-24GK"},
        // Shorter input: a zero-filled last character, a short last group.
        {Bytes{0xFF}, "ZW"},
        {Bytes{0x08, 0x00, 0x00}, "1000-0"},
        {Bytes{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatRecoveryKey(c.bytes), c.text) << toHex(c.bytes);

    Bytes key = newRecoveryKey();
    ASSERT_EQ(key.size(), 20u);
    std::string text = formatRecoveryKey(key);
    ASSERT_EQ(text.size(), 39u);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Four characters and a dash repeat every five positions, so dashes sit at indexes 4, 9
        // and so on up to 34. The text ends at index 38, without a trailing dash.
        if (i % 5 == 4) {
            EXPECT_EQ(text[i], '-') << text;
        } else {
            EXPECT_NE(crockford.find(text[i]), std::string_view::npos) << text;
        }
    }
}

TEST(RecoveryKey, ParsingRoundTripsAndForgivesTyping) {
    // Random keys exercise many bit patterns, which the fixed sequence below cannot do.
    for (int i = 0; i < 200; ++i) {
        Bytes key = newRecoveryKey();
        EXPECT_EQ(parseRecoveryKey(formatRecoveryKey(key)), key);
    }
    const Bytes key = sequence(20);
    const std::string text = "000G-40R4-0M30-E209-185G-R38E-1W81-24GK";
    // Every spelling here must give the same 20 bytes: case, spacing, line breaks and the number
    // or place of dashes carry no information. Only the 32 alphabet characters count.
    const std::string typed[] = {
        text,
        "000g-40r4-0m30-e209-185g-r38e-1w81-24gk",
        "000G 40R4 0M30 E209 185G R38E 1W81 24GK",
        "000G40R40M30E209185GR38E1W8124GK",
        "000G-40R4-0M30-E209\n185G-R38E-1W81-24GK\n",
        "  000G-40R4-0M30-E209-\r\n185G-R38E-1W81-24GK\t",
        "000G--40R4--0M30-E209-185GR38E1W81-24GK-",
        "000G\xC2\xA0"
        "40R4\xE2\x80\x83"
        "0M30-E209-185G-R38E-1W81-24GK",  // no-break and em spaces
        // Confusables: O for 0, I and L for 1, in either case.
        "OOOG-4OR4-OM3O-E2O9-I85G-R38E-LW8l-24GK",
        "ooog-4or4-om3o-e2o9-i85g-r38e-lw8i-24gk",
    };
    for (const auto& t : typed) EXPECT_EQ(parseRecoveryKey(t), key) << t;
}

TEST(RecoveryKey, ParsingRefusesWhatIsNotAKey) {
    // After separators are dropped exactly 32 alphabet characters must remain. Dropping is limited
    // to known separators: an underscore, an asterisk, an accented letter or a stray FF byte makes
    // the text invalid even when 32 good characters are present, as in the last entry.
    const std::string refused[] = {
        "",
        "----",
        "000G-40R4-0M30-E209-185G-R38E-1W81-24G",    // 31 characters
        "000G-40R4-0M30-E209-185G-R38E-1W81-24GKK",  // 33 characters
        "000G-40R4-0M30-E209-185G-R38E-1W81-24GU",   // U is not in the alphabet
        "U00G-40R4-0M30-E209-185G-R38E-1W81-24GK",
        "000G-40R4-0M30-E209-185G-R38E-1W81-24G*",
        "000G_40R4_0M30_E209_185G_R38E_1W81_24GK",
        "000G-40R4-0M30-E209-185G-R38E-1W81-24G\xC3\x89",
        "000G-40R4-0M30-E209-185G-R38E-1W81-24GK\xFF",
    };
    for (const auto& t : refused) {
        expectCryptoError(
            CryptoError::badRecoveryKey, [&] { parseRecoveryKey(t); }, t);
    }
}

TEST(MasterKey, WrapsUnderTheRecoveryKeyBoundToTheAccount) {
    const Bytes recovery = sequence(20);
    // Fixed vector against HKDF written out by hand.
    EXPECT_EQ(toHex(keyData(recoveryWrapKey(recovery, "acct-1"))),
              "25c6b9ee2175e8fae16cd955efb79860720dbff4e468e9b6fed0ffcf748f13f1");
    // Shows how the vector is built: the account id is part of the second HKDF input, so one
    // recovery key gives a different wrap key for each account. The literal above would still
    // catch a change made to both computations at once.
    EXPECT_EQ(
        keyData(recoveryWrapKey(recovery, "acct-1")),
        cryptotest::rawHkdf(recovery, bytesOf("hc1/rkwsalt9/acct-1"), bytesOf("hc1/recovery"), 32));

    const SymmetricKey master = randomKey();
    const Bytes key = newRecoveryKey();
    Bytes wrapped = wrapMasterKey(master, key, "acct-1");
    // A 32-byte key plus 28 bytes of sealing overhead makes 60 bytes. Those are 480 bits, which
    // fill 80 base64url characters of 6 bits exactly.
    EXPECT_EQ(wrapped.size(), 60u);
    EXPECT_EQ(hc::base64URL(wrapped).size(), 80u);
    EXPECT_EQ(unwrapMasterKey(wrapped, key, "acct-1"), master);
    // The box is an ordinary sealed box under the wrap key with "hc1/mk".
    EXPECT_EQ(open(wrapped, recoveryWrapKey(key, "acct-1"), "hc1/mk"), keyData(master));

    Bytes again = wrapMasterKey(master, key, "acct-1");
    // Sealing is randomised, so wrapping the same key twice gives different records and both stay
    // valid. Records therefore can't be compared to find out whether they hold the same key.
    EXPECT_NE(again, wrapped);
    EXPECT_EQ(unwrapMasterKey(again, key, "acct-1"), master);

    // A key typed with the confusable letters still opens the record.
    std::string typed = formatRecoveryKey(key);
    for (char& c : typed) {
        if (c == '0') c = 'o';
        if (c == '1') c = 'L';
    }
    EXPECT_EQ(unwrapMasterKey(wrapped, parseRecoveryKey(typed), "acct-1"), master);
}

// Unwrapping reports one error whatever went wrong, unlike the private key case further down,
// where the errors stay distinct. A change that lets a sealed-box error through unchanged would
// break this.
TEST(MasterKey, EveryUnwrapFailureIsABadRecoveryKey) {
    const SymmetricKey master = randomKey();
    const Bytes key = newRecoveryKey();
    const Bytes wrapped = wrapMasterKey(master, key, "acct-1");
    Bytes oneBit = key;
    // A single flipped bit still leaves a well-formed 20-byte key, so the failure can only show
    // when the box is opened under the wrong wrap key.
    oneBit[7] ^= 0x10;
    Bytes damaged = wrapped;
    damaged[40] ^= 0x01;
    // This box opens correctly under the right key and label, so only the length check on the
    // plaintext can refuse it. The next one holds a proper 32-byte key but is sealed under the
    // private key label.
    const Bytes wrongLength = seal(Bytes(31), recoveryWrapKey(key, "acct-1"), "hc1/mk");
    const Bytes otherLabel = seal(keyData(master), recoveryWrapKey(key, "acct-1"), "hc1/sk");
    struct Case {
        const char* what;
        Bytes box, recovery;
        std::string account;
    };
    const Case cases[] = {
        {"other account", wrapped, key, "acct-2"},
        {"one bit of the recovery key", wrapped, oneBit, "acct-1"},
        {"damaged record", damaged, key, "acct-1"},
        {"too short", Bytes(27), key, "acct-1"},
        {"31-byte plaintext", wrongLength, key, "acct-1"},
        {"other label", otherLabel, key, "acct-1"},
    };
    for (const auto& c : cases) {
        expectCryptoError(
            CryptoError::badRecoveryKey, [&] { unwrapMasterKey(c.box, c.recovery, c.account); },
            c.what);
    }
}

TEST(KeyPair, PublicKeyIsTheUncompressedPointOfTheScalar) {
    // Scalar 1: the public key is the generator.
    Bytes one(32);
    // Scalars are big-endian, so the lowest byte is the last one.
    one[31] = 1;
    P256PrivateKey g = P256PrivateKey::fromRaw(one);
    EXPECT_EQ(toHex(g.publicKey().x963Representation()), "04" + kGx + kGy);
    EXPECT_EQ(g.rawRepresentation(), one);
    // Scalar n - 1: the negated generator.
    Bytes last = fromHex(kOrder);
    // The order ends in 0x51, so this gives 0x50 without a borrow. Multiplying by n - 1 gives the
    // negated base point: the same X, with Y replaced by the field prime minus Y.
    last[31] -= 1;
    P256PrivateKey minusG = P256PrivateKey::fromRaw(last);
    EXPECT_EQ(toHex(minusG.publicKey().x963Representation()),
              "04" + kGx + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");

    // Against keys made by OpenSSL itself.
    for (int i = 0; i < 5; ++i) {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        ASSERT_NE(pkey, nullptr);
        // Starting from null makes OpenSSL allocate the number, which the caller then owns and
        // must free.
        BIGNUM* d = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
        Bytes raw(32);
        // Padding to 32 bytes matters when the scalar has leading zero bytes: a plain conversion
        // would give a shorter array, which fromRaw refuses.
        ASSERT_EQ(BN_bn2binpad(d, raw.data(), 32), 32);
        Bytes pub(65);
        std::size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                                  pub.size(), &len),
                  1);
        // Both values have been copied out by now. BN_clear_free also wipes the scalar before
        // releasing it.
        BN_clear_free(d);
        EVP_PKEY_free(pkey);
        ASSERT_EQ(len, 65u);
        P256PrivateKey key = P256PrivateKey::fromRaw(raw);
        EXPECT_EQ(key.publicKey().x963Representation(), pub);
        EXPECT_EQ(key.rawRepresentation(), raw);
        EXPECT_EQ(P256PublicKey::fromX963(pub), key.publicKey());
    }
}

TEST(KeyPair, RefusesInvalidKeys) {
    const Bytes zero(32);
    const Bytes order = fromHex(kOrder);
    Bytes generator = fromHex("04" + kGx + kGy);
    Bytes offCurve = generator;
    // For a given X only two Y values lie on the curve, Y and the prime minus Y, so changing the
    // lowest bit leaves the curve.
    offCurve[64] ^= 0x01;
    // The base point's Y is odd, so prefix 03 makes this a correct compressed encoding. It is
    // refused for its form, not for its value.
    Bytes compressed = fromHex("03" + kGx);
    Bytes wrongPrefix = generator;
    wrongPrefix[0] = 0x05;
    // The scalars cover both ends of the range, 0 and n, a value far above n, and lengths one byte
    // off either way or empty.
    for (const Bytes& scalar :
         {zero, order, Bytes(32, 0xFF), Bytes(31, 1), Bytes(33, 1), Bytes{}}) {
        EXPECT_THROW(P256PrivateKey::fromRaw(scalar), PlatformError) << toHex(scalar);
    }
    // The single zero byte is the standard encoding of the point at infinity, which is no usable
    // public key. The last entry is the valid point cut to 64 bytes.
    for (const Bytes& point : {offCurve, compressed, wrongPrefix, Bytes(65), Bytes{0x00},
                               Bytes(generator.begin(), generator.end() - 1)}) {
        EXPECT_THROW(P256PublicKey::fromX963(point), PlatformError) << toHex(point);
    }
    // The unmodified point passes, so the refusals above come from the changes made to it.
    EXPECT_NO_THROW(P256PublicKey::fromX963(generator));
}

TEST(KeyPair, FreshPairsWrapAndAgree) {
    Subkeys keys = subkeys(randomKey());
    P256PrivateKey a = newAccountKeyPair();
    P256PrivateKey b = newAccountKeyPair();
    EXPECT_NE(a.rawRepresentation(), b.rawRepresentation());
    const Bytes& pub = a.publicKey().x963Representation();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
    // 65 bytes are 520 bits, which need 87 characters of 6 bits. Padding would make it 88.
    EXPECT_EQ(hc::base64URL(pub).size(), 87u);
    EXPECT_EQ(P256PrivateKey::fromRaw(a.rawRepresentation()).publicKey(), a.publicKey());

    Bytes wrapped = wrapPrivateKey(a, keys);
    EXPECT_EQ(wrapped.size(), 60u);
    EXPECT_EQ(hc::base64URL(wrapped).size(), 80u);
    P256PrivateKey back = unwrapPrivateKey(wrapped, keys);
    EXPECT_EQ(back.rawRepresentation(), a.rawRepresentation());
    EXPECT_EQ(back.publicKey(), a.publicKey());
    // Pins the stored form: the plaintext is the raw 32-byte scalar alone, sealed under the wrap
    // subkey, and the public key is computed again on unwrapping.
    EXPECT_EQ(open(wrapped, keys.wrap, "hc1/sk"), a.rawRepresentation());

    // Key agreement is symmetric; with scalar 1 it yields the peer's X coordinate.
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
    EXPECT_EQ(a.sharedSecret(b.publicKey()).size(), 32u);
    Bytes one(32);
    one[31] = 1;
    // The 65 bytes are the prefix, 32 bytes of X and 32 of Y, so offsets 1 up to but not including
    // 33 select X.
    EXPECT_EQ(P256PrivateKey::fromRaw(one).sharedSecret(b.publicKey()),
              Bytes(b.publicKey().x963Representation().begin() + 1,
                    b.publicKey().x963Representation().begin() + 33));
}

// Three stages fail differently: a box too short to parse is badSealedBox, one that doesn't
// authenticate is decryptFailed, and one that opens to an unusable scalar raises PlatformError.
TEST(KeyPair, UnwrapFailures) {
    Subkeys keys = subkeys(randomKey());
    Bytes wrapped = wrapPrivateKey(newAccountKeyPair(), keys);
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { unwrapPrivateKey(wrapped, subkeys(randomKey())); });
    expectCryptoError(CryptoError::badSealedBox, [&] { unwrapPrivateKey(Bytes(20), keys); });
    // A wrapped file key is not a wrapped private key (other label).
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { unwrapPrivateKey(wrapFileKey(randomKey(), keys), keys); });
    // Opens, but the plaintext is no valid scalar.
    EXPECT_THROW(unwrapPrivateKey(seal(Bytes(32), keys.wrap, "hc1/sk"), keys), PlatformError);
    // The right label and key, but a 31-byte plaintext: the length is refused here just as fromRaw
    // refuses it.
    EXPECT_THROW(unwrapPrivateKey(seal(Bytes(31, 1), keys.wrap, "hc1/sk"), keys), PlatformError);
}
