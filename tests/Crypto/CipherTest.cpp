/*
 * Checks sealing, key derivation, file key wrapping, name encryption and name tags against fixed
 * vectors and against the separate OpenSSL helpers in cryptotest. A master key goes through
 * subkeys(), which yields three keys: wrap seals file keys, name seals names, and tag keys the
 * HMAC behind nameTag. Tests with literal outputs use the constant master key, or pass the nonce
 * themselves, because a normal seal picks a fresh nonce and its output can't be predicted.
 * Failures go through expectCryptoError, which pins the exact error code and not just the type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <unordered_set>

#include "Crypto/EVP.h"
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

// The bytes 00 01 ... 1f. The literals in the subkey, file key and name tag tests were computed
// from this value, so changing it breaks all of them.
const SymmetricKey kMaster(sequence(32));
}  // namespace

TEST(CryptoError, CarriesTheUserFacingTexts) {
    struct Case {
        CryptoError::Code code;
        const char* text;
    };
    const Case cases[] = {
        {CryptoError::badKey, "The encryption key is not valid."},
        {CryptoError::badSealedBox, "Encrypted data is malformed."},
        {CryptoError::badRecoveryKey,
         "That recovery key doesn't look right. Check it and try again."},
        {CryptoError::decryptFailed, "This data couldn't be decrypted with your key."},
    };
    // Each code goes in twice, once as `e` and once as a new object, so eight inserts must
    // collapse to four. That holds only if equality and the hash both depend on the code and not
    // on the object.
    std::unordered_set<CryptoError> distinct;
    for (const auto& c : cases) {
        CryptoError e(c.code);
        EXPECT_STREQ(e.what(), c.text);
        // A handler that catches the base class must still see the same text.
        const hc::Error& base = e;
        EXPECT_STREQ(base.what(), c.text);
        EXPECT_EQ(e, CryptoError(c.code));
        distinct.insert(e);
        distinct.insert(CryptoError(c.code));
    }
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_FALSE(CryptoError(CryptoError::badKey) == CryptoError(CryptoError::decryptFailed));
}

TEST(SealedBox, MatchesAPublishedAesGcmVector) {
    // AES-256-GCM test case 16 of the GCM submission (60-byte plaintext, 20-byte AAD).
    const SymmetricKey key(
        fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    const Bytes plaintext = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b39");
    const Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
    // The label is used as raw bytes here. Building the string from iterators keeps values above
    // 7F and would keep a zero byte too.
    const std::string label(aad.begin(), aad.end());
    // Passing the nonce makes the result repeatable. The box is 12 bytes of nonce, 60 of
    // ciphertext and 16 of tag, 88 in all, in the order of the three groups below.
    Bytes box = seal(plaintext, key, label, ByteView(nonce));
    EXPECT_EQ(
        toHex(box),
        "cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
        "1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(open(box, key, label), plaintext);
}

TEST(SealedBox, LayoutIsNonceCiphertextTagUnderTheLabel) {
    const SymmetricKey key = randomKey();
    // The lengths sit around the 16-byte AES block, where a padding or block-edge mistake would
    // show. The overhead stays 12 + 16 = 28 at each of them, so 17 bytes become 45.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        const Bytes plaintext = hc::randomBytes(n);
        Bytes box = seal(plaintext, key, "hc1/test");
        ASSERT_EQ(box.size(), 28 + n);
        Bytes nonce(box.begin(), box.begin() + 12);
        Bytes ciphertext(box.begin() + 12, box.end() - 16);
        Bytes tag(box.end() - 16, box.end());
        auto raw =
            cryptotest::rawGcmOpen(keyData(key), nonce, bytesOf("hc1/test"), ciphertext, tag);
        ASSERT_TRUE(raw.has_value()) << n;
        EXPECT_EQ(*raw, plaintext);
        // The same parts under another label must not verify, which shows that the label is
        // authenticated as associated data although it isn't stored in the box.
        EXPECT_FALSE(
            cryptotest::rawGcmOpen(keyData(key), nonce, bytesOf("hc1/other"), ciphertext, tag));
        EXPECT_EQ(open(box, key, "hc1/test"), plaintext);
    }
}

TEST(SealedBox, EmptyPlaintextAndFreshNonces) {
    const SymmetricKey key = randomKey();
    Bytes a = seal({}, key, "hc1/x");
    Bytes b = seal({}, key, "hc1/x");
    EXPECT_EQ(a.size(), 28u);
    // The first 12 bytes are the nonce. Using one nonce twice under the same key breaks AES-GCM,
    // so even two seals of the same empty input have to differ here.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_TRUE(open(a, key, "hc1/x").empty());
    EXPECT_TRUE(open(b, key, "hc1/x").empty());
}

TEST(SealedBox, RefusesMalformedNoncesAndShortBoxes) {
    const SymmetricKey key = randomKey();
    // Only 12 bytes are accepted. The length 0 matters: a nonce that is given but empty is an
    // error and doesn't count as "no nonce given".
    for (std::size_t n : {0u, 11u, 13u, 16u}) {
        Bytes nonce(n, 7);
        expectCryptoError(
            CryptoError::badSealedBox, [&] { seal(bytesOf("x"), key, "l", ByteView(nonce)); },
            "nonce of " + std::to_string(n));
    }
    // 27 is one less than the smallest box, an empty plaintext with its nonce and tag. Such input
    // is reported as malformed, not as a failed decryption.
    for (std::size_t n : {0u, 1u, 27u}) {
        expectCryptoError(
            CryptoError::badSealedBox, [&] { open(Bytes(n), key, "l"); },
            "box of " + std::to_string(n));
    }
}

TEST(SealedBox, AnyChangeFailsToOpen) {
    const SymmetricKey key = randomKey();
    const Bytes box = seal(bytesOf("some secret bytes"), key, "hc1/name");
    // Every bit of nonce, ciphertext and tag.
    for (std::size_t i = 0; i < box.size(); ++i) {
        // The plaintext has 17 bytes, so the box has 45 and the loops try 360 single-bit changes.
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = box;
            bad[i] ^= static_cast<std::uint8_t>(1 << bit);
            expectCryptoError(
                CryptoError::decryptFailed, [&] { open(bad, key, "hc1/name"); },
                "byte " + std::to_string(i));
        }
    }
    // A flipped tag byte of an empty box.
    Bytes empty = seal({}, key, "hc1/name");
    // With no ciphertext the box is 12 + 16 = 28 bytes, so index 27 is the last byte of the tag.
    empty[27] ^= 0x80;
    expectCryptoError(CryptoError::decryptFailed, [&] { open(empty, key, "hc1/name"); });
    // Another key, another label, a truncated or extended box.
    expectCryptoError(CryptoError::decryptFailed, [&] { open(box, randomKey(), "hc1/name"); });
    // The label alone keeps the uses of a key apart: key and box are right here and the open still
    // fails.
    expectCryptoError(CryptoError::decryptFailed, [&] { open(box, key, "hc1/fk"); });
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { open(Bytes(box.begin(), box.end() - 1), key, "hc1/name"); });
    // A box holds no length field. One byte more or less moves the window of 16 bytes read as the
    // tag, and since the box still has at least 28 bytes, the error is decryptFailed and not
    // badSealedBox.
    Bytes longer = box;
    longer.push_back(0);
    expectCryptoError(CryptoError::decryptFailed, [&] { open(longer, key, "hc1/name"); });
}

TEST(Subkeys, AreHkdfOfTheMasterKeyWithTheLabels) {
    // RFC 5869 test case 1 through the library's HKDF.
    Bytes okm(42);
    // The arguments are input key, salt, info and output. 42 bytes need two SHA-256 blocks (32 +
    // 10), so this also covers the chaining from block to block, which a 32-byte subkey never
    // reaches.
    hc::evp::hkdfSha256(Bytes(22, 0x0b), fromHex("000102030405060708090a0b0c"),
                        fromHex("f0f1f2f3f4f5f6f7f8f9"), okm.data(), okm.size());
    EXPECT_EQ(
        toHex(okm),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // Fixed vectors for the master key 00 01 ... 1f.
    Subkeys keys = subkeys(kMaster);
    EXPECT_EQ(toHex(keyData(keys.wrap)),
              "8bccadc3a1f01a20297891a464883c2098138283629eee2f96f6968292a9a178");
    EXPECT_EQ(toHex(keyData(keys.name)),
              "56e4e189727afbb9a16c9452e6b3a982edcabfe060a5199fdda6b9e24081638b");
    EXPECT_EQ(toHex(keyData(keys.tag)),
              "bdc26c9c3754b2e4f7541fcb5854d3a62184ad1a590e19a57fcd0b1728665d97");

    // And for random master keys, against HKDF written out over raw HMAC.
    for (int i = 0; i < 5; ++i) {
        SymmetricKey master = randomKey();
        Subkeys k = subkeys(master);
        // Derivation has no random part, so subkeys can be computed again from the master key at
        // any time.
        EXPECT_EQ(k, subkeys(master));
        // All three calls share the salt "hc1" and differ only in the info label. Changing a label
        // or the salt changes the subkey, and data sealed under the old one no longer opens.
        EXPECT_EQ(keyData(k.wrap),
                  cryptotest::rawHkdf(keyData(master), bytesOf("hc1"), bytesOf("hc1/wrap"), 32));
        EXPECT_EQ(keyData(k.name),
                  cryptotest::rawHkdf(keyData(master), bytesOf("hc1"), bytesOf("hc1/name"), 32));
        EXPECT_EQ(keyData(k.tag),
                  cryptotest::rawHkdf(keyData(master), bytesOf("hc1"), bytesOf("hc1/tag"), 32));
        Subkeys other = subkeys(randomKey());
        EXPECT_FALSE(other.wrap == k.wrap);
        EXPECT_FALSE(other.name == k.name);
        EXPECT_FALSE(other.tag == k.tag);
    }
}

TEST(Keys, RandomKeysAreFreshAndOnly32BytesMakeAKey) {
    std::set<Bytes> seen;
    // insert().second is false for a value already in the set, so a repeated key fails at once.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(keyData(randomKey())).second);
    EXPECT_EQ(keyData(randomKey()).size(), 32u);
    for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
        // The constructor reports a wrong size as PlatformError, whereas unwrapFileKey reports
        // CryptoError::badKey when the unwrapped bytes have the wrong size.
        EXPECT_THROW(SymmetricKey{Bytes(n)}, PlatformError) << n;
    }
}

TEST(FileKeys, WrapToSixtyBytesAndUnwrap) {
    Subkeys keys = subkeys(kMaster);
    // Fixed vector: file key 20 21 ... 3f under the wrap subkey with the nonce 64 65 ... 6f.
    const Bytes nonce = sequence(12, 100);
    // wrapFileKey is called without a nonce, so the fixed vector seals directly with the same key
    // and label. That unwrapFileKey then opens it shows that both use one format.
    Bytes box = seal(sequence(32, 32), keys.wrap, "hc1/fk", ByteView(nonce));
    EXPECT_EQ(toHex(box),
              "6465666768696a6b6c6d6e6f"
              "fc2e41b445bf625069cf7ecd3f723336db4d68f78c2fa07b2d53e53ed963e376b6a18f42c6e62321"
              "943a236e70c936a5");
    EXPECT_EQ(keyData(unwrapFileKey(box, keys)), sequence(32, 32));

    SymmetricKey fileKey = randomKey();
    Bytes wrapped = wrapFileKey(fileKey, keys);
    // 12 + 32 + 16 = 60 bytes. As 60 is a multiple of 3, the text form is exactly 80 characters.
    EXPECT_EQ(wrapped.size(), 60u);
    EXPECT_EQ(hc::base64URL(wrapped).size(), 80u);
    EXPECT_EQ(unwrapFileKey(wrapped, keys), fileKey);
    // Each wrap takes a new nonce, so two wrapped forms of one key can't be compared; unwrap them
    // and compare the keys.
    EXPECT_NE(wrapFileKey(fileKey, keys), wrapped);
}

TEST(FileKeys, UnwrapFailures) {
    Subkeys keys = subkeys(kMaster);
    // These boxes are genuine and open correctly. Only the length of the content is wrong, which
    // can be seen only after decryption, hence badKey and not decryptFailed.
    for (std::size_t n : {0u, 31u, 33u}) {
        Bytes box = seal(Bytes(n, 1), keys.wrap, "hc1/fk");
        expectCryptoError(
            CryptoError::badKey, [&] { unwrapFileKey(box, keys); }, std::to_string(n));
    }
    Bytes wrapped = wrapFileKey(randomKey(), keys);
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { unwrapFileKey(wrapped, subkeys(randomKey())); });
    expectCryptoError(CryptoError::badSealedBox, [&] { unwrapFileKey(Bytes(27), keys); });
    // A wrapped file key read as a name: same subkeys, other label.
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { decryptName(hc::base64URL(wrapped), keys); });
    // Index 30 falls in the ciphertext, which spans bytes 12 to 43. The change is made in place,
    // so the checks that need the intact box have to come before it.
    wrapped[30] ^= 1;
    expectCryptoError(CryptoError::decryptFailed, [&] { unwrapFileKey(wrapped, keys); });
}

TEST(Names, SealTheNfcFormAndOpenUnchanged) {
    Subkeys keys = subkeys(randomKey());
    // The same visible name in two spellings: one code point for the accented letter (5 bytes in
    // all), or a plain e followed by a combining accent (6 bytes).
    const std::string composed = "Caf\xC3\xA9";
    const std::string decomposed = "Cafe\xCC\x81";
    // The names in this list are already in NFC, so they come back byte for byte and the sealed
    // length follows from name.size(). "Report.pdf" has 10 bytes, its box 38, and the text 51
    // characters. The decomposed spelling would fail both checks and is handled separately below.
    for (const std::string& name :
         {std::string("Report.pdf"), composed, std::string(""),
          std::string("\xF0\x9F\x93\x81 folder"), std::string(300, 'x')}) {
        std::string sealed = encryptName(name, keys);
        EXPECT_EQ(sealed.size(), hc::base64URL(Bytes(28 + name.size())).size()) << name;
        EXPECT_EQ(decryptName(sealed, keys), name);
        EXPECT_NE(encryptName(name, keys), sealed);
    }
    // The decomposed spelling is sealed as its NFC form: same plaintext bytes.
    std::string sealed = encryptName(decomposed, keys);
    EXPECT_EQ(decryptName(sealed, keys), composed);
    auto box = hc::fromBase64URL(sealed);
    ASSERT_TRUE(box);
    // Opening the box without decryptName shows that the name was normalised before sealing, and
    // not merely on the way out.
    EXPECT_EQ(open(*box, keys.name, "hc1/name"), bytesOf(composed));
    EXPECT_EQ(normalize(decomposed), composed);
}

TEST(Names, DecryptFailures) {
    Subkeys keys = subkeys(randomKey());
    // Text that isn't base64url and a box of 20 bytes, below the minimum of 28, are both rejected
    // as malformed before any key matters.
    expectCryptoError(CryptoError::badSealedBox, [&] { decryptName("!!!", keys); });
    expectCryptoError(CryptoError::badSealedBox,
                      [&] { decryptName(hc::base64URL(Bytes(20)), keys); });
    // The seal is valid, so decryption itself succeeds; the bytes FF FE are then refused because
    // they aren't UTF-8. Callers see the same code as for a wrong key.
    std::string notUtf8 = hc::base64URL(seal(Bytes{0xFF, 0xFE}, keys.name, "hc1/name"));
    expectCryptoError(CryptoError::decryptFailed, [&] { decryptName(notUtf8, keys); });
    std::string sealed = encryptName("a name", keys);
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { decryptName(sealed, subkeys(randomKey())); });
    // A sealed name opened as a wrapped file key: other label.
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { unwrapFileKey(*hc::fromBase64URL(sealed), keys); });
}

TEST(NameTags, AreTheTruncatedHmacOfParentZeroAndNameKey) {
    Subkeys keys = subkeys(kMaster);
    // Fixed vectors for the master key 00 01 ... 1f.
    EXPECT_EQ(nameTag("root", "Report.PDF", keys), "rVYNmv2is8pz5CNvxTx__A");
    EXPECT_EQ(nameTag("root", "Caf\xC3\xA9", keys), "vjJo5rJvSrpCjHrY8cwE0Q");

    // Against raw HMAC for a range of names.
    struct Case {
        std::string parent, name, key;
    };
    // The third column is the folded name written by hand, so the expected value doesn't depend on
    // the library's folding. The parent with capital hex digits goes into the message as it
    // stands: only the name is folded.
    const Case cases[] = {
        {"root", "Report.PDF", "report.pdf"},
        {"0F3A5B2C-1111-4222-8333-444455556666", "Cafe\xCC\x81", "caf\xC3\xA9"},
        {"root", "", ""},
        {"", "X", "x"},
        {"p", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
    };
    for (const auto& c : cases) {
        // The message is the parent, a zero byte and the folded name. For the parent "" and the
        // name "X" it is the two bytes 00 78. The first 16 of the 32 HMAC bytes become the tag.
        Bytes message = bytesOf(c.parent);
        message.push_back(0);
        Bytes keyBytes = bytesOf(c.key);
        message.insert(message.end(), keyBytes.begin(), keyBytes.end());
        Bytes mac = cryptotest::rawHmacSha256(keyData(keys.tag), message);
        EXPECT_EQ(nameTag(c.parent, c.name, keys),
                  hc::base64URL(Bytes(mac.begin(), mac.begin() + 16)))
            << c.name;
    }
}

TEST(NameTags, CompareNamesByCaseAndNormalisationWithinOneParent) {
    Subkeys keys = subkeys(randomKey());
    const std::string composed = "Caf\xC3\xA9";
    const std::string decomposed = "Cafe\xCC\x81";
    // Equal tags are what makes two names count as the same within a folder: neither case nor
    // composition may change them, while the parent, a trailing space and the key must.
    EXPECT_EQ(nameTag("root", composed, keys), nameTag("root", decomposed, keys));
    EXPECT_EQ(nameTag("root", "CAF\xC3\x89", keys), nameTag("root", decomposed, keys));
    EXPECT_EQ(nameTag("root", "Report.PDF", keys), nameTag("root", "report.pdf", keys));
    EXPECT_NE(nameTag("root", "Report.PDF", keys), nameTag("folder-1", "Report.PDF", keys));
    EXPECT_NE(nameTag("root", "Report.pdf", keys), nameTag("root", "Report.pdf ", keys));
    EXPECT_NE(nameTag("root", "a", keys), nameTag("root", "a", subkeys(randomKey())));
    // The zero byte separates parent and name: ("ab", "c") and ("a", "bc") differ.
    EXPECT_NE(nameTag("ab", "c", keys), nameTag("a", "bc", keys));
    for (std::size_t n : {0u, 1u, 255u, 5000u}) {
        std::string tag = nameTag("root", std::string(n, 'N'), keys);
        // 16 bytes always encode to 22 characters, so the tag doesn't show how long the name is.
        EXPECT_EQ(tag.size(), 22u) << n;
        EXPECT_EQ(tag, nameTag("root", std::string(n, 'n'), keys));
    }
}

TEST(Digest, Sha256HexKnownAnswers) {
    EXPECT_EQ(hc::sha256Hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hc::sha256Hex(hc::byteSpan("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string hex = hc::sha256Hex(hc::randomBytes(1000));
    EXPECT_EQ(hex.size(), 64u);
    // Only lower-case digits are allowed, which matters wherever digests are compared as text.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}
