// File requests against the development service: the six client calls, the
// request link without the folder's name, and the whole road of a received
// file from a sender's sealing to the owner's drive.

#include <gtest/gtest.h>

#include <map>

#include "Requests/RequestCrypto.h"
#include "Streaming/StreamingDrive.h"
#include "SharingFixture.h"
#include "common/HttpClient.h"
#include "common/RequestSender.h"

using namespace hc;
using namespace sharingtest;

namespace {

// Copies the bytes as they are, zero bytes included, since the length comes from the two
// iterators. It carries raw keys as well as readable text.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A sender holding only the link's request id: asks the public endpoint for
// the owner's key, seals with RequestCrypto::seal and sends the content.
// `sealFor` overrides the owner's key, `sealAs` the request id bound in.
hctest::HttpResponse send(const std::string& baseURL, const std::string& requestId,
                          const std::string& name, const std::string& content,
                          std::optional<Bytes> sealFor = std::nullopt,
                          std::optional<std::string> sealAs = std::nullopt) {
    if (!sealFor) {
        hctest::HttpClient http(baseURL);
        auto info = http.get("v1/inbound/" + requestId);
        // A refused lookup becomes the result: nothing is sealed or sent, and the caller sees the
        // status of this call. When `sealFor` is given the lookup is skipped.
        if (info.status != 200) return info;
        sealFor = fromBase64URL(info.json().at("publicKey").get<std::string>());
    }
    const HCCrypto::SymmetricKey fileKey = HCCrypto::randomKey();
    // `sealAs` changes only the id inside the seal. The item still goes up under `requestId`, so
    // the two can be made to disagree.
    auto sealed = RequestCrypto::seal(fileKey, name, sealAs.value_or(requestId), *sealFor);
    const std::string stored = hctest::sealContent(content, text(HCCrypto::keyData(fileKey)));
    // The size sent is that of the plain content, while `stored` holds the sealed bytes, which are
    // longer.
    return hctest::sendRequestItem(baseURL, requestId,
                                   {sealed.sealedKey, sealed.sealedName, sealed.ephemeralPublicKey},
                                   static_cast<int64_t>(content.size()), stored);
}

std::vector<std::string> namesIn(const Owner& owner, const std::string& folderId) {
    std::vector<std::string> out;
    for (auto& n : owner.mirror->children(folderId)) out.push_back(n.name);
    return out;
}

}  // namespace

class FileRequests : public SharingTest {};

TEST_F(FileRequests, LinksAreMadeListedAndTurnedOff) {
    Owner owner(baseURL());
    const std::string folderName = "Secret Tax Folder 2026";
    LocalNode folder = owner.engine->createFolder("root", folderName);
    // Cleared after the folder is made, so the searches below cover only what making the link
    // sent.
    control().clearRequests();

    // No title given: "folderId" alone; the folder's name never leaves.
    FileRequest untitled = owner.engine->createRequestLink(folder.id);
    EXPECT_FALSE(untitled.title);
    EXPECT_EQ(untitled.folderId, folder.id);
    EXPECT_TRUE(control().findText(folderName).empty());
    EXPECT_TRUE(control().findText("\"title\"").empty());

    // An empty title is still a title: it comes back as "" and must not collapse into "no title",
    // as the untitled link above has.
    FileRequest empty = owner.engine->createRequestLink(folder.id, "");
    EXPECT_EQ(empty.title, std::optional<std::string>(""));
    FileRequest titled = owner.api->createRequest(folder.id, "Send me your drafts");
    EXPECT_EQ(titled.title, std::optional<std::string>("Send me your drafts"));

    // Keyed by id, so the comparisons don't depend on the order in which the service lists the
    // links.
    auto byId = [&] {
        std::map<std::string, FileRequest> out;
        for (auto& r : owner.api->requests()) out.emplace(r.id, r);
        return out;
    };
    // Compares whole records: what each call answered on creation must equal what the listing says
    // later, field by field.
    EXPECT_EQ(byId(), (std::map<std::string, FileRequest>{
                          {untitled.id, untitled}, {empty.id, empty}, {titled.id, titled}}));

    owner.api->revokeRequest(titled.id);
    auto listed = byId();
    // The count is asserted first because operator[] makes an empty record for an id that isn't
    // there, and its unset revokedAt would pass for an open link. A link that was turned off stays
    // in the listing.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[titled.id].revokedAt);
    EXPECT_FALSE(listed[untitled.id].revokedAt);

    // A turned-off link refuses senders; an open one takes them.
    EXPECT_EQ(send(baseURL(), titled.id, "late.txt", "too late").status, 410);
    EXPECT_EQ(send(baseURL(), untitled.id, "on time.txt", "ok").status, 200);
    EXPECT_EQ(byId()[untitled.id].received, std::optional<int64_t>(1));

    // Turning it off twice is the service's "gone".
    try {
        owner.api->revokeRequest(titled.id);
        // Reached only if the call returns. The try block is used instead of EXPECT_THROW because
        // the status has to be looked at too.
        ADD_FAILURE() << "no error";
    } catch (const APIError& e) {
        EXPECT_EQ(e.status, 410);
    }
}

TEST_F(FileRequests, DiscardingAndListingItems) {
    Owner owner(baseURL());
    FileRequest request = owner.engine->createRequestLink("root");
    ASSERT_EQ(send(baseURL(), request.id, "a.txt", "aaa").status, 200);
    auto items = owner.api->requestItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].requestId, request.id);
    EXPECT_EQ(items[0].folderId, "root");
    EXPECT_EQ(items[0].size, 3);
    // Sealing adds 16 bytes to this short content: 3 plain bytes are stored as 19.
    EXPECT_EQ(items[0].encSize, 3 + 16);

    // A server failure is thrown; an item already gone counts as discarded.
    hctest::ScriptedFault fault;
    fault.path = "/v1/requests/items/.*";
    fault.method = "DELETE";
    fault.status = 500;
    control().script(fault);
    // The fault is used up by this one call, so the item must still be listed afterwards and the
    // next discard reaches the service.
    EXPECT_THROW(owner.api->discardRequestItem(items[0].id), APIError);
    EXPECT_EQ(owner.api->requestItems().size(), 1u);
    owner.api->discardRequestItem(items[0].id);
    EXPECT_TRUE(owner.api->requestItems().empty());
    EXPECT_NO_THROW(owner.api->discardRequestItem(items[0].id));
}

TEST_F(FileRequests, ReceivedFilesArriveInTheFolderAndReadBack) {
    Owner owner(baseURL());
    LocalNode folder = owner.engine->createFolder("root", "Inbox");
    FileRequest request = owner.engine->createRequestLink(folder.id);

    // With nothing waiting the run answers an empty list and doesn't throw.
    EXPECT_TRUE(owner.engine->adoptRequestItems().empty());

    // 1,053,576 bytes with changing values, so content that is cut short or zeroed on the way
    // shows in the comparison at the end.
    std::string big(1048576 + 5000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    ASSERT_EQ(send(baseURL(), request.id, "report.pdf", big).status, 200);
    ASSERT_EQ(send(baseURL(), request.id, "report.pdf", "second").status, 200);
    ASSERT_EQ(send(baseURL(), request.id, "notes", "").status, 200);

    // A sender written apart from the library (OpenSSL alone).
    const std::string otherKey(32, '\x5a');
    // The third item named "report.pdf", so besides proving the format it must move on to the next
    // free number. 4 is the plain length of "four".
    ASSERT_EQ(hctest::sendRequestItem(baseURL(), request.id,
                                      hctest::sealRequestItem(otherKey, "report.pdf", request.id,
                                                              text(owner.publishedKey)),
                                      4, hctest::sealContent("four", otherKey))
                  .status,
              200);

    // The names come back in the order the items were sent. A taken name gets its number before
    // the extension, starting at 2: "report.pdf", then "report 2.pdf", then "report 3.pdf".
    // "notes" in between is free and stays as it is.
    const auto names = owner.engine->adoptRequestItems();
    EXPECT_EQ(names,
              (std::vector<std::string>{"report.pdf", "report 2.pdf", "notes", "report 3.pdf"}));
    EXPECT_TRUE(owner.api->requestItems().empty());

    auto first = owner.mirror->child(folder.id, "report.pdf");
    auto second = owner.mirror->child(folder.id, "report 2.pdf");
    auto empty = owner.mirror->child(folder.id, "notes");
    // All three must be there before they are dereferenced below; an empty optional would be
    // undefined behaviour instead of a failed test.
    ASSERT_TRUE(first && second && empty);
    EXPECT_EQ(owner.readBack(*first), big);
    EXPECT_EQ(owner.readBack(*second), "second");
    EXPECT_EQ(owner.readBack(*empty), "");
    EXPECT_EQ(owner.readBack(*owner.mirror->child(folder.id, "report 3.pdf")), "four");
    // The node as the service holds it matches the mirror's after a pull.
    owner.engine->sync();
    EXPECT_EQ(owner.mirror->node(first->id)->wrappedKey, first->wrappedKey);
}

TEST_F(FileRequests, SenderNamesAreCleanedAndNumberedWithinTheLimit) {
    Owner owner(baseURL());
    FileRequest request = owner.engine->createRequestLink("root");
    const std::string longStem(300, 'x');
    // 304 bytes, over the limit of 255. The stem is cut and the extension kept: 251 + 4 for ".txt"
    // makes 255. The second time " 2.txt" takes 6, so only 249 of the stem remain.
    const std::string longName = longStem + ".txt";
    // All rows land in one folder in this order, so a result can depend on the rows above: ".."
    // becomes "Untitled", and the empty name then finds that taken and becomes "Untitled 2". The
    // name with a zero byte is built with its length, as the plain constructor would stop at the
    // zero. Reordering the rows changes the expected names.
    const struct {
        std::string sent;
        std::string adopted;
    } cases[] = {
        {"a/b.txt", "a:b.txt"},
        {"..", "Untitled"},
        {"", "Untitled 2"},
        {"tab\there", "tab_here"},
        {std::string("nul\0l", 5), "null"},
        {longName, std::string(251, 'x') + ".txt"},
        {longName, std::string(249, 'x') + " 2.txt"},
        // What the disk refuses in a name is shown, never sealed as it came.
        {"invoice\u202Efdp.exe", "invoice\uFFFDfdp.exe"},
        {"\u2066a\u2067b\u2068c\u2069.txt", "\uFFFDa\uFFFDb\uFFFDc\uFFFD.txt"},
        {".Trash", "_Trash"},
        {".Trashes", "_Trashes"},
    };
    for (auto& c : cases) ASSERT_EQ(send(baseURL(), request.id, c.sent, "x").status, 200);
    const auto names = owner.engine->adoptRequestItems();
    // Row i is compared with name i below, so a missing item has to stop the test here, before the
    // indexes shift or run past the end.
    ASSERT_EQ(names.size(), std::size(cases));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], cases[i].adopted) << "case " << i;
        // size() counts bytes, not characters: each U+FFFD put in for a refused character takes
        // three of the 255.
        EXPECT_LE(names[i].size(), 255u);
        EXPECT_TRUE(StreamingDrive::validName(names[i])) << names[i];
        // The mirror's row holds the name opened from the node the service made.
        EXPECT_TRUE(owner.mirror->child("root", names[i])) << names[i];
    }
}

TEST_F(FileRequests, TheFolderIsUsedOnlyWhileItIsALiveFolder) {
    Owner owner(baseURL());
    LocalNode trashed = owner.engine->createFolder("root", "Old");
    FileRequest toTrashed = owner.engine->createRequestLink(trashed.id);
    ASSERT_EQ(send(baseURL(), toTrashed.id, "one.txt", "1").status, 200);
    // Trashed only after the item has arrived, so the request points to a folder that was live
    // when the file was sent. The mirror keeps the row and marks it deleted, which means finding
    // the row isn't enough to use the folder.
    owner.engine->trash(trashed.id);
    ASSERT_TRUE(owner.mirror->node(trashed.id)->isDeleted());

    // A folder this machine hasn't pulled yet (made elsewhere).
    RemoteNode elsewhere = owner.api->createFolder(
        std::nullopt, "root", HCCrypto::encryptName("Elsewhere", owner.subkeys()),
        HCCrypto::nameTag("root", "Elsewhere", owner.subkeys()), Clock::nowMs());
    // The folder was made through the API client alone, so the service knows it and the mirror
    // doesn't. If the mirror had it already, the case below would test nothing.
    ASSERT_FALSE(owner.mirror->node(elsewhere.id));
    FileRequest toUnknown = owner.engine->createRequestLink(elsewhere.id);
    ASSERT_EQ(send(baseURL(), toUnknown.id, "two.txt", "2").status, 200);

    // Both items fall back to the root instead of failing or waiting.
    EXPECT_EQ(owner.engine->adoptRequestItems(), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_TRUE(owner.mirror->child("root", "one.txt"));
    EXPECT_TRUE(owner.mirror->child("root", "two.txt"));
    // The pull brings "Elsewhere" into the mirror, yet "two.txt" doesn't move there: the place is
    // settled when the item is adopted.
    owner.engine->sync();
    EXPECT_TRUE(owner.mirror->children(elsewhere.id).empty());
    EXPECT_TRUE(owner.mirror->children(trashed.id, true).empty());
}

TEST_F(FileRequests, UnreadableItemsAreDiscardedReadableOnesKept) {
    Owner owner(baseURL());
    FileRequest request = owner.engine->createRequestLink("root");
    FileRequest other = owner.engine->createRequestLink("root");
    // Only the public half is kept, so an item sealed for this key can't be opened by the owner.
    const Bytes stranger = HCCrypto::newAccountKeyPair().publicKey().x963Representation();
    ASSERT_EQ(send(baseURL(), request.id, "stranger.txt", "s", stranger).status, 200);
    // Sealed for the right owner but with the other link's id bound in, then sent through this
    // link. The service takes it with 200; the mismatch comes out only when the owner tries to
    // open it.
    ASSERT_EQ(send(baseURL(), request.id, "moved.txt", "m", std::nullopt, other.id).status, 200);
    ASSERT_EQ(send(baseURL(), request.id, "good.txt", "g").status, 200);

    // The two unreadable items raise no error and aren't named in the result. They are gone from
    // the list too, so later runs don't meet them again.
    EXPECT_EQ(owner.engine->adoptRequestItems(), std::vector<std::string>{"good.txt"});
    EXPECT_TRUE(owner.api->requestItems().empty());
    EXPECT_EQ(namesIn(owner, "root"), std::vector<std::string>{"good.txt"});
}

TEST_F(FileRequests, KeysThatDontMatchFailTheRunAndDiscardNothing) {
    // With the owner's own key pair not matching, a good item can't be opened either and would
    // look like the unreadable ones in the test above. Discarding it would lose the file, so the
    // run has to stop with an integrity error and leave the item waiting.
    Owner owner(baseURL(), /*withKeys=*/true, /*matching=*/false);
    FileRequest request = owner.engine->createRequestLink("root");
    ASSERT_EQ(send(baseURL(), request.id, "a.txt", "a").status, 200);
    try {
        owner.engine->adoptRequestItems();
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(e.what(), Engine::mismatchedAccountKeysText);
    }
    EXPECT_EQ(owner.api->requestItems().size(), 1u);
}

TEST_F(FileRequests, AnAccountWithoutKeysFailsOnlyWhenSomethingWaits) {
    Owner owner(baseURL(), /*withKeys=*/false);
    // Cleared after the owner's setup, so a request for the keys seen below could come only from
    // the run itself. With nothing waiting the run must not ask for them.
    control().clearRequests();
    EXPECT_TRUE(owner.engine->adoptRequestItems().empty());
    for (auto& r : control().requests()) EXPECT_NE(r.at("target"), "/v1/keys");

    FileRequest request = owner.engine->createRequestLink("root");
    // The account has no key of its own for a sender to look up, so one is passed in to get an
    // item onto the list.
    const Bytes someone = HCCrypto::newAccountKeyPair().publicKey().x963Representation();
    ASSERT_EQ(send(baseURL(), request.id, "a.txt", "a", someone).status, 200);
    try {
        owner.engine->adoptRequestItems();
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), Engine::noAccountKeysText);
    }
    EXPECT_EQ(owner.api->requestItems().size(), 1u);
}

TEST_F(FileRequests, AFailingItemIsSkippedAndTheRestAdopted) {
    Owner owner(baseURL());
    FileRequest request = owner.engine->createRequestLink("root");
    ASSERT_EQ(send(baseURL(), request.id, "first.txt", "1").status, 200);
    ASSERT_EQ(send(baseURL(), request.id, "second.txt", "2").status, 200);
    // Listed before the run to learn which item comes first; the fault is tied to that item's id,
    // so the other one goes through.
    const auto waiting = owner.api->requestItems();
    ASSERT_EQ(waiting.size(), 2u);

    hctest::ScriptedFault fault;
    fault.path = "/v1/requests/items/" + waiting[0].id + "/adopt";
    fault.status = 500;
    control().script(fault);
    // A 500 on one item is not thrown. The item is left out of the result and stays listed, unlike
    // the unreadable ones, which are discarded.
    EXPECT_EQ(owner.engine->adoptRequestItems(), std::vector<std::string>{"second.txt"});
    ASSERT_EQ(owner.api->requestItems().size(), 1u);
    EXPECT_EQ(owner.api->requestItems()[0].id, waiting[0].id);
    // The next run takes it.
    EXPECT_EQ(owner.engine->adoptRequestItems(), std::vector<std::string>{"first.txt"});
}

TEST_F(FileRequests, FiftyTakenNamesFailTheRun) {
    Owner owner(baseURL());
    FileRequest request = owner.engine->createRequestLink("root");
    ASSERT_EQ(send(baseURL(), request.id, "busy.txt", "1").status, 200);
    ASSERT_EQ(send(baseURL(), request.id, "later.txt", "2").status, 200);
    const auto waiting = owner.api->requestItems();

    hctest::ScriptedFault fault;
    fault.path = "/v1/requests/items/" + waiting[0].id + "/adopt";
    fault.status = 409;
    fault.error = "conflict";
    // Each 409 tells the run that the name it tried is taken, so it goes on to the next one. Fifty
    // answers are just enough to use up its tries: a further try would reach the service and
    // succeed, and no error would be thrown.
    fault.times = 50;
    control().script(fault);
    try {
        owner.engine->adoptRequestItems();
        ADD_FAILURE() << "no error";
    } catch (const APIError& e) {
        EXPECT_TRUE(e.isConflict());
    }
    // No fault is left over, so the run made all fifty tries before giving up.
    EXPECT_TRUE(control().pendingFaults().empty());
    // "later.txt" is still waiting as well: a conflict that persists ends the whole run, while the
    // 500 above skipped one item.
    EXPECT_EQ(owner.api->requestItems().size(), 2u);
    // A new run starts again from the plain name, so the failed tries leave no number behind in
    // "busy.txt".
    EXPECT_EQ(owner.engine->adoptRequestItems(),
              (std::vector<std::string>{"busy.txt", "later.txt"}));
}
