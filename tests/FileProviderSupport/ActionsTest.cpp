// The custom item actions and the messages they leave for the user.

#include "Engine/EngineError.h"
#include "FileProviderSupport/ProviderFixture.h"
#include "Session/SettingsStore.h"

namespace providertest {
namespace {

using Actions = ProviderTest;

// The service's live links of a node.
std::vector<ShareRecord> linksOf(const Engine& engine, const std::string& nodeId) {
    std::vector<ShareRecord> out;
    // The loop variable is a non-const reference, so a matching record can be moved out instead of
    // copied. A node without links gives an empty vector, which the tests below read as "nothing
    // shared".
    for (ShareRecord& share : engine.api()->shares())
        if (share.nodeId == nodeId) out.push_back(std::move(share));
    return out;
}

TEST_F(Actions, KeepAndStopKeeping) {
    const LocalNode a = putFile("root", "a.txt", "a");
    const LocalNode box = folder("root", "Box");
    // Four ids go in and three come out: the trash is passed over without failing the call, and
    // the root is pinned and downloaded under the id "root". The whole batch raises one signal,
    // not one per item.
    provider_->perform(HCActions::keep, {a.id, kTrash, box.id, kRoot});
    EXPECT_EQ(downloads(), (std::vector<std::string>{a.id, box.id, "root"}));
    EXPECT_EQ(mirror_->pinnedIdSet(), (std::set<std::string>{a.id, box.id, "root"}));
    EXPECT_EQ(signals(), 1);
    EXPECT_EQ(provider_->item(a.id).contentPolicy(),
              ContentPolicy::downloadEagerlyAndKeepDownloaded);

    // With the trash alone there is nothing to download, so the count stays at 3, yet the call
    // still signals, taking that count from 1 to 2.
    provider_->perform(HCActions::keep, {kTrash});
    EXPECT_EQ(downloads().size(), 3u);
    EXPECT_EQ(signals(), 2);

    // Pins are removed one by one: Box was pinned by its own id, so it stays pinned although the
    // root that contains it no longer is.
    provider_->perform(HCActions::unkeep, {a.id, kRoot});
    EXPECT_EQ(mirror_->pinnedIdSet(), (std::set<std::string>{box.id}));
    EXPECT_EQ(signals(), 3);
    provider_->perform(HCActions::unkeep, {});
    EXPECT_EQ(signals(), 4);
}

TEST_F(Actions, ShareCopiesTheFirstFilesLinkWithoutStoringIt) {
    const LocalNode first = putFile("root", "first.txt", "1");
    const LocalNode second = putFile("root", "second.txt", "2");

    // An empty selection is accepted quietly, and unlike an empty unkeep it raises no signal.
    provider_->perform(HCActions::share, {});
    EXPECT_TRUE(clipboard().empty());
    EXPECT_EQ(signals(), 0);

    // The watch is made before the action, so that a message posted while perform runs falls
    // within its life.
    ToastWatch watch;
    provider_->perform(HCActions::share, {first.id, second.id});
    EXPECT_TRUE(watch.waitFor(1)) << "the application was not told";
    // Asserted rather than expected, because the next line indexes the first entry.
    ASSERT_EQ(clipboard().size(), 1u);
    const std::string link = clipboard()[0];
    // What follows the # of a URL is its fragment, which HTTP clients do not send to the server,
    // so the part behind k= stays with whoever holds the link.
    EXPECT_NE(link.find("#k="), std::string::npos);
    EXPECT_EQ(linksOf(*scene_, first.id).size(), 1u);
    EXPECT_TRUE(linksOf(*scene_, second.id).empty());
    EXPECT_EQ(toast(),
              "Link copied. Anyone with it can download \u201C"
              "first.txt\u201D.");
    EXPECT_EQ(signals(), 1);
    // The link carries the file's key: it is kept nowhere but where the
    // engine keeps its links.
    EXPECT_FALSE(mirror_->meta("lastShareLink").has_value());

    provider_->perform(HCActions::share, {first.id});
    EXPECT_EQ(clipboard().back(), link) << "a saved link is copied again";
    EXPECT_EQ(linksOf(*scene_, first.id).size(), 1u);

    // The toast of the share above would still be there; clearing it lets the last check prove
    // that the refused folder left no message.
    mirror_->setMeta("toast", std::nullopt);
    try {
        provider_->perform(HCActions::share, {folder("root", "F").id});
        ADD_FAILURE() << "a folder was shared";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::unsupported);
    }
    // Two entries, one from each successful share of the first file; the folder added none.
    EXPECT_EQ(clipboard().size(), 2u);
    EXPECT_FALSE(toast());
}

TEST_F(Actions, UnshareTurnsOffSavedAndForeignLinks) {
    const LocalNode here = putFile("root", "here.txt", "h");
    const LocalNode there = putFile("root", "there.txt", "t");
    const LocalNode plain = putFile("root", "plain.txt", "p");
    provider_->perform(HCActions::share, {here.id});
    // This link is made through the second device's engine, so the service knows it and this
    // mirror does not. The two assertions after it establish that state, without which the "made
    // on another computer" case would test the same thing as "saved here".
    OtherDevice other = otherDevice();
    other.engine->createShareLink(there.id);
    ASSERT_EQ(linksOf(*scene_, there.id).size(), 1u);
    ASSERT_FALSE(mirror_->shareForNode(there.id));

    const struct {
        const char* what;
        std::string id;
        std::string text;
    } cases[] = {
        {"saved here", here.id, "Link turned off."},
        {"made on another computer", there.id, "Link turned off."},
        {"no link anywhere", plain.id, "No share link to turn off."},
        {"already turned off", here.id, "No share link to turn off."},
    };
    // The order of the cases matters: the last one unshares the same file as the first and expects
    // to find its link already gone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted from the current value, since the share above has signalled too. Each unshare
        // adds exactly one, even when there was no link to turn off.
        const int before = signals();
        provider_->perform(HCActions::unshare, {c.id});
        EXPECT_TRUE(linksOf(*scene_, c.id).empty());
        EXPECT_FALSE(mirror_->shareForNode(c.id));
        EXPECT_EQ(toast(), c.text);
        EXPECT_EQ(signals(), before + 1);
    }
}

TEST_F(Actions, RequestSendsNoTitle) {
    const std::string secretName = "Tax papers 7f3a";
    const LocalNode inbox = folder("root", secretName);
    const LocalNode file = putFile("root", "a.txt", "a");
    control().clearRequests();

    // A file, an unknown id and an empty selection each end without an exception, a copied link or
    // a request on the service.
    provider_->perform(HCActions::request, {file.id});
    provider_->perform(HCActions::request, {"no-such-node"});
    provider_->perform(HCActions::request, {});
    EXPECT_TRUE(clipboard().empty());
    EXPECT_TRUE(scene_->api()->requests().empty());

    // Of the two ids only the folder can receive files, so one request is made, for inbox.
    provider_->perform(HCActions::request, {inbox.id, file.id});
    const std::vector<FileRequest> requests = scene_->api()->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].folderId, inbox.id);
    EXPECT_FALSE(requests[0].title.has_value());
    EXPECT_EQ(clipboard(), (std::vector<std::string>{requests[0].url}));
    EXPECT_EQ(toast(),
              "Request link copied. Files people send land in \u201C" + secretName + "\u201D.");
    // The name may appear in the local toast, as checked above, but must not be found in what the
    // service received.
    EXPECT_TRUE(control().findText(secretName).empty()) << "the folder's name reached the service";
    EXPECT_EQ(signals(), 0);
}

TEST_F(Actions, UnknownActionsAreRefused) {
    for (const char* action : {"app.halcyra.action.Keep", "app.halcyra.action.delete", ""}) {
        SCOPED_TRACE(action);
        try {
            // The root is a valid target for keeping, as KeepAndStopKeeping shows, so the refusal
            // can only come from the action's name.
            provider_->perform(action, {kRoot});
            ADD_FAILURE() << "performed";
        } catch (const ProviderError& error) {
            EXPECT_EQ(error.domain, ProviderError::generalDomain);
            EXPECT_EQ(error.code, ProviderError::featureUnsupported);
        }
    }
    EXPECT_TRUE(mirror_->pinnedIds().empty());
}

TEST_F(Actions, LargeUploadsAreAnnounced) {
    const struct {
        int64_t size;
        bool notifyOn;
        bool announced;
    } cases[] = {
        {200000000, true, false},
        {200000001, true, true},
        {200000001, false, false},
    };
    ToastWatch watch;
    int posted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.notifyOn ? " on" : " off"));
        SettingsStore::update([&](DriveSettings& s) { s.notifyOnUploadDone = c.notifyOn; });
        // Cleared for each case, or the name left by the announced upload would still be there
        // when the third case expects none.
        mirror_->setMeta("lastUploadDone", std::nullopt);
        LocalNode node;
        node.id = "big";
        node.name = "film.mkv";
        node.size = c.size;
        // The node is built by hand and never uploaded: its size, its name and the setting are
        // what decide here. The limit is exclusive, so 200000000 bytes stay silent and 200000001
        // are announced.
        provider_->notifyUploaded(node);
        EXPECT_EQ(mirror_->meta("lastUploadDone"),
                  c.announced ? std::optional<std::string>("film.mkv") : std::nullopt);
        if (c.announced) {
            // One watch serves all the cases, so the number waited for is the running total and
            // grows only when a case announces.
            EXPECT_TRUE(watch.waitFor(++posted)) << "the application was not told";
        }
    }
}

}  // namespace
}  // namespace providertest
