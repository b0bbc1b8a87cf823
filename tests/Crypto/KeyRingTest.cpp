/*
 * Builds a KeyRing from a key, from stored text and from a session, and checks that it holds the
 * right master key and agrees with the free functions applied to subkeys(master). The two
 * factories return an empty optional when there is no usable 32-byte key, while decryptName on a
 * ring throws CryptoError for bad input.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Crypto/KeyRing.h"
#include "CryptoTestUtil.h"
#include "Session/SessionStore.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"

using hc::KeyRing;
using namespace hc::HCCrypto;
using cryptotest::Bytes;

TEST(KeyRing, FromStoredMasterKeyText) {
    const Bytes raw = hc::randomBytes(32);
    // 32 bytes encode to 43 characters, so one "=" completes the last group of four.
    std::string padded = hc::base64URL(raw) + "=";
    std::string standard = hc::base64URL(raw);
    // The key is random and may contain neither character. The text then stays as it was and the
    // case still holds.
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    struct Case {
        const char* what;
        std::optional<std::string> text;
        bool ring;
    };
    // "absent" has nothing to decode, whereas "empty" decodes to zero bytes and fails on the
    // length. Both must give no ring.
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"31 bytes", hc::base64URL(hc::randomBytes(31)), false},
        {"33 bytes", hc::base64URL(hc::randomBytes(33)), false},
        {"empty", std::string(""), false},
        {"not base64url", std::string("not a key!"), false},
        {"32 bytes", hc::base64URL(raw), true},
        {"32 bytes with padding", padded, true},
        {"32 bytes, standard alphabet", standard, true},
    };
    for (const auto& c : cases) {
        auto ring = KeyRing::fromMasterKeyText(c.text);
        EXPECT_EQ(ring.has_value(), c.ring) << c.what;
        if (ring) {
            EXPECT_EQ(keyData(ring->masterKey()), raw) << c.what;
        }
    }
}

TEST(KeyRing, CachesTheSubkeysAndForwardsNameOperations) {
    const SymmetricKey master = randomKey();
    KeyRing made(master);
    auto stored = KeyRing::fromMasterKeyText(hc::base64URL(keyData(master)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(made.subkeys(), subkeys(master));
    EXPECT_EQ(stored->subkeys(), made.subkeys());
    EXPECT_EQ(made.masterKey(), master);

    // Tags agree between rings of the same master key and ignore case, so they can be used to look
    // up a name. The sealed names below differ on every call and can't.
    EXPECT_EQ(made.tag("root", "Report.PDF"), stored->tag("root", "report.pdf"));
    EXPECT_EQ(made.tag("root", "Report.PDF"), nameTag("root", "Report.PDF", subkeys(master)));
    EXPECT_EQ(made.tag("root", "x"), made.tag("root", "x"));
    EXPECT_NE(made.tag("root", "x"), made.tag("other", "x"));

    std::string a = made.encryptName("Notes.txt");
    std::string b = stored->encryptName("Notes.txt");
    EXPECT_NE(a, b);
    EXPECT_NE(a, made.encryptName("Notes.txt"));
    EXPECT_EQ(stored->decryptName(a), "Notes.txt");
    EXPECT_EQ(made.decryptName(b), "Notes.txt");
    EXPECT_EQ(decryptName(a, subkeys(master)), "Notes.txt");

    KeyRing other(randomKey());
    EXPECT_THROW(other.decryptName(a), CryptoError);
    EXPECT_THROW(made.decryptName("!!!"), CryptoError);
}

TEST(KeyRing, CopiesWorkFromManyThreads) {
    KeyRing ring(randomKey());
    const std::string sealed = ring.encryptName("shared");
    const std::string tag = ring.tag("root", "shared");
    // Each thread writes only its own element, so no lock is needed. The counts are read after the
    // joins.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `copy` belongs to the thread, while `ring` is shared by reference, so both uses are
        // tested at once. The lambda isn't mutable, which makes `copy` const: decryptName, tag and
        // encryptName must stay const members for this to compile. `t` is captured by value
        // because the loop goes on changing it.
        threads.emplace_back([&, t, copy = ring] {
            for (int i = 0; i < 200; ++i) {
                if (copy.decryptName(sealed) != "shared") ++bad[t];
                if (copy.tag("root", "SHARED") != tag) ++bad[t];
                if (ring.decryptName(copy.encryptName("x")) != "x") ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0);
}

TEST(KeyRing, FromSessionNeedsAnUnlockedSession) {
    const SymmetricKey master = randomKey();
    hc::StoredSession session;
    session.accountId = "acct";
    // An account id alone gives no ring; the session counts as unlocked once masterKey is set.
    EXPECT_FALSE(KeyRing::fromSession(session));
    session.masterKey = hc::base64URL(keyData(master));
    auto ring = KeyRing::fromSession(session);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->masterKey(), master);
}
