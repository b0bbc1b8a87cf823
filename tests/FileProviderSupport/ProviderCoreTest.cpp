// The engine cache, item lookup, listings and the change feed, on a real
// mirror with the development service behind the real engine.

#include <algorithm>
#include <limits>
#include <set>

#include "Engine/EngineError.h"
#include "FileProviderSupport/ProviderFixture.h"

namespace providertest {
namespace {

// Used as a limit and as an offset, so that a plain `offset + limit` in the paging code would
// overflow `int64_t`.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Keeps order and duplicates, so comparing the result with an expected list also checks the order
// of a listing.
std::vector<std::string> ids(const std::vector<HCItem>& items) {
    std::vector<std::string> out;
    for (const HCItem& item : items) out.push_back(item.node().id);
    return out;
}

// How many change-feed pulls the service received since the last clear.
int feedRequests() {
    int count = 0;
    // A prefix match, so a pull counts whatever follows the path. A logged request without a
    // target reads as the empty text and is not counted.
    for (const auto& request : ProviderTest::control().requests())
        if (request.value("target", "").starts_with("/v1/changes")) ++count;
    return count;
}

// Returns nothing when the call succeeds, so comparing with a kind also fails if no error came. An
// exception of another type is not caught here and fails the test.
std::optional<EngineError::Kind> engineErrorKind(const std::function<void()>& call) {
    try {
        call();
    } catch (const EngineError& error) {
        return error.kind();
    }
    return std::nullopt;
}

using ProviderCore = ProviderTest;

// Walks one provider through a session that is unchanged, locked, unlocked, cleared and stored
// again, and checks each time whether `engine()` reuses its engine, builds one or throws.
TEST_F(ProviderCore, EngineFollowsTheStoredSession) {
    // Holding the pointer keeps this engine alive, so a later engine cannot get the same address
    // and the inequality check below means something.
    const std::shared_ptr<ProviderEngine> first = provider_->engine();
    EXPECT_EQ(provider_->engine(), first) << "an unchanged session keeps its engine";

    // A new sign-in of the same account, not unlocked yet on this computer.
    const hctest::DevAccount again = hctest::signInWithCode(baseURL(), account_.email);
    StoredSession locked = hctest::sessionOf(again, baseURL(), masterKey_, "Studio");
    // Without the master key the session is signed in but locked. `engine()` must then throw and
    // not hand out the engine it built for the previous session.
    locked.masterKey.reset();
    SessionStore::save(locked);
    EXPECT_EQ(engineErrorKind([&] { provider_->engine(); }), EngineError::Kind::locked);

    // Unlocked: a new engine for the new session.
    SessionStore::save(hctest::sessionOf(again, baseURL(), masterKey_, "Studio"));
    const std::shared_ptr<ProviderEngine> unlocked = provider_->engine();
    EXPECT_NE(unlocked, first);
    // A different pointer alone would not show which session the engine was built from; the token
    // does.
    EXPECT_EQ(unlocked->session().token, again.token);
    EXPECT_EQ(provider_->engine(), unlocked);

    // Signed out: every operation refuses, the anchor still answers from the
    // mirror without reaching the service.
    SessionStore::clear();
    // The changes call asks for the current anchor first, so its refusal comes from the missing
    // session and not from an outdated anchor.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { provider_->engine(); },
             [&] { provider_->item(std::string(ItemContainer::root)); },
             [&] { provider_->items(std::string(ItemContainer::root), 0, 10); },
             [&] { provider_->changes(provider_->currentAnchor()); },
             [&] { provider_->perform(HCActions::keep, {}); },
         })
        EXPECT_EQ(engineErrorKind(call), EngineError::Kind::signedOut);
    // Cleared after the refused calls, so the empty log below speaks for `currentAnchor()` alone.
    control().clearRequests();
    EXPECT_EQ(provider_->currentAnchor().seq, mirror_->maxSeq());
    // Rules out that the equality above held only because both sides were zero.
    EXPECT_GT(mirror_->maxSeq(), 0);
    EXPECT_TRUE(control().requests().empty());

    // Signing in again after the sign-out builds afresh, even for the same session.
    SessionStore::save(hctest::sessionOf(again, baseURL(), masterKey_, "Studio"));
    // The session equals the one behind `unlocked`, so a cache that merely compared sessions would
    // return the old engine. It has to be dropped while signed out.
    EXPECT_NE(provider_->engine(), unlocked);
}

TEST_F(ProviderCore, ItemLooksUpAndSyncsOnlyForUnknownNodes) {
    // Created through the scene's engine, which shares the provider's mirror, so the row is
    // already there and the lookup needs no pull.
    const LocalNode docs = folder("root", "Docs");
    control().clearRequests();
    const HCItem known = provider_->item(docs.id);
    EXPECT_EQ(known.filename(), "Docs");
    EXPECT_EQ(feedRequests(), 0);

    // Made on another computer: found after one sync.
    OtherDevice other = otherDevice();
    // This engine writes to the service and to its own mirror, so the provider's mirror has no row
    // for the folder until it syncs.
    const LocalNode elsewhere = other.engine->createFolder("root", "Elsewhere");
    control().clearRequests();
    EXPECT_EQ(provider_->item(elsewhere.id).filename(), "Elsewhere");
    EXPECT_EQ(feedRequests(), 1);

    control().clearRequests();
    EXPECT_EQ(providerErrorCode([&] { provider_->item("no-such-node"); }),
              ProviderError::noSuchItem);
    // An unknown id costs one pull and then fails; the lookup does not keep asking.
    EXPECT_EQ(feedRequests(), 1);

    // These two are containers without a node behind them, so there is no item to return, although
    // both can be listed.
    for (const std::string_view container : {ItemContainer::trash, ItemContainer::workingSet}) {
        SCOPED_TRACE(std::string(container));
        EXPECT_EQ(providerErrorCode([&] { provider_->item(std::string(container)); }),
                  ProviderError::noSuchItem);
    }

    // Purged: no such item; trashed: found like any other.
    const LocalNode trashed = folder("root", "Trashed");
    scene_->trash(trashed.id);
    // The folder was made in the root, but while it is in the trash the item names the trash as
    // its parent.
    EXPECT_EQ(provider_->item(trashed.id).parentItemIdentifier(), ItemContainer::trash);
    scene_->purge(trashed.id);
    EXPECT_EQ(providerErrorCode([&] { provider_->item(trashed.id); }), ProviderError::noSuchItem);
}

TEST_F(ProviderCore, PagesOfTheTrashSaturateAtTheEnd) {
    for (int i = 0; i < 7; ++i) scene_->trash(folder("root", "T" + std::to_string(i)).id);
    // The call without offset and limit returns the whole list, which serves as the reference the
    // pages below are cut from.
    const std::vector<std::string> all = ids(provider_->items(std::string(ItemContainer::trash)));
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all, ids([&] {
                  std::vector<HCItem> items;
                  for (const LocalNode& n : mirror_->trashRoots()) items.emplace_back(n, *mirror_);
                  return items;
              }()))
        << "newest deletion first";

    // `first` and `count` describe the expected slice of the seven ids. Offset 4 with limit 3 ends
    // exactly at 7, so nothing more follows; offset 6 yields one item. Limit 0 at offset 0 gives
    // an empty page that still reports more.
    const struct {
        int64_t offset, limit;
        std::size_t first, count;
        bool hasMore;
    } cases[] = {
        {0, 3, 0, 3, true},
        {3, 3, 3, 3, true},
        {4, 3, 4, 3, false},
        {6, 3, 6, 1, false},
        {7, 3, 7, 0, false},
        {2, kMax, 2, 5, false},
        {kMax - 1, kMax, 7, 0, false},
        {0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " limit " << c.limit);
        const HCProvider::Page page =
            provider_->items(std::string(ItemContainer::trash), c.offset, c.limit);
        // The slice starts at `first`, not at the offset: for offset `kMax - 1` the expected start
        // is 7, the end of the list, where an iterator is still valid.
        EXPECT_EQ(ids(page.items),
                  std::vector<std::string>(all.begin() + c.first, all.begin() + c.first + c.count));
        EXPECT_EQ(page.hasMore, c.hasMore);
    }
}

TEST_F(ProviderCore, WorkingSetIsLiveNodesByIdThenTheTrash) {
    std::vector<std::string> live;
    for (const char* name : {"A", "B", "C"}) live.push_back(folder("root", name).id);
    // The listing goes by id, which need not be the order of creation.
    std::sort(live.begin(), live.end());
    const LocalNode older = folder("root", "Older");
    scene_->trash(older.id);
    const LocalNode newer = folder("root", "Newer");
    scene_->trash(newer.id);
    // The order of the two trashed folders is read from the mirror, so the test does not depend on
    // their deletion times being different.
    const std::string newest = mirror_->trashRoots().front().id;
    const std::string oldest = mirror_->trashRoots().back().id;

    const std::string ws(ItemContainer::workingSet);
    // Positions 0 to 2 are live nodes, 3 and 4 the trash. Offset 2 with limit 2 crosses from one
    // part into the other, and offset 1 with limit 1 must report more although it ends among the
    // live nodes. For offset 3 with limit `kMax - 1` the sum no longer fits in `int64_t`.
    const struct {
        int64_t offset, limit;
        std::vector<std::string> expected;
        bool hasMore;
    } cases[] = {
        {0, kMax, {live[0], live[1], live[2], newest, oldest}, false},
        {2, 2, {live[2], newest}, true},
        {1, 1, {live[1]}, true},
        {4, kMax, {oldest}, false},
        {3, kMax - 1, {newest, oldest}, false},
        {5, 3, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " limit " << c.limit);
        const HCProvider::Page page = provider_->items(ws, c.offset, c.limit);
        EXPECT_EQ(ids(page.items), c.expected);
        EXPECT_EQ(page.hasMore, c.hasMore);
    }
}

TEST_F(ProviderCore, FoldersListTheirOwnChildren) {
    const LocalNode box = folder("root", "Box");
    const LocalNode early = folder(box.id, "early");
    const LocalNode with = folder(box.id, "with");
    const LocalNode purged = folder(box.id, "purged");
    // In byte order the capital L would sort this before "early"; ignoring case puts it between
    // "early" and "with".
    const LocalNode live = folder(box.id, "Live");
    scene_->trash(purged.id);
    scene_->purge(purged.id);
    EXPECT_EQ(ids(provider_->items(box.id)), (std::vector<std::string>{early.id, live.id, with.id}))
        << "by name, letter case ignored";

    // This has to come before the folder itself is trashed: that order is what makes `early` a top
    // of the trash of its own.
    scene_->trash(early.id);
    EXPECT_EQ(ids(provider_->items(box.id)), (std::vector<std::string>{live.id, with.id}));
    scene_->trash(box.id);
    // Trashed together with the folder: listed in it. Trashed earlier on its
    // own: a top of the trash instead.
    EXPECT_EQ(ids(provider_->items(box.id)), (std::vector<std::string>{live.id, with.id}));
    const std::vector<std::string> tops = ids(provider_->items(std::string(ItemContainer::trash)));
    // Compared as sets, since the order of the trash is not the subject here.
    EXPECT_EQ(std::set<std::string>(tops.begin(), tops.end()),
              (std::set<std::string>{box.id, early.id}));

    const LocalNode file = putFile("root", "a.txt", "x");
    // A known file simply has no children, whereas an id without a node is an error.
    EXPECT_TRUE(provider_->items(file.id).empty());
    EXPECT_EQ(providerErrorCode([&] { provider_->items("no-such-folder"); }),
              ProviderError::noSuchItem);
}

TEST_F(ProviderCore, ChangesFollowUpdatesAndPurges) {
    const HCProvider::Anchor start = provider_->currentAnchor();
    HCProvider::ChangeSet none = provider_->changes(start);
    EXPECT_TRUE(none.updated.empty());
    EXPECT_TRUE(none.deleted.empty());
    EXPECT_EQ(none.anchor, start);

    OtherDevice other = otherDevice();
    const LocalNode a = other.engine->createFolder("root", "A");
    const LocalNode b = other.engine->createFolder("root", "B");
    // The folders exist only on the service and the other device until this call, so it has to
    // sync before it compares the mirror with the anchor.
    HCProvider::ChangeSet made = provider_->changes(start);
    EXPECT_EQ(ids(made.updated), (std::vector<std::string>{a.id, b.id}));
    EXPECT_GT(made.anchor.seq, start.seq);
    EXPECT_EQ(made.anchor.epoch, start.epoch);

    other.engine->rename(a.id, "A2");
    other.engine->trash(b.id);
    HCProvider::ChangeSet edited = provider_->changes(made.anchor);
    // Asserted, because the next lines index both entries.
    ASSERT_EQ(ids(edited.updated), (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(edited.updated[0].filename(), "A2");
    // Trashing is reported as an update with a new parent. A deletion is reported once the node is
    // purged.
    EXPECT_EQ(edited.updated[1].parentItemIdentifier(), ItemContainer::trash);
    EXPECT_TRUE(edited.deleted.empty());

    other.engine->purge(b.id);
    HCProvider::ChangeSet purged = provider_->changes(edited.anchor);
    EXPECT_TRUE(purged.updated.empty());
    EXPECT_EQ(purged.deleted, (std::vector<ItemIdentifier>{b.id}));

    // From the beginning: every row, the purged one as a deletion, never the root.
    HCProvider::ChangeSet all = provider_->changes({start.epoch, 0});
    EXPECT_EQ(all.deleted, (std::vector<ItemIdentifier>{b.id}));
    EXPECT_EQ(ids(all.updated), (std::vector<std::string>{"root", a.id}));

    // A root row marked purged is still never reported as deleted.
    LocalNode root = row("root");
    // The row is changed directly in the mirror. Its seq lies one above the anchor, so it falls
    // among the changes after that anchor and is left out for being the root, not for being old.
    root.purged = true;
    root.seq = purged.anchor.seq + 1;
    mirror_->upsert(root);
    HCProvider::ChangeSet rootPurged = provider_->changes(purged.anchor);
    EXPECT_TRUE(rootPurged.deleted.empty());
    EXPECT_TRUE(rootPurged.updated.empty());

    // An anchor one past the one just returned lies ahead of the mirror, and is refused instead of
    // giving an empty set.
    EXPECT_THROW(provider_->changes({start.epoch, rootPurged.anchor.seq + 1}),
                 HCProvider::AnchorError);
}

TEST_F(ProviderCore, AnAccountSwitchExpiresOldAnchors) {
    const LocalNode mine = folder("root", "Mine");
    const HCProvider::Anchor before = provider_->currentAnchor();
    // Shows that the anchor is valid before the switch, so the later error can only come from the
    // switch.
    EXPECT_EQ(provider_->changes(before).anchor, before);

    // Another account signs in on this computer; its engine resets the mirror.
    const hctest::DevAccount second = hctest::signInWithCode(baseURL());
    const std::string secondKey = base64URL(HCCrypto::keyData(HCCrypto::randomKey()));
    {
        // Fills the second account through a separate mirror, leaving the provider's mirror
        // untouched until the provider itself meets the new session.
        OtherDevice seed(baseURL(), second.email, secondKey);
        for (int i = 0; i < 3; ++i)
            seed.engine->createFolder("root", "Theirs " + std::to_string(i));
    }
    SessionStore::save(hctest::sessionOf(second, baseURL(), secondKey, "Studio"));

    // Their seqs may well lie above ours: only the epoch tells them apart.
    EXPECT_THROW(provider_->changes(before), HCProvider::AnchorError);
    // Read after the failed call on purpose: the anchor comes from the mirror, and it was that
    // call that brought in the new account.
    const HCProvider::Anchor after = provider_->currentAnchor();
    EXPECT_NE(after.epoch, before.epoch);
    EXPECT_FALSE(mirror_->node(mine.id).has_value());
    const std::vector<HCItem> everything = provider_->items(std::string(ItemContainer::workingSet));
    // The three folders and nothing else: the root is not part of the working set.
    EXPECT_EQ(everything.size(), 3u);
    for (const HCItem& item : everything) EXPECT_TRUE(item.filename().starts_with("Theirs"));
}

// `parentNodeId` is static and is called here without a provider, so "abc" passes through with no
// lookup. The root and the working set both map to the root node, while the trash takes no new
// items.
TEST_F(ProviderCore, ParentsOfNewItems) {
    EXPECT_EQ(
        providerErrorCode([] { HCProvider::parentNodeId(std::string(ItemContainer::trash)); }),
        ProviderError::cannotSynchronize);
    EXPECT_EQ(HCProvider::parentNodeId(std::string(ItemContainer::workingSet)), "root");
    EXPECT_EQ(HCProvider::parentNodeId(std::string(ItemContainer::root)), "root");
    EXPECT_EQ(HCProvider::parentNodeId("abc"), "abc");
}

}  // namespace
}  // namespace providertest
