/*
 * Checks how content is cut into pieces of 1 MiB, where each sealed piece lies in the stored
 * object, and how a piece is bound to its place. Size arithmetic comes first, then the nonce and
 * associated data, then sealing, tampering and whole objects. The link between them is the index
 * and the final flag: both go into the encryption but not into the stored bytes, so a reader must
 * work them out from the plaintext size with pieceCount and pieceLength. The last tests cover
 * caller-supplied buffers and concurrent use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Crypto/HCCrypto.h"
#include "CryptoTestUtil.h"
#include "ExpectCryptoError.h"
#include "Support/Random.h"

using namespace hc::HCCrypto;
using cryptotest::Bytes;
using cryptotest::expectCryptoError;
using cryptotest::fromHex;
using cryptotest::sequence;
using cryptotest::toHex;

namespace {

constexpr std::int64_t MiB = 1048576;

// Seals a whole content as the upload does: pieces in order, final flag on the last.
Bytes sealContent(const Bytes& content, const SymmetricKey& key) {
    // Empty content has a piece count of 0, so the loop doesn't run and the stored object is empty
    // too.
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    const std::int64_t count = pieceCount(size);
    Bytes stored;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t length = pieceLength(i, size);
        // `i * MiB` is the offset in the plaintext. In the stored object piece i starts at i *
        // encPieceSize instead, because each earlier piece has grown by its tag.
        Bytes piece =
            encryptPiece(ByteView(content.data() + i * MiB, static_cast<std::size_t>(length)), i,
                         i == count - 1, key);
        stored.insert(stored.end(), piece.begin(), piece.end());
    }
    return stored;
}

}  // namespace

TEST(Pieces, Constants) {
    // The values are written out so that a changed constant fails here. They depend on each other:
    // 1048576 + 16 = 1048592, and 8 * 1048592 = 8388736. A different piece size would move every
    // later piece of objects already stored.
    EXPECT_EQ(pieceSize, 1048576);
    EXPECT_EQ(tagSize, 16);
    EXPECT_EQ(encPieceSize, 1048592);
    EXPECT_EQ(defaultPiecesPerPart, 8);
    EXPECT_EQ(partSize, 8388736);
    EXPECT_EQ(maxParts, 10000);
}

TEST(Pieces, SizeArithmetic) {
    struct Case {
        std::int64_t size, pieces, stored, lastLength;
    };
    // The stored size is the plaintext size plus 16 bytes per piece: 2621440 bytes make three
    // pieces and 2621440 + 48 = 2621488 stored bytes. A negative size has no pieces, so it comes
    // back unchanged.
    const Case cases[] = {
        {0, 0, 0, 0},
        {-5, 0, -5, 0},
        {1, 1, 17, 1},
        {10, 1, 26, 10},
        {MiB - 1, 1, MiB + 15, MiB - 1},
        {MiB, 1, 1048592, MiB},
        {MiB + 1, 2, 1048609, 1},
        {3 * MiB, 3, 3 * 1048592, MiB},
        {2621440, 3, 2 * 1048592 + 524304, 524288},
        {1099511627776, 1048576, 1099511627776 + 16 * 1048576, MiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieceCount(c.size), c.pieces) << c.size;
        EXPECT_EQ(encryptedSize(c.size), c.stored) << c.size;
        // Without pieces the last index would be -1, so those rows skip the check. Index `pieces`
        // is one past the end and has length 0.
        if (c.pieces > 0) {
            EXPECT_EQ(pieceLength(c.pieces - 1, c.size), c.lastLength) << c.size;
        }
        EXPECT_EQ(pieceLength(c.pieces, c.size), 0) << c.size;
    }
    EXPECT_EQ(pieceLength(2, 2621440), 524288);
    EXPECT_EQ(pieceLength(3, 2621440), 0);
    EXPECT_EQ(pieceLength(0, 2621440), MiB);
    EXPECT_EQ(pieceLength(1, MiB + 1), 1);
    // Outside the domain: no overflow, no negative lengths.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Rounding up by adding MiB - 1 before the division would overflow at this size. encryptedSize
    // has the same problem with the tags and stops at the maximum instead of wrapping.
    EXPECT_EQ(pieceCount(max), max / MiB + 1);
    EXPECT_EQ(encryptedSize(max), max);
    EXPECT_EQ(pieceLength(-1, 10), 0);
    EXPECT_EQ(pieceLength(max, 10), 0);
}

TEST(Pieces, PartArithmetic) {
    struct Case {
        std::int64_t size, perPart, parts;
    };
    // Pieces per part stay at 8 until that would need more than 10000 parts. 80000 MiB is exactly
    // 10000 parts of 8; one byte more makes 80001 pieces, which takes 9 per part and 8889 parts.
    // For 1048576 pieces, division by 10000 gives 104.9, so 105 per part and 9987 parts.
    const Case cases[] = {
        {0, 8, 0},
        {-1, 8, 0},
        {1, 8, 1},
        {8388608, 8, 1},
        {8388609, 8, 2},
        {80000 * MiB, 8, 10000},
        {80000 * MiB + 1, 9, 8889},
        {1099511627776, 105, 9987},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(piecesPerPart(c.size), c.perPart) << c.size;
        EXPECT_EQ(partCount(c.size), c.parts) << c.size;
        EXPECT_LE(partCount(c.size), maxParts);
    }
}

TEST(Pieces, EncryptedRanges) {
    struct Case {
        std::int64_t first, last, size, lo, hi;
    };
    // Both ends of a range are inclusive: a file of 10 bytes is stored as 26, so its range is 0 to
    // 25. A last index beyond the file is cut back to the last piece, as in the row asking for 2
    // to 5 of three pieces. The final row needs offsets that don't fit in 32 bits.
    const Case cases[] = {
        {0, 0, 10, 0, 25},
        {1, 2, 3 * MiB, 1048592, 3 * 1048592 - 1},
        {2, 5, 2621440, 2 * 1048592, 2 * 1048592 + 524304 - 1},
        {0, 0, 3 * MiB, 0, 1048592 - 1},
        {0, 1000, MiB + 1, 0, 1048609 - 1},
        {1048575, 1048575, 1099511627776, 1048575 * encPieceSize, 1048576 * encPieceSize - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encryptedRange(c.first, c.last, c.size), (ByteRange{c.lo, c.hi}))
            << c.first << "..." << c.last << " of " << c.size;
    }
}

TEST(Pieces, NonceAndAssociatedDataLayout) {
    // Every byte of the index is different, so the text shows the order: four zero bytes, then the
    // index with its highest byte first.
    auto nonce = pieceNonce(0x0102030405060708ULL);
    EXPECT_EQ(toHex(Bytes(nonce.begin(), nonce.end())), "000000000102030405060708");
    auto zero = pieceNonce(0);
    EXPECT_EQ(toHex(Bytes(zero.begin(), zero.end())), "000000000000000000000000");
    // 18 bytes: nine of label, eight of index with the highest byte first, and one for the final
    // flag.
    auto aad = pieceAAD(3, true);
    EXPECT_EQ(toHex(Bytes(aad.begin(), aad.end())),
              "6863312f7069656365"  // "hc1/piece"
              "0000000000000003"
              "01");
    auto notFinal = pieceAAD(0xFFFFFFFFFFFFFFFFULL, false);
    EXPECT_EQ(toHex(Bytes(notFinal.begin(), notFinal.end())),
              "6863312f7069656365ffffffffffffffff00");
}

TEST(Pieces, SealedPieceIsCiphertextThenTagUnderIndexNonceAndAad) {
    // Fixed vector: key 00 ... 1f, piece 3, final, plaintext "piece three".
    const SymmetricKey key(sequence(32));
    const Bytes plain = cryptotest::bytesOf("piece three");
    // 11 bytes of plaintext become 27. No nonce is stored, since it follows from the index, and
    // the output is the same on every call. Sealing two different plaintexts at one index under
    // one key would therefore repeat a nonce, so each content needs its own key.
    Bytes sealed = encryptPiece(plain, 3, true, key);
    EXPECT_EQ(toHex(sealed), "7d4d6bd03356c5b2c1f7f2c8a6536a1692562efc932f79bab9a059");

    // Cross-check with raw OpenSSL for several indexes and lengths.
    const SymmetricKey random = randomKey();
    for (std::int64_t index : {0LL, 1LL, 7LL, 1048575LL}) {
        for (std::size_t n :
             {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1048576}}) {
            for (bool isFinal : {false, true}) {
                Bytes p = hc::randomBytes(n);
                Bytes s = encryptPiece(p, index, isFinal, random);
                ASSERT_EQ(s.size(), n + 16);
                auto nonce = pieceNonce(static_cast<std::uint64_t>(index));
                auto aad = pieceAAD(static_cast<std::uint64_t>(index), isFinal);
                // The nonce and associated data come from the library, but the decryption is plain
                // OpenSSL. The last 16 bytes are passed as the tag; with n = 0 they are the whole
                // piece.
                auto raw = cryptotest::rawGcmOpen(
                    keyData(random), Bytes(nonce.begin(), nonce.end()),
                    Bytes(aad.begin(), aad.end()), Bytes(s.begin(), s.end() - 16),
                    Bytes(s.end() - 16, s.end()));
                ASSERT_TRUE(raw.has_value()) << index << " " << n << " " << isFinal;
                EXPECT_EQ(*raw, p);
                EXPECT_EQ(decryptPiece(s, index, isFinal, random), p);
            }
        }
    }
    EXPECT_EQ(encryptPiece(Bytes(MiB), 0, false, random).size(), 1048592u);
}

TEST(Pieces, TamperingFails) {
    const SymmetricKey key = randomKey();
    const Bytes plain = hc::randomBytes(5000);
    // Piece 3, not final, is the reference that each case below changes in one respect only.
    const Bytes sealed = encryptPiece(plain, 3, false, key);
    struct Case {
        const char* what;
        std::function<void()> open;
    };
    Bytes flippedCipher = sealed;
    flippedCipher[100] ^= 0x04;
    Bytes flippedTag = sealed;
    flippedTag.back() ^= 0x01;
    // The final flag is bound through the associated data alone, the index through both the nonce
    // and the associated data. Cutting the first byte leaves more than 16 bytes, so it counts as a
    // failed decryption and not as a malformed box.
    const Case cases[] = {
        {"final flag", [&] { decryptPiece(sealed, 3, true, key); }},
        {"index 4", [&] { decryptPiece(sealed, 4, false, key); }},
        {"index 2", [&] { decryptPiece(sealed, 2, false, key); }},
        {"other key", [&] { decryptPiece(sealed, 3, false, randomKey()); }},
        {"flipped ciphertext bit", [&] { decryptPiece(flippedCipher, 3, false, key); }},
        {"flipped tag bit", [&] { decryptPiece(flippedTag, 3, false, key); }},
        {"cut by a byte",
         [&] { decryptPiece(Bytes(sealed.begin() + 1, sealed.end()), 3, false, key); }},
    };
    for (const auto& c : cases) expectCryptoError(CryptoError::decryptFailed, c.open, c.what);
    // The unchanged piece still opens, so the failures above come from the changes and not from a
    // bad starting piece.
    EXPECT_EQ(decryptPiece(sealed, 3, false, key), plain);

    // 15 bytes can't even hold the tag, which is reported as malformed input.
    expectCryptoError(CryptoError::badSealedBox, [&] { decryptPiece(Bytes(15), 0, true, key); });
    // Exactly 16 valid bytes: the empty piece.
    Bytes empty = encryptPiece({}, 0, true, key);
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_TRUE(decryptPiece(empty, 0, true, key).empty());

    // A negative index is a mistake of the caller, not bad data, so it throws
    // std::invalid_argument and not CryptoError.
    EXPECT_THROW(encryptPiece(plain, -1, false, key), std::invalid_argument);
    EXPECT_THROW(decryptPiece(sealed, -1, false, key), std::invalid_argument);
}

TEST(Pieces, WholeObjectLayoutRangesAndTruncation) {
    const SymmetricKey key = randomKey();
    const std::int64_t size = 2621440;  // 2.5 MiB: three pieces, the last of 512 KiB
    const Bytes content = hc::randomBytes(static_cast<std::size_t>(size));
    const Bytes stored = sealContent(content, key);
    ASSERT_EQ(static_cast<std::int64_t>(stored.size()), encryptedSize(size));

    // Every run of pieces read through its range opens to the right plaintext.
    const std::int64_t count = pieceCount(size);
    for (std::int64_t first = 0; first < count; ++first) {
        // `last` runs to two past the final piece on purpose: encryptedRange must cut it back,
        // just as the inner loop does with std::min.
        for (std::int64_t last = first; last < count + 2; ++last) {
            ByteRange r = encryptedRange(first, last, size);
            // `hi` is the last byte of the range, so the end iterator needs + 1.
            Bytes run(stored.begin() + r.lo, stored.begin() + r.hi + 1);
            Bytes opened;
            std::size_t offset = 0;
            for (std::int64_t i = first; i <= std::min(last, count - 1); ++i) {
                // Lengths come from the plaintext size, not from the data. In a run that holds
                // piece 2, that piece takes 524288 + 16 bytes, the others 1048592 each.
                std::size_t length = static_cast<std::size_t>(pieceLength(i, size) + 16);
                ASSERT_LE(offset + length, run.size());
                Bytes p =
                    decryptPiece(ByteView(run.data() + offset, length), i, i == count - 1, key);
                opened.insert(opened.end(), p.begin(), p.end());
                offset += length;
            }
            // Nothing may be left over: the range has to end exactly with its last piece.
            EXPECT_EQ(offset, run.size());
            EXPECT_EQ(opened, Bytes(content.begin() + first * MiB,
                                    content.begin() + first * MiB +
                                        static_cast<std::int64_t>(opened.size())));
        }
    }

    // An object cut after its first full piece does not open as a complete
    // one-piece file: that piece was not sealed as the last.
    Bytes cut(stored.begin(), stored.begin() + encPieceSize);
    expectCryptoError(CryptoError::decryptFailed, [&] { decryptPiece(cut, 0, true, key); });
    // Extended by a piece sealed as a final piece 3: the old last piece is
    // final, so a reader of four pieces fails on piece 2 opened as not final.
    Bytes extraPiece = encryptPiece(Bytes(10, 1), 3, true, key);
    Bytes extended = stored;
    extended.insert(extended.end(), extraPiece.begin(), extraPiece.end());
    // The range is still computed from the old size. Piece 2 lies at the same place in the
    // extended object, because data was only added behind it.
    ByteRange two = encryptedRange(2, 2, size);
    Bytes piece2(extended.begin() + two.lo, extended.begin() + two.hi + 1);
    expectCryptoError(CryptoError::decryptFailed, [&] { decryptPiece(piece2, 2, false, key); });
    // Pieces swapped in place do not open at their positions.
    Bytes swapped(stored.begin() + encPieceSize, stored.begin() + 2 * encPieceSize);
    expectCryptoError(CryptoError::decryptFailed, [&] { decryptPiece(swapped, 0, false, key); });
}

TEST(Pieces, CallerBuffersAndOpeningInPlace) {
    const SymmetricKey key = randomKey();
    const Bytes plain = hc::randomBytes(MiB);
    const Bytes expected = encryptPiece(plain, 5, false, key);

    // The buffer is 7 bytes larger than the sealed piece and filled with AA, so a write that
    // reaches its last byte shows up. The return value tells how much was written.
    Bytes out(MiB + 16 + 7, 0xAA);
    EXPECT_EQ(encryptPiece(plain, 5, false, key, out), static_cast<std::size_t>(MiB + 16));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + MiB + 16), expected);
    EXPECT_EQ(out.back(), 0xAA);  // nothing past the sealed bytes
    // One byte short of what the tag needs.
    EXPECT_THROW(encryptPiece(plain, 5, false, key, std::span<std::uint8_t>(out.data(), MiB + 15)),
                 std::invalid_argument);

    // Sealing in place: plaintext at the start of the buffer.
    Bytes inPlace(MiB + 16);
    std::memcpy(inPlace.data(), plain.data(), MiB);
    // Input and output begin at the same address. The output span is 16 bytes longer, to take the
    // tag behind the ciphertext.
    encryptPiece(ByteView(inPlace.data(), MiB), 5, false, key, inPlace);
    EXPECT_EQ(inPlace, expected);

    // Opening in place.
    Bytes buffer = expected;
    // The same buffer is read as the sealed piece and receives the plaintext. Only its first MiB
    // is plaintext afterwards; the 16 bytes behind it held the tag and aren't compared.
    EXPECT_EQ(decryptPiece(buffer, 5, false, key, buffer), static_cast<std::size_t>(MiB));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + MiB), plain);

    // A failed open leaves no plaintext in the caller's buffer.
    Bytes target(MiB, 0x55);
    // The index is wrong, so the tag can't verify. The buffer was filled with 55 beforehand:
    // finding only zeros shows that it was wiped, not merely left alone.
    expectCryptoError(CryptoError::decryptFailed,
                      [&] { decryptPiece(expected, 6, false, key, target); });
    EXPECT_EQ(target, Bytes(MiB, 0));
    // A target one byte smaller than the plaintext is refused as a caller mistake, although the
    // piece itself is valid.
    EXPECT_THROW(
        decryptPiece(expected, 5, false, key, std::span<std::uint8_t>(target.data(), MiB - 1)),
        std::invalid_argument);
}

TEST(Pieces, SealAndOpenConcurrently) {
    // Every thread keeps its own cipher contexts; results must not mix.
    constexpr int kThreads = 4;
    // The expected results are computed on the main thread first. Sealing a piece is repeatable,
    // so the threads can compare whole outputs byte by byte. Key, length, index and flag vary with
    // t, so that a mix-up between threads changes the result.
    std::vector<SymmetricKey> keys;
    std::vector<Bytes> plains;
    std::vector<Bytes> expected;
    for (int t = 0; t < kThreads; ++t) {
        keys.push_back(randomKey());
        plains.push_back(hc::randomBytes(64 * 1024 + static_cast<std::size_t>(t)));
        expected.push_back(encryptPiece(plains.back(), t, t % 2 == 0, keys.back()));
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                Bytes s = encryptPiece(plains[t], t, t % 2 == 0, keys[t]);
                if (s != expected[t]) ++failures[t];
                if (decryptPiece(s, t, t % 2 == 0, keys[t]) != plains[t]) ++failures[t];
                // Opening at the wrong index has to throw; reaching the next line counts as a
                // failure. Doing this in every round also checks that a failed open doesn't
                // disturb the seal and open that follow on the same thread.
                try {
                    decryptPiece(s, t + 1, t % 2 == 0, keys[t]);
                    ++failures[t];
                } catch (const CryptoError&) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}
