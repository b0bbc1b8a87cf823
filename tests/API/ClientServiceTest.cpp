// Every call of the REST client against the development service on loopback:
// both sign-in roads, the account and its devices, keys, the tree and change
// feed, uploads, content and share links.

#include <gtest/gtest.h>

#include <algorithm>

#include "API/APIClient.h"
#include "Crypto/KeyRing.h"
#include "Support/UUID.h"
#include "common/APIErrorOf.h"
#include "common/ServiceFixture.h"

using namespace hc;
using hctest::HttpClient;

namespace {

// The base fixture supplies the service's address and signed-in clients; this one adds the key
// material needed to seal names and files.
class ClientService : public hctest::ServiceTest {
  protected:
    // googletest builds a new fixture for each test, so every test has its own random master key,
    // and what it seals can be opened again only through this same ring.
    KeyRing ring{HCCrypto::randomKey()};
};

using hctest::apiErrorOf;

}  // namespace

// Runs the whole life of a token: request a code, trade it for a token, use the token, then sign
// out and see it refused.
TEST_F(ClientService, SignInWithAnEmailedCode) {
    APIClient anonymous(baseURL());
    const std::string email = hctest::uniqueEmail("code");
    auto start = anonymous.authStart(email);
    EXPECT_FALSE(start.challengeId.empty());
    // Fatal because the code is dereferenced next. The member is optional, and a service that
    // doesn't hand out the code would leave it empty.
    ASSERT_TRUE(start.devCode);

    auto result = anonymous.authVerify(start.challengeId, *start.devCode, "Work laptop",
                                       APIClient::platformName);
    EXPECT_FALSE(result.token.empty());
    EXPECT_EQ(result.account.email, email);
    // The account is new and nothing has stored keys for it yet.
    EXPECT_FALSE(result.account.hasKeys);
    EXPECT_EQ(result.device.name, "Work laptop");
    EXPECT_EQ(result.device.platform, "Linux");

    auto client = APIClient::make(baseURL(), result.token);
    auto me = client->me();
    // The account must match in full, while the device is compared by id and by being the current
    // one.
    EXPECT_EQ(me.account, result.account);
    EXPECT_EQ(me.device.id, result.device.id);
    EXPECT_TRUE(me.device.current);

    // A wrong code is refused by the service, not by the client.
    auto again = anonymous.authStart(email);
    auto wrong = apiErrorOf([&] {
        // Picks a code that is sure to be wrong: normally 000000, but 111111 if the real one
        // happens to be 000000.
        anonymous.authVerify(again.challengeId, *again.devCode == "000000" ? "111111" : "000000",
                             "x", APIClient::platformName);
    });
    EXPECT_GE(wrong.status, 400);
    EXPECT_LT(wrong.status, 500);

    // Comes last for this client, since its token is dead afterwards. The same client object then
    // has to get an authentication error.
    client->signOut();
    EXPECT_TRUE(apiErrorOf([&] { client->me(); }).isAuth());
}

// Two parties take part: the client that opened the link and polls it, and a plain HTTP client in
// the browser's role that signs in. The poller gets its token without ever seeing the code.
TEST_F(ClientService, SignInThroughTheBrowserLink) {
    APIClient anonymous(baseURL());
    auto link = anonymous.startLink("Desk", APIClient::platformName);
    EXPECT_NE(link.url.find(link.session), std::string::npos);
    EXPECT_GT(link.expiresAt, 0);

    // Asked before anyone has signed in, so there must be no token yet. An unfinished link is a
    // normal answer, not an error.
    auto waiting = anonymous.linkStatus(link.session);
    EXPECT_NE(waiting.status, "done");
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_FALSE(waiting.token);

    // The page the link opens signs in with the e-mailed code on the link's behalf.
    HttpClient browser(baseURL());
    const std::string email = hctest::uniqueEmail("link");
    // The session goes along in both this request and the verify request, which ties the browser's
    // sign-in to the waiting link.
    auto start = browser.post("v1/auth/start", {{"email", email}, {"linkSession", link.session}});
    ASSERT_EQ(start.status, 200) << start.body;
    auto verify = browser.post("v1/auth/verify", {{"challengeId", start.json()["challengeId"]},
                                                  {"code", start.json()["devCode"]},
                                                  {"deviceName", "Browser"},
                                                  {"platform", "web"},
                                                  {"linkSession", link.session}});
    ASSERT_EQ(verify.status, 200) << verify.body;

    // The first poll after the browser's sign-in delivers the token, and it also uses up the
    // session, so the result has to be kept.
    auto done = anonymous.linkStatus(link.session);
    ASSERT_TRUE(done.isFinished());
    EXPECT_EQ(done.account->email, email);
    // The device carries the name and platform given to startLink, not the "Browser" and "web"
    // sent with the verify request.
    EXPECT_EQ(done.device->name, "Desk");
    EXPECT_EQ(done.device->platform, "Linux");
    EXPECT_EQ(APIClient(baseURL(), *done.token).me().account.email, email);

    // Used up, and unknown links: what the onboarding reads as an expired link.
    auto used = apiErrorOf([&] { anonymous.linkStatus(link.session); });
    EXPECT_TRUE(used.status == 404 || used.status == 410) << used.status;
    EXPECT_EQ(apiErrorOf([&] { anonymous.linkStatus("no-such-session"); }).status, 404);
}

TEST_F(ClientService, DevicesAreListedAndRevoked) {
    const std::string email = hctest::uniqueEmail("devices");
    hctest::DevAccount first, second;
    // Two sign-ins with one address give one account with two devices. The second argument
    // receives the details of each sign-in, which supply the device ids used below.
    auto a = signedInClient(email, &first);
    auto b = signedInClient(email, &second);
    auto devices = a->devices();
    ASSERT_EQ(devices.size(), 2u);
    // Searched by id because the test assumes nothing about the order of the list.
    auto mine = std::find_if(devices.begin(), devices.end(),
                             [&](const Device& d) { return d.id == first.deviceId; });
    ASSERT_NE(mine, devices.end());
    EXPECT_TRUE(mine->current);

    a->revokeDevice(second.deviceId);
    // Revoking the other device leaves this client's own token working; only the revoked one is
    // refused on the next line.
    EXPECT_EQ(a->devices().size(), 1u);
    EXPECT_TRUE(apiErrorOf([&] { b->me(); }).isAuth());
}

TEST_F(ClientService, KeysAreAbsentUntilStored) {
    auto client = signedInClient();
    // Before anything is stored the lookup gives an empty optional and doesn't throw.
    EXPECT_FALSE(client->keys());

    const Bytes recovery = HCCrypto::newRecoveryKey();
    const auto pair = HCCrypto::newAccountKeyPair();
    // The fields are the version, the wrapped master key, the public key and the wrapped private
    // key. The recovery key wraps the master key, and the ring's subkeys wrap the private key. All
    // three are binary, so they are base64url encoded to fit in JSON.
    KeysRecord record{0, base64URL(HCCrypto::wrapMasterKey(ring.masterKey(), recovery, "acct")),
                      base64URL(pair.publicKey().x963Representation()),
                      base64URL(HCCrypto::wrapPrivateKey(pair, ring.subkeys()))};
    auto stored = client->putKeys(record);
    EXPECT_EQ(stored.wrappedMasterKey, record.wrappedMasterKey);
    auto read = client->keys();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->publicKey, record.publicKey);
    EXPECT_EQ(read->wrappedPrivateKey, record.wrappedPrivateKey);
    // Storing the record also flips the account's flag, which the service reports afresh on each
    // request.
    EXPECT_TRUE(client->me().account.hasKeys);

    // Another key pair over existing keys: the conflict passes through unchanged.
    const auto other = HCCrypto::newAccountKeyPair();
    // Only the public key changes; the version is still 0 and both wrapped keys stay the same. The
    // service must refuse to overwrite what it holds.
    record.publicKey = base64URL(other.publicKey().x963Representation());
    auto conflict = apiErrorOf([&] { client->putKeys(record); });
    EXPECT_TRUE(conflict.isConflict());

    // Signed out: 401 is an error, not "no keys".
    APIClient stranger(baseURL(), "not-a-token");
    EXPECT_TRUE(apiErrorOf([&] { stranger.keys(); }).isAuth());
}

// The steps build on each other: the cursor taken after the two creations is used again at the
// end, and Pictures is moved, trashed, restored and purged in turn.
TEST_F(ClientService, TreeEditsAndTheChangeFeed) {
    auto client = signedInClient();
    // Gives the encrypted name and its tag as a pair. The tag depends on the parent as well as the
    // name, so a move needs a new one even if the name stays.
    auto name = [&](const std::string& parent, const std::string& n) {
        return std::pair{ring.encryptName(n), ring.tag(parent, n)};
    };

    auto [docsEnc, docsTag] = name("root", "Docs");
    RemoteNode docs = client->createFolder(std::nullopt, "root", docsEnc, docsTag, 1000);
    EXPECT_TRUE(docs.isFolder());
    EXPECT_EQ(docs.parentId, "root");
    EXPECT_EQ(ring.decryptName(docs.nameEnc), "Docs");
    EXPECT_EQ(docs.mtime, 1000);

    // The caller may choose the id itself; with nullopt, as for Docs, the service assigns one.
    const std::string chosenId = makeUUID();
    auto [picsEnc, picsTag] = name("root", "Pictures");
    RemoteNode pics = client->createFolder(chosenId, "root", picsEnc, picsTag, 2000);
    EXPECT_EQ(pics.id, chosenId);

    // The same name again: a conflict naming the node that holds it.
    auto clash =
        apiErrorOf([&] { client->createFolder(std::nullopt, "root", docsEnc, docsTag, 1); });
    EXPECT_TRUE(clash.isConflict());
    // The error carries the id of the folder already there, so a caller can find it without
    // searching. The different mtime doesn't avoid the clash.
    EXPECT_EQ(clash.existingId, docs.id);

    // Starting at 0 reads the feed from its beginning. This cursor marks the state before the
    // edits below and is needed again after the purge.
    auto page = client->changes(0, 1000);
    EXPECT_FALSE(page.more);
    EXPECT_GT(page.cursor, 0);
    auto seen = [&](const std::vector<RemoteNode>& nodes, const std::string& id) {
        return std::any_of(nodes.begin(), nodes.end(), [&](auto& n) { return n.id == id; });
    };
    EXPECT_TRUE(seen(page.nodes, docs.id));
    EXPECT_TRUE(seen(page.nodes, pics.id));
    // At least two nodes exist, so a page of one has to report that more follow.
    auto first = client->changes(0, 1);
    EXPECT_EQ(first.nodes.size(), 1u);
    EXPECT_TRUE(first.more);
    EXPECT_TRUE(client->changes(page.cursor, 1000).nodes.empty());

    // Rename and move Pictures into Docs; re-date only.
    auto [movedEnc, movedTag] = name(docs.id, "Photos");
    // Parent, name and tag go in one request, with the tag computed for the new parent. The mtime
    // is left out.
    RemoteNode moved = client->updateNode(pics.id, docs.id, movedEnc, movedTag);
    EXPECT_EQ(moved.parentId, docs.id);
    EXPECT_EQ(ring.decryptName(moved.nameEnc), "Photos");
    // Members given as nullopt are not touched: the folder gets its new date and stays inside
    // Docs.
    RemoteNode redated =
        client->updateNode(pics.id, std::nullopt, std::nullopt, std::nullopt, 5555);
    EXPECT_EQ(redated.mtime, 5555);
    EXPECT_EQ(redated.parentId, docs.id);

    // Deleting only marks the node with a deletion time and moves it to the trash, from where it
    // can be restored.
    RemoteNode trashed = client->deleteNode(pics.id);
    EXPECT_TRUE(trashed.deletedAt);
    auto bin = client->trash();
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].id, pics.id);

    RemoteNode restored = client->restoreNode(pics.id);
    EXPECT_FALSE(restored.deletedAt);
    EXPECT_TRUE(client->trash().empty());

    // The restore took the folder out of the trash, so it is deleted again before the purge.
    client->deleteNode(pics.id);
    client->purgeNode(pics.id);
    // Read from the old cursor, the feed still lists the purged folder, now flagged. That is how
    // another device can learn that it is gone for good.
    auto after = client->changes(page.cursor, 1000);
    auto purged = std::find_if(after.nodes.begin(), after.nodes.end(),
                               [&](auto& n) { return n.id == pics.id; });
    ASSERT_NE(purged, after.nodes.end());
    EXPECT_TRUE(purged->purged);
    EXPECT_TRUE(client->trash().empty());

    EXPECT_EQ(apiErrorOf([&] { client->deleteNode("no-such-node"); }).status, 404);
}

// Seals a file locally, uploads it in parts and reads it back. The finished file then serves the
// storage links, the abandoned replacement and the shares.
TEST_F(ClientService, UploadContentAndShareLinks) {
    auto client = signedInClient();
    // Three full pieces and a tail of 5 bytes, so the file has both whole pieces and a short last
    // one.
    const int64_t size = 3 * HCCrypto::pieceSize + 5;
    Bytes plain(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    const auto fileKey = HCCrypto::randomKey();
    Bytes sealed;
    // Each piece is sealed with its index and a flag for the last one, true here only for index 3.
    // Opening it later takes the same two values. Appending in order puts every piece where
    // encryptedRange expects it.
    for (int64_t p = 0; p < HCCrypto::pieceCount(size); ++p) {
        const auto len = HCCrypto::pieceLength(p, size);
        auto piece = HCCrypto::encryptPiece(
            HCCrypto::ByteView(plain.data() + p * HCCrypto::pieceSize, static_cast<size_t>(len)), p,
            p == HCCrypto::pieceCount(size) - 1, fileKey);
        sealed.insert(sealed.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(static_cast<int64_t>(sealed.size()), HCCrypto::encryptedSize(size));

    const std::string wrapped = base64URL(HCCrypto::wrapFileKey(fileKey, ring.subkeys()));
    // The size passed here is that of the plain file, while the parts are cut from the longer
    // sealed bytes.
    auto session = client->startUpload(std::nullopt, "root", ring.encryptName("movie.mp4"),
                                       ring.tag("root", "movie.mp4"), size, wrapped, 777);
    EXPECT_FALSE(session.uploadId.empty());
    // Fatal because the next check divides by it.
    ASSERT_GT(session.partSize, 0);
    // Division rounded up: 17 sealed bytes in parts of 8 would give (17 + 7) / 8 = 3 parts.
    EXPECT_EQ(session.partCount,
              (static_cast<int64_t>(sealed.size()) + session.partSize - 1) / session.partSize);

    // Parts count from 1, unlike pieces, so part n starts at (n - 1) * partSize. Part and piece
    // boundaries need not coincide.
    for (int64_t n = 1; n <= session.partCount; ++n) {
        const std::size_t from = static_cast<std::size_t>((n - 1) * session.partSize);
        // The last part may be shorter; without the minimum its view would run past the end of the
        // buffer.
        const std::size_t len =
            std::min<std::size_t>(static_cast<std::size_t>(session.partSize), sealed.size() - from);
        UploadPart part =
            client->uploadPart(session.uploadId, n, HCCrypto::ByteView(sealed.data() + from, len));
        EXPECT_EQ(part.n, n);
        EXPECT_FALSE(part.etag.empty());
    }
    // Asked while the session is still open, when it must list every part received so far.
    auto status = client->uploadStatus(session.uploadId);
    EXPECT_EQ(status.uploadId, session.uploadId);
    ASSERT_TRUE(status.parts);
    EXPECT_EQ(static_cast<int64_t>(status.parts->size()), session.partCount);

    RemoteNode file = client->completeUpload(session.uploadId);
    EXPECT_FALSE(file.isFolder());
    // The node reports both lengths: size for the plain file and encSize for the stored bytes. The
    // wrapped key comes back exactly as it was sent.
    EXPECT_EQ(file.size, size);
    EXPECT_EQ(file.encSize, static_cast<int64_t>(sealed.size()));
    EXPECT_EQ(file.wrappedKey, wrapped);
    ASSERT_TRUE(file.contentId);

    // Whole content, and a range: the second piece, which opens with the file key.
    EXPECT_EQ(client->content(*file.contentId), sealed);
    // Piece indexes count from 0, so 1 to 1 is the second piece alone. The range includes its last
    // byte, hence the + 1 in the length check.
    const auto range = HCCrypto::encryptedRange(1, 1, size);
    Bytes second = client->content(*file.contentId, range);
    ASSERT_EQ(static_cast<int64_t>(second.size()), range.hi - range.lo + 1);
    // Index 1 and "not last" repeat what the piece was sealed with. The result must match the
    // plain bytes starting one piece length into the file.
    auto opened = HCCrypto::decryptPiece(second, 1, false, fileKey);
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin() + HCCrypto::pieceSize));
    // The range begins 10 bytes past the end, so no byte of it exists and the service has to
    // answer 416.
    EXPECT_EQ(apiErrorOf([&] {
                  client->content(*file.contentId,
                                  HCCrypto::ByteRange{static_cast<int64_t>(sealed.size()) + 10,
                                                      static_cast<int64_t>(sealed.size()) + 20});
              }).status,
              416);

    // Storage links: a signed GET of the content, and signed PUTs for a live session.
    APIClient::ContentURL signedGet = client->contentURL(*file.contentId);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // link begins with the service's own address.
    EXPECT_EQ(signedGet.url.rfind(baseURL(), 0), 0u) << signedGet.url;
    EXPECT_GT(signedGet.expiresAt, 0);
    if (signedGet.encSize) {
        EXPECT_EQ(*signedGet.encSize, static_cast<int64_t>(sealed.size()));
    }

    // Replacing the content, then giving up: the session is gone.
    auto replacing = client->startUpload(file.id, "root", ring.encryptName("movie.mp4"),
                                         ring.tag("root", "movie.mp4"), 10, wrapped, 778, true);
    // Needs a session that is still open, so it comes before the abort. The 10 bytes fit in one
    // piece, and the signed size must include that piece's tag.
    APIClient::PartURLs puts = client->partURLs(replacing.uploadId, {1});
    ASSERT_EQ(puts.urls.size(), 1u);
    EXPECT_EQ(puts.urls[0].n, 1);
    EXPECT_EQ(puts.urls[0].size, 10 + HCCrypto::tagSize);
    EXPECT_GT(puts.expiresAt, 0);
    client->abortUpload(replacing.uploadId);
    // Any error status will do: what matters is that the aborted session can't be read any more.
    EXPECT_GE(apiErrorOf([&] { client->uploadStatus(replacing.uploadId); }).status, 400);

    // Share links.
    EXPECT_TRUE(client->shares().empty());
    // The expiry is far larger than 32 bits can hold, so it comes back intact only if it is kept
    // as a 64-bit number throughout.
    ShareRecord link = client->createShare(file.id, 9'999'999'999'999);
    EXPECT_EQ(link.nodeId, file.id);
    EXPECT_EQ(link.expiresAt, 9'999'999'999'999);
    EXPECT_FALSE(link.url.empty());
    // A second link to the same file is allowed, and without an expiry the member stays empty.
    ShareRecord open = client->createShare(file.id);
    EXPECT_FALSE(open.expiresAt);
    auto listed = client->shares();
    EXPECT_EQ(listed.size(), 2u);
    client->revokeShare(link.id);
    listed = client->shares();
    ASSERT_EQ(listed.size(), 1u);
    // Checks that the revoked link is the one that went and that the link without an expiry
    // remains.
    EXPECT_EQ(listed[0].id, open.id);
}
