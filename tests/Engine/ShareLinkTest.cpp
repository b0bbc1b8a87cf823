// Share links against the development service: the fragment's exact form,
// the key never reaching the service, reuse and replacement of saved links,
// and turning links off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "SharingFixture.h"
#include "common/HttpClient.h"

using namespace hc;
using namespace sharingtest;

namespace {

// Encodes with the test helper, not the library's base64URL, so a mistake in the library's
// encoding can't hide by being made on both sides.
std::string keyText(const HCCrypto::SymmetricKey& key) {
    auto b = key.bytes();
    return hctest::base64url(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Asks the service itself, not the mirror. A share that was turned off is no longer listed, so the
// size of the result counts the live links of the node.
std::vector<ShareRecord> serverShares(const Owner& owner, const std::string& nodeId) {
    std::vector<ShareRecord> out;
    for (auto& s : owner.api->shares())
        if (s.nodeId == nodeId) out.push_back(s);
    return out;
}

Clock::Date inOneDay() {
    return std::chrono::system_clock::now() + std::chrono::hours(24);
}

}  // namespace

class ShareLinks : public SharingTest {};

TEST_F(ShareLinks, FragmentCarriesKeyAndNameAndTheServiceNeverSeesThem) {
    // Cleared before the owner exists, so the searches at the end also cover the upload of the
    // file, not just the making of the link.
    control().clearRequests();
    Owner owner(baseURL());
    // Spaces and characters of two and four UTF-8 bytes, so the name can't stand in the link
    // unencoded.
    const std::string name = "Ünïcødé résumé 📄.pdf";
    auto [file, key] = owner.putFile("root", name, "hello, world");

    const DriveShareLink link = owner.engine->createShareLink(file.id);
    const auto shares = serverShares(owner, file.id);
    ASSERT_EQ(shares.size(), 1u);
    // Independent base64url (the test helper's own) of the raw key and UTF-8 name.
    EXPECT_EQ(link.link, shares[0].url + "#k=" + keyText(key) + "&n=" + hctest::base64url(name));
    const std::string fragment = link.link.substr(link.link.find('#') + 1);
    // rfind with position 0 matches only at the start, so this is a prefix test. The substr
    // offsets below rely on it.
    ASSERT_EQ(fragment.rfind("k=", 0), 0u);
    // Joins the two values without their markers: 2 skips "k=" and 3 skips "&n=". What remains
    // must hold no character that has a meaning in a URL.
    const std::string values =
        fragment.substr(2, fragment.find("&n=") - 2) + fragment.substr(fragment.find("&n=") + 3);
    EXPECT_EQ(values.find_first_of("+/=?#&"), std::string::npos);
    EXPECT_EQ(std::count(link.link.begin(), link.link.end(), '#'), 1);
    EXPECT_EQ(std::count(fragment.begin(), fragment.end(), '&'), 1);
    EXPECT_EQ(link.id, shares[0].id);
    EXPECT_EQ(link.nodeId, file.id);
    EXPECT_EQ(link.name, name);
    EXPECT_EQ(link.createdAt, shares[0].createdAt);
    EXPECT_FALSE(link.expiresAt);
    EXPECT_EQ(owner.mirror->shareForNode(file.id), link);

    // Not in any request line, header or body, in any encoding.
    auto b = key.bytes();
    EXPECT_TRUE(control()
                    .findBytes(std::string(reinterpret_cast<const char*>(b.data()), b.size()))
                    .empty());
    EXPECT_TRUE(control().findText(fragment).empty());
    EXPECT_TRUE(control().findText(name).empty());
}

TEST_F(ShareLinks, KeyTextUsesTheUrlAlphabetWithoutPadding) {
    Owner owner(baseURL());
    auto [file, key] = owner.putFile("root", "a.txt", "x");
    const DriveShareLink link = owner.engine->createShareLink(file.id);
    // 32 key bytes are 256 bits, which at 6 bits a character takes 43 characters without padding.
    const std::string k = link.link.substr(link.link.find("#k=") + 3, 43);
    EXPECT_EQ(k.find_first_of("+/="), std::string::npos);
    // "&n=" has to follow right after the 43rd character; a padding "=" would push it back by one.
    EXPECT_EQ(link.link.substr(link.link.find("#k=") + 3 + 43, 3), "&n=");
    EXPECT_EQ(fromBase64URL(k), Bytes(key.bytes().begin(), key.bytes().end()));
}

TEST_F(ShareLinks, ReuseOnlyASavedLinkWithoutExpiryThatHoldsTheKey) {
    Owner owner(baseURL());
    auto [file, key] = owner.putFile("root", "doc.txt", "content");

    // Only a link with expiry saved: a request without expiry makes its own.
    const DriveShareLink expiring = owner.engine->createShareLink(file.id, inOneDay());
    ASSERT_TRUE(expiring.expiresAt);
    const DriveShareLink plain = owner.engine->createShareLink(file.id);
    EXPECT_NE(plain.id, expiring.id);
    EXPECT_FALSE(plain.expiresAt);

    // Asked again without expiry: the saved one, nothing sent.
    EXPECT_EQ(owner.engine->createShareLink(file.id), plain);
    EXPECT_EQ(serverShares(owner, file.id).size(), 2u);

    // With expiry: always a new share, the newest saved row (made in a later
    // millisecond, so that "newest" is defined).
    while (Clock::nowMs() <= plain.createdAt) std::this_thread::yield();
    const DriveShareLink later = owner.engine->createShareLink(file.id, inOneDay());
    EXPECT_NE(later.id, plain.id);
    EXPECT_EQ(serverShares(owner, file.id).size(), 3u);
    // The newest row is now one that expires, so reuse can't simply take what shareForNode
    // answers: it has to look for the saved link without expiry, as the next call shows.
    EXPECT_EQ(owner.mirror->shareForNode(file.id)->id, later.id);
    // ...yet a request without expiry still answers the link that never expires.
    EXPECT_EQ(owner.engine->createShareLink(file.id), plain);
    EXPECT_EQ(serverShares(owner, file.id).size(), 3u);
}

TEST_F(ShareLinks, AnOutdatedLinkIsTurnedOffOnTheServerBeforeItsRowGoes) {
    Owner owner(baseURL());
    auto [file, oldKey] = owner.putFile("root", "v.txt", "one");
    const DriveShareLink old = owner.engine->createShareLink(file.id);
    // Passing the node's id replaces the content in place: the node stays the same but gets a new
    // file key. The saved link still carries the old key, which is what makes it outdated.
    auto [replaced, newKey] = owner.putFile("root", "v.txt", "two", file.id);
    ASSERT_EQ(replaced.id, file.id);
    ASSERT_FALSE(oldKey == newKey);

    const DriveShareLink fresh = owner.engine->createShareLink(file.id);
    EXPECT_NE(fresh.id, old.id);
    // The closing "&" makes sure that the whole key text is matched and not just its beginning.
    EXPECT_NE(fresh.link.find("#k=" + keyText(newKey) + "&"), std::string::npos);
    const auto live = serverShares(owner, file.id);
    // One live share means that the old one was turned off and not merely forgotten in the mirror.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, fresh.id);
    auto saved = owner.mirror->shares();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, fresh.id);
}

TEST_F(ShareLinks, AFailedTurnOffKeepsTheOutdatedRowAndMakesNoNewShare) {
    Owner owner(baseURL());
    auto [file, key] = owner.putFile("root", "w.txt", "one");
    const DriveShareLink old = owner.engine->createShareLink(file.id);
    owner.putFile("root", "w.txt", "two", file.id);

    hctest::ScriptedFault fault;
    // Tied to the DELETE of the old share, so replacing the file above is not touched and only the
    // turning off fails.
    fault.path = "/v1/shares/" + old.id;
    fault.method = "DELETE";
    fault.status = 500;
    control().script(fault);
    EXPECT_THROW(owner.engine->createShareLink(file.id), APIError);
    // The row holds the id needed to turn the old link off. If it went while the share is still
    // live, the mirror would no longer know of that link.
    EXPECT_EQ(owner.mirror->shares(), std::vector<DriveShareLink>{old});
    EXPECT_EQ(serverShares(owner, file.id).size(), 1u);
}

TEST_F(ShareLinks, TurningOff) {
    Owner owner(baseURL());
    auto [file, key] = owner.putFile("root", "r.txt", "x");
    const DriveShareLink link = owner.engine->createShareLink(file.id);

    // Any failure but 404/410 keeps the row.
    hctest::ScriptedFault fault;
    fault.path = "/v1/shares/.*";
    fault.status = 503;
    control().script(fault);
    EXPECT_THROW(owner.engine->revokeShare(link.id), APIError);
    EXPECT_TRUE(owner.mirror->shareForNode(file.id));

    // The fault was used up by the call before, so this one reaches the service and both sides
    // drop the link.
    owner.engine->revokeShare(link.id);
    EXPECT_FALSE(owner.mirror->shareForNode(file.id));
    EXPECT_TRUE(serverShares(owner, file.id).empty());

    // A link the server no longer has (410 here, then 404 for one it never
    // had) still leaves the mirror.
    owner.mirror->saveShare(link);
    owner.engine->revokeShare(link.id);
    EXPECT_TRUE(owner.mirror->shares().empty());
    DriveShareLink unknown = link;
    unknown.id = "no-such-share";
    owner.mirror->saveShare(unknown);
    owner.engine->revokeShare(unknown.id);
    EXPECT_TRUE(owner.mirror->shares().empty());
}

TEST_F(ShareLinks, RefusedItems) {
    Owner owner(baseURL());
    LocalNode folder = owner.engine->createFolder("root", "Folder");
    // These rows are written straight into the mirror, and each spoils only the key. This one has
    // none at all; its copies below get a broken one.
    LocalNode keyless;
    keyless.id = "keyless";
    keyless.parentId = "root";
    keyless.name = "k.txt";
    keyless.nameTag = "t";
    keyless.size = 1;
    keyless.encSize = 17;
    owner.mirror->upsert(keyless);
    LocalNode badKey = keyless;
    badKey.id = "badkey";
    // "*" is not in the base64url alphabet, so the text can't be decoded. It is reported like a
    // missing key.
    badKey.wrappedKey = "not*base64";
    owner.mirror->upsert(badKey);
    LocalNode foreignKey = keyless;
    foreignKey.id = "foreign";
    // Well formed, but wrapped with the subkeys of another random key. It decodes, and the failure
    // comes only at unwrapping, hence a CryptoError instead of the "no key" text.
    foreignKey.wrappedKey = base64URL(
        HCCrypto::wrapFileKey(HCCrypto::randomKey(), HCCrypto::subkeys(HCCrypto::randomKey())));
    owner.mirror->upsert(foreignKey);

    // Turns each outcome into text so that the cases compare in one line. The "crypto: " prefix
    // keeps the two error types apart; an exception of another type isn't caught and fails the
    // test.
    auto kindOf = [&](const std::string& id) {
        try {
            owner.engine->createShareLink(id);
        } catch (const EngineError& e) {
            return std::string(e.what());
        } catch (const HCCrypto::CryptoError& e) {
            return std::string("crypto: ") + e.what();
        }
        return std::string("no error");
    };
    EXPECT_EQ(kindOf("nope"), EngineError::notFound("nope").what());
    EXPECT_EQ(kindOf(folder.id), Engine::folderShareText);
    EXPECT_EQ(kindOf("keyless"), Engine::noKeyText);
    EXPECT_EQ(kindOf("badkey"), Engine::noKeyText);
    EXPECT_EQ(kindOf("foreign"),
              std::string("crypto: ") +
                  HCCrypto::CryptoError::text(HCCrypto::CryptoError::decryptFailed));
    // Each refusal comes before a share is made, so neither the service nor the mirror is left
    // with one.
    EXPECT_TRUE(owner.api->shares().empty());
    EXPECT_TRUE(owner.mirror->shares().empty());
}
