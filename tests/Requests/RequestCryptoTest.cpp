/*
 * Checks RequestCrypto from both ends against the OpenSSL code in RawCrypto.h. The seal tests take
 * the library's output apart by hand, and the open tests feed the library items made by handSeal
 * or by its own seal. Items pass through itemWith, which puts the sealed strings into a
 * RequestItem, and failureOfOpen turns the exception from open into a Failure value that tables of
 * cases can compare. Each test makes its own Owner, so no keys are shared between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "RawCrypto.h"
#include "Requests/RequestCrypto.h"
#include "Support/NameKey.h"

namespace {

using hc::RequestItem;
using hc::HCCrypto::CryptoError;
using hc::HCCrypto::P256PrivateKey;
using hc::HCCrypto::SymmetricKey;
using rawcrypto::Bytes;
namespace RequestCrypto = hc::RequestCrypto;

// Two encodings of the same visible name, 9 bytes here and 10 below. NFC turns the second into the
// first, which lets a test see whether normalising took place.
const std::string kComposedCafe = "Caf\xC3\xA9.txt";     // U+00E9
const std::string kDecomposedCafe = "Cafe\xCC\x81.txt";  // e + U+0301

// The owner's key pair, made by OpenSSL, and the same key as the library holds it.
struct Owner {
    // Must stay declared before key, because members are initialised in declaration order and key
    // is built from raw.scalar.
    rawcrypto::KeyPair raw = rawcrypto::generateP256();
    P256PrivateKey key = P256PrivateKey::fromRaw(raw.scalar);
};

// Fills the item by position, and the order differs from SealedItem: here the sealed name comes
// before the sealed key. Both are strings, so a swap would still compile and show up only as
// failed decryption. The literal fields are fixed because no test here varies them.
RequestItem itemWith(const RequestCrypto::SealedItem& sealed, const std::string& requestId) {
    return RequestItem{"item-1",
                       requestId,
                       "folder-1",
                       12,
                       12 + 16,
                       "content-1",
                       sealed.sealedName,
                       sealed.sealedKey,
                       sealed.ephemeralPublicKey,
                       1700000000000};
}

// The kek a sender derives, computed by hand: ECDH with the owner's point,
// then HKDF with the request id in the salt.
Bytes handKek(EVP_PKEY* own, const Bytes& peerPoint, const std::string& requestId) {
    // Serves both ends. With the one-time private key and the owner's point it gives the sender's
    // key; with the owner's private key and the one-time point it gives the same one, since ECDH
    // yields the same secret either way.
    rawcrypto::Pkey peer = rawcrypto::publicKeyFromPoint(peerPoint);
    const Bytes shared = rawcrypto::ecdh(own, peer.get());
    return rawcrypto::hkdf(shared, rawcrypto::bytesOf("hc1/inbound/" + requestId),
                           rawcrypto::bytesOf("hc1/request"), 32);
}

// A sender written with OpenSSL alone; the boxes hold whatever the test gives
// them, under whatever labels it gives.
RequestCrypto::SealedItem handSeal(const Bytes& ownerPoint, const std::string& requestId,
                                   const Bytes& keyPlain, const Bytes& namePlain,
                                   const std::string& keyLabel = "hc1/rk",
                                   const std::string& nameLabel = "hc1/rn") {
    // A new one-time pair for each call. Its private half is dropped on return, and its public
    // point travels in the item so that the owner can derive the same kek.
    rawcrypto::KeyPair ephemeral = rawcrypto::generateP256();
    const Bytes kek = handKek(ephemeral.pkey.get(), ownerPoint, requestId);
    return {rawcrypto::base64url(rawcrypto::gcmSeal(kek, keyPlain, keyLabel)),
            rawcrypto::base64url(rawcrypto::gcmSeal(kek, namePlain, nameLabel)),
            rawcrypto::base64url(ephemeral.point)};
}

// Outcome of an attempt to open an item. The two middle values mirror codes of CryptoError, while
// keyError stands for a PlatformError.
enum class Failure { none, badSealedBox, decryptFailed, keyError };

const char* describe(Failure f) {
    switch (f) {
        case Failure::none:
            return "opened";
        case Failure::badSealedBox:
            return "badSealedBox";
        case Failure::decryptFailed:
            return "decryptFailed";
        case Failure::keyError:
            return "key error";
    }
    // Reached only by a value outside the enumerators; the function still needs a return there.
    return "?";
}

// Reduces open to its outcome and discards the opened item. Exceptions other than the two types
// caught here pass through to GoogleTest.
Failure failureOfOpen(const RequestItem& item, const P256PrivateKey& key) {
    try {
        (void)RequestCrypto::open(item, key);
        return Failure::none;
    } catch (const CryptoError& e) {
        if (e.code() == CryptoError::badSealedBox) return Failure::badSealedBox;
        if (e.code() == CryptoError::decryptFailed) return Failure::decryptFailed;
        // An unknown code has no Failure value, so the test is marked as failed here; the none
        // returned afterwards does not mean that the item opened.
        ADD_FAILURE() << "unexpected crypto error " << e.what();
        return Failure::none;
    } catch (const hc::HCCrypto::PlatformError&) {
        return Failure::keyError;
    }
}

// A decoding error is recorded without stopping the test, and the empty result then trips the size
// assertions of the caller.
Bytes decoded(const std::string& text) {
    auto bytes = rawcrypto::fromBase64url(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(Bytes{});
}

// ---- the key-encryption key ----

TEST(RequestKek, IsHkdfOfTheSharedSecretBoundToTheRequest) {
    const Bytes shared = rawcrypto::randomBytes(32);
    // The empty id is a case of its own: the salt is then just the fixed prefix.
    for (const std::string requestId : {"req-1", "", "b7d1c1e8-7c1e-4a59-9d4b-3c3f0f1d2e4a"}) {
        const SymmetricKey kek = RequestCrypto::kek(shared, requestId);
        const Bytes expected =
            rawcrypto::hkdf(shared, rawcrypto::bytesOf("hc1/inbound/" + requestId),
                            rawcrypto::bytesOf("hc1/request"), 32);
        EXPECT_EQ(Bytes(kek.bytes().begin(), kek.bytes().end()), expected) << requestId;
    }
    // The kek has to depend on both inputs, so one comparison changes the request id and the next
    // one the secret.
    EXPECT_FALSE(RequestCrypto::kek(shared, "req-1") == RequestCrypto::kek(shared, "req-2"));
    EXPECT_FALSE(RequestCrypto::kek(shared, "req-1") ==
                 RequestCrypto::kek(rawcrypto::randomBytes(32), "req-1"));
}

// ---- the sender's side, checked byte by byte with OpenSSL ----

TEST(RequestSeal, ProducesTheLayoutASenderMustProduce) {
    Owner owner;
    const SymmetricKey fileKey = hc::HCCrypto::randomKey();
    const std::string requestId = "req-42";

    // The decomposed name goes in so that the name box, opened below, shows whether seal
    // normalises.
    const auto sealed = RequestCrypto::seal(fileKey, kDecomposedCafe, requestId, owner.raw.point);

    // Text form: base64url without padding, of the documented sizes.
    for (const std::string* field :
         {&sealed.sealedKey, &sealed.sealedName, &sealed.ephemeralPublicKey}) {
        EXPECT_EQ(field->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << *field;
    }
    // 65 bytes are 21 groups of three and two bytes over: 21 * 4 + 3 = 87 characters. The key box
    // of 12 + 32 + 16 = 60 bytes gives exactly 80.
    EXPECT_EQ(sealed.ephemeralPublicKey.size(), 87u);
    EXPECT_EQ(sealed.sealedKey.size(), 80u);
    const Bytes ephemeral = decoded(sealed.ephemeralPublicKey);
    const Bytes keyBox = decoded(sealed.sealedKey);
    const Bytes nameBox = decoded(sealed.sealedName);
    // Fatal, unlike the checks around it, because the next line indexes into the vector. The size
    // assertions on the boxes likewise protect the iterator arithmetic further down.
    ASSERT_EQ(ephemeral.size(), 65u);
    EXPECT_EQ(ephemeral[0], 0x04);
    ASSERT_EQ(keyBox.size(), 60u);
    const Bytes composed = rawcrypto::bytesOf(kComposedCafe);
    // Nonce and tag take 28 bytes and the composed name 9, so 37 in all. The decomposed form would
    // give 38.
    ASSERT_EQ(nameBox.size(), 28u + composed.size());

    // The owner's side by hand: ECDH with the one-time key, HKDF, AES-GCM.
    const Bytes kek = handKek(owner.raw.pkey.get(), ephemeral, requestId);
    // Opening with the hand-derived kek proves the curve, the salt, the info string, the label and
    // the box layout at once; a mismatch in any of them fails the tag.
    const auto key = rawcrypto::gcmOpen(kek, keyBox, "hc1/rk");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, Bytes(fileKey.bytes().begin(), fileKey.bytes().end()));
    const auto name = rawcrypto::gcmOpen(kek, nameBox, "hc1/rn");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, composed);  // sealed in NFC

    // The labels keep the boxes apart, and each box has its own nonce.
    EXPECT_FALSE(rawcrypto::gcmOpen(kek, keyBox, "hc1/rn").has_value());
    EXPECT_FALSE(rawcrypto::gcmOpen(kek, nameBox, "hc1/rk").has_value());
    EXPECT_FALSE(rawcrypto::gcmOpen(kek, keyBox, "").has_value());
    // Both boxes are sealed under the same kek, and GCM must not see the same nonce twice under
    // one key.
    EXPECT_NE(Bytes(keyBox.begin(), keyBox.begin() + 12),
              Bytes(nameBox.begin(), nameBox.begin() + 12));
    // The request id is bound in.
    EXPECT_FALSE(
        rawcrypto::gcmOpen(handKek(owner.raw.pkey.get(), ephemeral, "req-43"), keyBox, "hc1/rk")
            .has_value());
}

// Key, name, request id and owner are the same in both calls, so the differences have to come from
// the fresh one-time key and nonces. Both results must still open to the same contents.
TEST(RequestSeal, EverySealingLooksDifferentAndOpensTheSame) {
    Owner owner;
    const SymmetricKey fileKey = hc::HCCrypto::randomKey();
    const auto a = RequestCrypto::seal(fileKey, "report.pdf", "r", owner.raw.point);
    const auto b = RequestCrypto::seal(fileKey, "report.pdf", "r", owner.raw.point);
    EXPECT_NE(a.ephemeralPublicKey, b.ephemeralPublicKey);
    EXPECT_NE(a.sealedKey, b.sealedKey);
    EXPECT_NE(a.sealedName, b.sealedName);
    for (const auto* sealed : {&a, &b}) {
        const auto opened = RequestCrypto::open(itemWith(*sealed, "r"), owner.key);
        EXPECT_TRUE(opened.fileKey == fileKey);
        EXPECT_EQ(opened.name, "report.pdf");
    }
}

TEST(RequestSeal, RefusesAnOwnerKeyThatIsNoP256Point) {
    Owner owner;
    Bytes offCurve = owner.raw.point;
    // Changes Y by one while X stays. A given X has just two matching Y values, so the altered
    // pair is no longer on the curve.
    offCurve[64] ^= 0x01;
    Bytes zeros(65, 0);
    // Well-formed by length and prefix, but X = Y = 0 does not satisfy the P-256 equation.
    zeros[0] = 0x04;
    Bytes compressed(owner.raw.point.begin(), owner.raw.point.begin() + 33);
    // The prefix is 02 for an even Y and 03 for an odd one. This is a correct encoding of the
    // owner's own key, so the refusal is about its form alone.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (owner.raw.point[64] & 1));
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"off the curve", offCurve},
        {"the point at zero", zeros},
        {"compressed form", compressed},
        {"no 0x04 prefix", Bytes(owner.raw.point.begin() + 1, owner.raw.point.end())},
        {"empty", Bytes{}},
    };
    const SymmetricKey fileKey = hc::HCCrypto::randomKey();
    for (const auto& [label, point] : cases) {
        // Each bad point must surface as PlatformError, the type that failureOfOpen reports as
        // keyError on the opening side.
        EXPECT_THROW(RequestCrypto::seal(fileKey, "a.txt", "r", point), hc::HCCrypto::PlatformError)
            << label;
    }
}

// ---- the owner's side ----

TEST(RequestOpen, RoundTripGivesTheKeyAndTheComposedName) {
    Owner owner;
    // Covers both encodings of an accented name, an empty name, a path separator, four-byte and
    // three-byte UTF-8 characters, and a name far longer than a cipher block.
    const std::vector<std::string> names = {
        "report.pdf",
        kDecomposedCafe,
        kComposedCafe,
        "",
        "a/b.txt",  // opening does not clean; adoption does
        "\xF0\x9F\x93\xB7 photos \xE6\x97\xA5\xE6\x9C\xAC.jpeg",
        std::string(1000, 'x'),
    };
    for (const auto& name : names) {
        const SymmetricKey fileKey = hc::HCCrypto::randomKey();
        const auto sealed = RequestCrypto::seal(fileKey, name, "req-7", owner.raw.point);
        // Encodes a dummy vector of the expected box size just to get the text length. For
        // "report.pdf" that is 28 + 10 = 38 bytes, so 12 * 4 + 3 = 51 characters; both accented
        // names give 37 bytes and 50 characters.
        EXPECT_EQ(sealed.sealedName.size(),
                  rawcrypto::base64url(Bytes(28 + hc::nfc(name).size())).size())
            << name;
        const auto opened = RequestCrypto::open(itemWith(sealed, "req-7"), owner.key);
        EXPECT_TRUE(opened.fileKey == fileKey) << name;
        EXPECT_EQ(opened.name, hc::nfc(name)) << name;
    }
}

TEST(RequestOpen, AnEmptyNameIsA28ByteBox) {
    Owner owner;
    const auto sealed = RequestCrypto::seal(hc::HCCrypto::randomKey(), "", "req", owner.raw.point);
    // 28 bytes are nine groups of three and one byte over: 9 * 4 + 2 = 38 characters.
    EXPECT_EQ(sealed.sealedName.size(), 38u);
    EXPECT_EQ(decoded(sealed.sealedName).size(), 28u);
    EXPECT_EQ(RequestCrypto::open(itemWith(sealed, "req"), owner.key).name, "");
}

TEST(RequestOpen, OpensWhatAnIndependentSenderSealed) {
    Owner owner;
    const Bytes fileKey = rawcrypto::randomBytes(32);
    // A sender that does not normalise: the name comes back as sealed.
    const auto sealed =
        handSeal(owner.raw.point, "req-9", fileKey, rawcrypto::bytesOf(kDecomposedCafe));
    const auto opened = RequestCrypto::open(itemWith(sealed, "req-9"), owner.key);
    EXPECT_EQ(Bytes(opened.fileKey.bytes().begin(), opened.fileKey.bytes().end()), fileKey);
    // Normalising belongs to seal, not to open. If open composed names as well, this comparison
    // and the next would both fail.
    EXPECT_EQ(opened.name, kDecomposedCafe);
    EXPECT_NE(opened.name, kComposedCafe);
}

// Items that authenticate or not, but whose contents are wrong.
TEST(RequestOpen, RefusesBoxesWithTheWrongContents) {
    Owner owner;
    const Bytes key = rawcrypto::randomBytes(32);
    const Bytes name = rawcrypto::bytesOf("n.txt");
    // The defaults describe a case with correct labels that is refused, so a row states only what
    // differs from that.
    struct Case {
        const char* label;
        Bytes keyPlain;
        Bytes namePlain;
        std::string keyLabel = "hc1/rk";
        std::string nameLabel = "hc1/rn";
        Failure expected = Failure::decryptFailed;
    };
    // In the first five rows both boxes authenticate and the contents are wrong: a key that is not
    // 32 bytes, a C3 lead byte followed by 28, which is no continuation byte, or ED A0 80, which
    // would encode U+D800. The label rows fail authentication instead. Both kinds must report
    // decryptFailed. The last row shows that handSeal itself makes items that open.
    const std::vector<Case> cases = {
        {"a key box of 16 bytes", rawcrypto::randomBytes(16), name},
        {"a key box of 33 bytes", rawcrypto::randomBytes(33), name},
        {"an empty key box", Bytes{}, name},
        {"a name that is not UTF-8", key, Bytes{'a', 0xC3, 0x28}},
        {"a name with a lone surrogate", key, Bytes{0xED, 0xA0, 0x80}},
        {"the labels exchanged", key, name, "hc1/rn", "hc1/rk"},
        {"the file-key label of the drive", key, name, "hc1/fk", "hc1/rn"},
        {"the name label of the drive", key, name, "hc1/rk", "hc1/name"},
        {"the control: both right", key, name, "hc1/rk", "hc1/rn", Failure::none},
    };
    for (const auto& c : cases) {
        const auto sealed =
            handSeal(owner.raw.point, "req", c.keyPlain, c.namePlain, c.keyLabel, c.nameLabel);
        // The message after << is evaluated only when the comparison fails, so the second open
        // costs nothing in a passing run.
        EXPECT_EQ(failureOfOpen(itemWith(sealed, "req"), owner.key), c.expected)
            << c.label << ": " << describe(failureOfOpen(itemWith(sealed, "req"), owner.key));
    }
}

// Items that were changed on the way, or that belong elsewhere.
TEST(RequestOpen, RefusesChangedMovedAndForeignItems) {
    Owner owner;
    // Has two uses: its point is a valid but wrong one-time key, and its private key stands for
    // another owner.
    Owner stranger;
    const auto sealed =
        RequestCrypto::seal(hc::HCCrypto::randomKey(), "contract.pdf", "req-1", owner.raw.point);
    const RequestItem good = itemWith(sealed, "req-1");

    // Decodes, flips the top bit of one byte and encodes again, so the text stays valid base64url
    // and the change reaches the decryption. Index 0 to 11 is the nonce, the ciphertext starts at
    // 12, and the last 16 bytes are the tag.
    auto flipped = [](const std::string& text, std::size_t index) {
        Bytes bytes = rawcrypto::fromBase64url(text).value();
        bytes.at(index) ^= 0x80;
        return rawcrypto::base64url(bytes);
    };
    // Shortens the bytes, not the text, so that the result is still valid base64url of a smaller
    // box.
    auto cut = [](const std::string& text, std::size_t length) {
        Bytes bytes = rawcrypto::fromBase64url(text).value();
        bytes.resize(length);
        return rawcrypto::base64url(bytes);
    };
    Bytes zeroPoint(65, 0);
    zeroPoint[0] = 0x04;
    const Bytes ephemeral = rawcrypto::fromBase64url(sealed.ephemeralPublicKey).value();
    Bytes compressed(ephemeral.begin(), ephemeral.begin() + 33);
    compressed[0] = static_cast<std::uint8_t>(0x02 | (ephemeral[64] & 1));
    // 12 + 12 + 16 = 40 for "contract.pdf", so nameBoxSize - 1 is the last byte of the tag.
    const std::size_t nameBoxSize = rawcrypto::fromBase64url(sealed.sealedName)->size();

    struct Case {
        const char* label;
        // Edits a copy of the good item in place. Some of the lambdas capture locals by reference,
        // so the table must not outlive the test body.
        std::function<void(RequestItem&)> change;
        Failure expected;
    };
    // The expected value tells how far open got. Text that is no base64url or a box under 28 bytes
    // gives badSealedBox, a one-time key that decodes but is no uncompressed point gives keyError,
    // and a failed tag gives decryptFailed. Hence a name box cut to 39 bytes is decryptFailed
    // while one of 20 is badSealedBox, and an empty one-time key, which decodes to zero bytes, is
    // keyError. "AAAAA" has 5 characters, and 5 % 4 = 1 cannot occur.
    const std::vector<Case> cases = {
        {"unchanged", [](RequestItem&) {}, Failure::none},
        {"another request id", [](RequestItem& i) { i.requestId = "req-2"; },
         Failure::decryptFailed},
        {"an empty request id", [](RequestItem& i) { i.requestId = ""; }, Failure::decryptFailed},
        {"key and name swapped", [](RequestItem& i) { std::swap(i.sealedKey, i.sealedName); },
         Failure::decryptFailed},
        {"key nonce changed", [&](RequestItem& i) { i.sealedKey = flipped(i.sealedKey, 0); },
         Failure::decryptFailed},
        {"key ciphertext changed", [&](RequestItem& i) { i.sealedKey = flipped(i.sealedKey, 20); },
         Failure::decryptFailed},
        {"key tag changed", [&](RequestItem& i) { i.sealedKey = flipped(i.sealedKey, 59); },
         Failure::decryptFailed},
        {"name nonce changed", [&](RequestItem& i) { i.sealedName = flipped(i.sealedName, 11); },
         Failure::decryptFailed},
        {"name ciphertext changed",
         [&](RequestItem& i) { i.sealedName = flipped(i.sealedName, 12); }, Failure::decryptFailed},
        {"name tag changed",
         [&](RequestItem& i) { i.sealedName = flipped(i.sealedName, nameBoxSize - 1); },
         Failure::decryptFailed},
        {"name box cut by one byte",
         [&](RequestItem& i) { i.sealedName = cut(i.sealedName, nameBoxSize - 1); },
         Failure::decryptFailed},
        {"another valid one-time key",
         [&](RequestItem& i) { i.ephemeralPublicKey = rawcrypto::base64url(stranger.raw.point); },
         Failure::decryptFailed},
        {"the one-time key off the curve",
         [&](RequestItem& i) { i.ephemeralPublicKey = flipped(i.ephemeralPublicKey, 64); },
         Failure::keyError},
        {"the one-time key zero",
         [&](RequestItem& i) { i.ephemeralPublicKey = rawcrypto::base64url(zeroPoint); },
         Failure::keyError},
        {"the one-time key compressed",
         [&](RequestItem& i) { i.ephemeralPublicKey = rawcrypto::base64url(compressed); },
         Failure::keyError},
        {"the one-time key empty", [](RequestItem& i) { i.ephemeralPublicKey = ""; },
         Failure::keyError},
        {"key box of 27 bytes", [&](RequestItem& i) { i.sealedKey = cut(i.sealedKey, 27); },
         Failure::badSealedBox},
        {"name box of 20 bytes", [&](RequestItem& i) { i.sealedName = cut(i.sealedName, 20); },
         Failure::badSealedBox},
        {"one-time key not base64url", [](RequestItem& i) { i.ephemeralPublicKey = "not*base64"; },
         Failure::badSealedBox},
        {"key box not base64url", [](RequestItem& i) { i.sealedKey += "!"; },
         Failure::badSealedBox},
        {"name box not base64url", [](RequestItem& i) { i.sealedName = "a b"; },
         Failure::badSealedBox},
        {"name box of impossible length", [](RequestItem& i) { i.sealedName = "AAAAA"; },
         Failure::badSealedBox},
        // Text decoding comes before any key work.
        {"bad text behind a bad key",
         [&](RequestItem& i) {
             // Both fields are bad, so the result shows which check runs first: keyError here
             // would mean that the point was used before the name was decoded.
             i.ephemeralPublicKey = rawcrypto::base64url(zeroPoint);
             i.sealedName = "%%";
         },
         Failure::badSealedBox},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that changes do not add up.
        RequestItem item = good;
        c.change(item);
        const Failure got = failureOfOpen(item, owner.key);
        EXPECT_EQ(got, c.expected) << c.label << ": " << describe(got);
    }

    // The stranger's key is valid in itself, so ECDH succeeds with a different secret, and the
    // mistake shows only when the tag fails.
    EXPECT_EQ(failureOfOpen(good, stranger.key), Failure::decryptFailed);
}

TEST(RequestOpen, AFailureCarriesTheUserFacingText) {
    Owner owner;
    auto sealed = RequestCrypto::seal(hc::HCCrypto::randomKey(), "x", "r", owner.raw.point);
    try {
        (void)RequestCrypto::open(itemWith(sealed, "other"), owner.key);
        // Reached only when open returns normally; without it a missing exception would let the
        // test pass.
        ADD_FAILURE() << "opened under another request id";
    } catch (const CryptoError& e) {
        // Compares the exact wording, so a change to the message in the library has to be made
        // here as well.
        EXPECT_STREQ(e.what(), "This data couldn't be decrypted with your key.");
    }
    // Not in the base64url alphabet, so open stops at text decoding and gives the other message,
    // although the request id is now the right one.
    sealed.sealedKey = "@";
    try {
        (void)RequestCrypto::open(itemWith(sealed, "r"), owner.key);
        ADD_FAILURE() << "opened a key that is not base64url";
    } catch (const CryptoError& e) {
        EXPECT_STREQ(e.what(), "Encrypted data is malformed.");
    }
}

// The content travels sealed under the same file key in the drive's piece
// format: what a sender seals opens with the key the owner recovers.
TEST(RequestOpen, TheRecoveredKeyOpensTheSendersPieces) {
    Owner owner;
    const SymmetricKey fileKey = hc::HCCrypto::randomKey();
    const Bytes content = rawcrypto::bytesOf("the quarterly figures");
    // The piece is sealed with the sender's fileKey and opened below with opened.fileKey, so the
    // test passes only if the key survives sealing and opening unchanged. The 0 and true arguments
    // are the same in both calls.
    const Bytes piece = hc::HCCrypto::encryptPiece(content, 0, true, fileKey);
    const auto sealed = RequestCrypto::seal(fileKey, "figures.txt", "req", owner.raw.point);
    const auto opened = RequestCrypto::open(itemWith(sealed, "req"), owner.key);
    EXPECT_EQ(hc::HCCrypto::decryptPiece(piece, 0, true, opened.fileKey), content);
}

}  // namespace
