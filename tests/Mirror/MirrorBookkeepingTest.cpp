/*
 * Checks the records the local mirror keeps beside the node tree: meta texts and the cursor,
 * transfers, pins, unfinished uploads and share links. Most tests write and read through
 * `DriveMirror`, and use `raw()` and `count()` to reach the tables directly, to plant values its
 * methods would not write or to count rows. The groups share one fixture under several aliases,
 * and the pin tests extend it with a small folder tree. Where age or expiry matters, stamps are
 * set relative to the current time, because the mirror compares them with the clock.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "MirrorTestUtil.h"
#include "Platform/HCNotify.h"
#include "Session/NotifyProbe.h"
#include "Support/Clock.h"

using namespace mirrortest;
using hc::DriveMirror;
using hc::DriveShareLink;
using hc::TransferRecord;
using Kind = TransferRecord::Kind;
using State = TransferRecord::State;
using Value = hc::SQLiteDB::Value;

namespace {

// A record with 10 of 100 done, no node and no error. The last two members are the update time and
// then the creation time, so swapping them would compile without a warning.
TransferRecord transfer(std::string id, State state, int64_t updatedAt, Kind kind = Kind::upload,
                        int64_t createdAt = 1000) {
    return {std::move(id), std::nullopt, "file.bin", kind,     100, 10,
            state,         std::nullopt, updatedAt,  createdAt};
}

// Keeps the order of the listing, so comparisons check sorting as well as content.
std::vector<std::string> transferIds(const std::vector<TransferRecord>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
}

// ---- meta keys and the cursor ----

using Meta = MirrorTest;

TEST_F(Meta, SetReadAndDelete) {
    EXPECT_FALSE(mirror->meta("toast"));
    mirror->setMeta("toast", "Upload failed");
    EXPECT_EQ(mirror->meta("toast"), "Upload failed");
    mirror->setMeta("toast", "Second");
    EXPECT_EQ(mirror->meta("toast"), "Second");
    // Setting nothing deletes the row. Reading the key back could not tell that from a stored
    // NULL, hence the row count below.
    mirror->setMeta("toast", std::nullopt);
    EXPECT_FALSE(mirror->meta("toast"));
    EXPECT_EQ(count("FROM meta WHERE key='toast'"), 0);
    // Keys and values are data, never SQL.
    mirror->setMeta("k'); DROP TABLE meta; --", "v'\"");
    // The quote in the key would end an SQL literal if it were pasted into the statement. Finding
    // the value again shows that both texts were bound and that the table still exists.
    EXPECT_EQ(mirror->meta("k'); DROP TABLE meta; --"), "v'\"");
}

// The whole text must be an optional sign followed by decimal digits and must fit in `int64_t`;
// otherwise the cursor is 0. Spaces, trailing letters and hex are not skipped or partly read.
TEST_F(Meta, CursorTexts) {
    EXPECT_EQ(mirror->cursor(), 0);  // no row
    struct Case {
        std::optional<std::string> stored;
        int64_t cursor;
    };
    // The limits are checked on both sides: a text one beyond either end gives 0 and is not
    // clamped. The lowest value must still parse, although its magnitude has no positive
    // `int64_t`.
    const std::vector<Case> cases = {
        {"12", 12},
        {"+5", 5},
        {"-3", -3},
        {"0", 0},
        {"12a", 0},
        {" 12", 0},
        {"12 ", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"0x10", 0},
        {"12345678901234567890", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", 0},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-9223372036854775809", 0},
        {std::nullopt, 0},  // SQL NULL reads as the empty text
    };
    for (const auto& c : cases) {
        // Written by raw SQL, since `setCursor` stores only proper decimal numbers. It goes around
        // the mirror object, so `cursor()` has to read the table each time to pass.
        raw().run("INSERT OR REPLACE INTO meta(key,value) VALUES('cursor',?)",
                  {Value::t(c.stored)});
        EXPECT_EQ(mirror->cursor(), c.cursor) << c.stored.value_or("NULL");
    }
}

TEST_F(Meta, CursorIsStoredAsDecimalText) {
    for (int64_t value : {int64_t{0}, int64_t{7}, int64_t{-7}, std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()}) {
        mirror->setCursor(value);
        EXPECT_EQ(mirror->meta("cursor"), std::to_string(value));
        EXPECT_EQ(mirror->cursor(), value);
    }
    // Five writes leave one row: setting the cursor replaces it.
    EXPECT_EQ(count("FROM meta WHERE key='cursor'"), 1);
}

// ---- transfers ----

using Transfers = MirrorTest;

// With a total above zero the fraction is done divided by total, capped at 1. Otherwise the state
// decides: 1 for a finished transfer, 0 for the other states tried.
TEST(TransferRecordTest, Fraction) {
    struct Case {
        int64_t done, total;
        State state;
        double fraction;
    };
    // 25 of 100 gives 0.25 and 150 of 100 is capped to 1. The last case shows that the state does
    // not override a real total: finished with 0 of 100 remains 0.
    for (const Case& c : std::vector<Case>{{0, 0, State::done, 1.0},
                                           {0, 0, State::active, 0.0},
                                           {5, -1, State::failed, 0.0},
                                           {150, 100, State::active, 1.0},
                                           {25, 100, State::active, 0.25},
                                           {0, 100, State::done, 0.0}}) {
        TransferRecord t = transfer("t", c.state, 0);
        t.done = c.done;
        t.total = c.total;
        EXPECT_DOUBLE_EQ(t.fraction(), c.fraction) << c.done << "/" << c.total;
    }
}

TEST_F(Transfers, UpsertKeepsKindAndCreationTime) {
    mirror->upsertTransfer(transfer("t1", State::active, 1100, Kind::upload, 1000), false);
    // Differs from the first record in every member but the id, so a column that the update
    // wrongly keeps or overwrites shows up in the comparison.
    TransferRecord second{"t1", "node-9",      "renamed.bin",  Kind::download, 500,
                          250,  State::failed, "Network down", 2100,           2000};
    mirror->upsertTransfer(second, false);
    auto list = mirror->transfers(false, 10);
    ASSERT_EQ(list.size(), 1u);
    // Everything comes from the second write except the kind and the creation time, which stay as
    // first inserted.
    TransferRecord want = second;
    want.kind = Kind::upload;
    want.createdAt = 1000;
    EXPECT_EQ(list[0], want);
}

// Active rows come first whatever their time, which is why "a" with stamp 50 leads. The rest
// follow by update time, newest first, without regard to state.
TEST_F(Transfers, ListingOrderAndActiveOnly) {
    mirror->upsertTransfer(transfer("q-old", State::queued, 100), false);
    mirror->upsertTransfer(transfer("q-new", State::queued, 300), false);
    mirror->upsertTransfer(transfer("a", State::active, 50), false);
    mirror->upsertTransfer(transfer("d", State::done, 400), false);
    mirror->upsertTransfer(transfer("f", State::failed, 350), false);
    mirror->upsertTransfer(transfer("p", State::paused, 200), false);
    mirror->upsertTransfer(transfer("w", State::waiting, 250), false);
    // Active-only means unfinished: queued, paused and waiting rows stay, done and failed ones
    // drop out.
    EXPECT_EQ(transferIds(mirror->transfers(true, 10)),
              (std::vector<std::string>{"a", "q-new", "w", "p", "q-old"}));
    EXPECT_EQ(transferIds(mirror->transfers(false, 10)),
              (std::vector<std::string>{"a", "d", "f", "q-new", "w", "p", "q-old"}));
    // The limit applies after sorting, so it keeps the head of the list.
    EXPECT_EQ(transferIds(mirror->transfers(false, 2)), (std::vector<std::string>{"a", "d"}));
}

TEST_F(Transfers, UnknownTextsReadAsDefaults) {
    // Raw SQL is needed because the enums have no value for these texts. Reading falls back to
    // upload and queued instead of failing.
    raw().run(
        "INSERT INTO transfers(id,node_id,name,kind,total,done,state,error,updated_at,created_at) "
        "VALUES('x',NULL,'n','sideways',1,0,'exploded',NULL,5,5)");
    auto list = mirror->transfers(false, 10);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, Kind::upload);
    EXPECT_EQ(list[0].state, State::queued);
    EXPECT_FALSE(list[0].nodeId);
    EXPECT_FALSE(list[0].error);
    // The stored text is not a listed state, so an active-only listing skips it.
    EXPECT_TRUE(mirror->transfers(true, 10).empty());
}

// Two rules are tested: done and failed rows older than a day are deleted, and active, queued or
// waiting rows untouched for ten minutes become failed. Paused rows are exempt from both.
TEST_F(Transfers, PruneRemovesOldFinishedRowsAndFailsStalledOnes) {
    const int64_t now = hc::Clock::nowMs();
    // All in milliseconds. Stamps lie one minute to either side of a limit, so the time that
    // passes between reading the clock here and pruning does not tip a case over.
    const int64_t day = 86'400'000, tenMinutes = 600'000, margin = 60'000;
    struct Case {
        std::string id;
        State state;
        int64_t updatedAt;
        std::optional<State> after;  // nothing: deleted
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"done-old", State::done, now - day - margin, std::nullopt, std::nullopt},
        {"failed-old", State::failed, now - day - margin, std::nullopt, std::nullopt},
        {"done-recent", State::done, now - day + margin, State::done, std::nullopt},
        {"active-stalled", State::active, now - tenMinutes - margin, State::failed, "Interrupted"},
        {"queued-stalled", State::queued, now - tenMinutes - margin, State::failed, "Interrupted"},
        {"waiting-stalled", State::waiting, now - tenMinutes - margin, State::failed,
         "Interrupted"},
        {"paused-old", State::paused, now - day - margin, State::paused, std::nullopt},
        {"active-fresh", State::active, now - tenMinutes + margin, State::active, std::nullopt},
        // A stalled row becomes failed now and is deleted only a day later.
        {"active-ancient", State::active, now - day - margin, State::failed, "Interrupted"},
    };
    for (const auto& c : cases) mirror->upsertTransfer(transfer(c.id, c.state, c.updatedAt), false);
    // "active-ancient" is past both limits. It must come out failed and not vanish, so a row that
    // fails in this pass may not be deleted in the same pass.
    mirror->pruneTransfers();
    auto list = mirror->transfers(false, 100);
    for (const auto& c : cases) {
        auto it = std::find_if(list.begin(), list.end(), [&](auto& t) { return t.id == c.id; });
        // A deleted row leaves the iterator at the end, so the checks below, which dereference it,
        // have to be skipped.
        if (!c.after) {
            EXPECT_EQ(it, list.end()) << c.id;
            continue;
        }
        ASSERT_NE(it, list.end()) << c.id;
        EXPECT_EQ(it->state, *c.after) << c.id;
        EXPECT_EQ(it->error, c.error) << c.id;
        // Failing a stalled row does not refresh its update time.
        EXPECT_EQ(it->updatedAt, c.updatedAt) << c.id;
    }
}

// The last argument of `upsertTransfer` decides whether a notification is posted, while
// `clearFinishedTransfers` posts without being asked. The probe's count is cumulative, so each
// step expects the previous total plus its own posts.
TEST_F(Transfers, NotificationsFollowTheWrites) {
    sessiontest::NotifyProbe probe(hc::HCNotify::transfers);
    mirror->upsertTransfer(transfer("quiet", State::active, 1), false);
    EXPECT_EQ(probe.settledCount(), 0);
    mirror->upsertTransfer(transfer("loud", State::active, 2), true);
    EXPECT_EQ(probe.settledCount(), 1);
    // Written silently, so the step from 1 to 2 belongs to the clearing alone.
    mirror->upsertTransfer(transfer("done", State::done, 3), false);
    mirror->clearFinishedTransfers();
    EXPECT_EQ(probe.settledCount(), 2);
    EXPECT_EQ(transferIds(mirror->transfers(false, 10)),
              (std::vector<std::string>{"loud", "quiet"}));
    // A failed write still posts, so observers reread and find the old state.
    raw().exec("ALTER TABLE transfers RENAME TO transfers_away");
    // (Posts close together may be delivered as one, so each is awaited.)
    mirror->upsertTransfer(transfer("lost", State::active, 3), true);
    // The table has been renamed away, so the write cannot succeed. The call must not throw, and
    // the count still rises.
    EXPECT_EQ(probe.settledCount(), 3);
    mirror->clearFinishedTransfers();
    EXPECT_EQ(probe.settledCount(), 4);
}

// ---- pins ----

class Pins : public MirrorTest {
  protected:
    void SetUp() override {
        // Has to run first, since the lines below already use the mirror it prepares.
        MirrorTest::SetUp();
        // The tree is P in the root, Q in P and "deep" in Q, with "loose" directly in the root as
        // the node outside the pinned branch.
        mirror->apply({folder(keys, "P", "root", "Pinned"), folder(keys, "Q", "P", "Inner"),
                       remote(keys, "deep", "Q", "deep.txt", 2),
                       remote(keys, "loose", "root", "loose.txt", 2)},
                      keys);
    }
};

TEST_F(Pins, PinAndUnpin) {
    EXPECT_FALSE(mirror->isPinned("P"));
    mirror->setPinned("P", true);
    mirror->setPinned("P", true);  // pinning twice keeps one row
    // Pinning does not require a node: an id without a row is accepted and listed like the others.
    mirror->setPinned("gone", true);
    EXPECT_TRUE(mirror->isPinned("P"));
    EXPECT_EQ(count("FROM pins"), 2);
    // Order by pin time, newest first.
    raw().run("UPDATE pins SET pinned_at=? WHERE id='P'", {Value(int64_t{10})});
    raw().run("UPDATE pins SET pinned_at=? WHERE id='gone'", {Value(int64_t{20})});
    // The stamps 10 and 20 are written by hand, so the order does not depend on how quickly the
    // two pins were made.
    EXPECT_EQ(mirror->pinnedIds(), (std::vector<std::string>{"gone", "P"}));
    EXPECT_EQ(mirror->pinnedIdSet(), (std::set<std::string>{"P", "gone"}));
    mirror->setPinned("P", false);
    EXPECT_FALSE(mirror->isPinned("P"));
    EXPECT_EQ(mirror->pinnedIds(), (std::vector<std::string>{"gone"}));
}

// A node counts as pinned if it or a folder above it has a pin: "deep" reaches P through Q. The
// pin does not spread upward, so the root stays unpinned.
TEST_F(Pins, InheritedPinning) {
    mirror->setPinned("P", true);
    mirror->setPinned("not-a-node", true);
    struct Case {
        std::string id;
        bool pinned;
    };
    // The last two ids both lack a node. One has a pin of its own and counts as pinned, the other
    // has none and does not, and neither is an error.
    for (const Case& c : std::vector<Case>{{"deep", true},
                                           {"Q", true},
                                           {"P", true},
                                           {"loose", false},
                                           {"root", false},
                                           {"unknown", false},
                                           {"not-a-node", true}}) {
        EXPECT_EQ(mirror->isEffectivelyPinned(c.id), c.pinned) << c.id;
    }
    // A pin on the root covers everything; a pin survives its node's trashing.
    mirror->setPinned("root", true);
    EXPECT_TRUE(mirror->isEffectivelyPinned("loose"));
    auto trashed = folder(keys, "P", "root", "Pinned", 5);
    // The deletion time is what turns this copy of P into a trashed node when it is applied.
    trashed.deletedAt = 9;
    mirror->apply({trashed}, keys);
    EXPECT_TRUE(mirror->isPinned("P"));
}

TEST_F(Pins, WalkStopsAfter256Ancestors) {
    std::vector<hc::RemoteNode> page;
    std::string parent = "top";
    page.push_back(folder(keys, "top", "root", "top"));
    // Builds a single chain: c0 lies in top and each further folder in the one before it. With 300
    // links it is longer than the walk allows.
    for (int i = 0; i < 300; ++i) {
        std::string id = "c" + std::to_string(i);
        page.push_back(folder(keys, id, parent, id));
        parent = id;
    }
    mirror->apply(page, keys);
    mirror->setPinned("top", true);
    // c254 is 256 steps from top counting itself; c255 is one too far.
    EXPECT_TRUE(mirror->isEffectivelyPinned("c254"));
    // From c255 the walk would visit c255 down to c0, which is 256 nodes, and meet top only as the
    // 257th. From c254 top is the 256th and is still found.
    EXPECT_FALSE(mirror->isEffectivelyPinned("c255"));
}

// ---- pending uploads ----

using Uploads = MirrorTest;

// Only the key and the node vary. The number 123456789012 does not fit in 32 bits, so the equality
// checks would notice a column or conversion that narrows it.
DriveMirror::PendingUpload upload(std::string key, std::optional<std::string> node = std::nullopt) {
    return {std::move(key), "up-1",     "content-1",  "wrapped",    std::move(node),
            "root",         "film.mov", 123456789012, 1700000000000};
}

TEST_F(Uploads, SaveFindReplaceAndRemove) {
    EXPECT_FALSE(mirror->pendingUpload("k1"));
    mirror->savePendingUpload(upload("k1"));
    mirror->savePendingUpload(upload("k2", "node-7"));
    EXPECT_EQ(mirror->pendingUpload("k1"), upload("k1"));
    EXPECT_EQ(mirror->pendingUpload("k2"), upload("k2", "node-7"));
    auto replaced = upload("k1");
    // The local key identifies an upload, so saving again under "k1" replaces the whole record and
    // the table stays at two rows.
    replaced.uploadId = "up-2";
    mirror->savePendingUpload(replaced);
    EXPECT_EQ(mirror->pendingUpload("k1"), replaced);
    EXPECT_EQ(count("FROM uploads"), 2);
    mirror->removePendingUpload("k1");
    EXPECT_FALSE(mirror->pendingUpload("k1"));
    EXPECT_TRUE(mirror->pendingUpload("k2"));
}

// The keys are picked to expose a pattern match: `%` and `_` are wildcards in SQL LIKE, which also
// ignores ASCII case by default in SQLite. A plain prefix test finds just the literal characters,
// and "upper" does not find "Upper".
TEST_F(Uploads, PrefixIsPlainText) {
    for (std::string key :
         {"/home/a/x.bin|1", "/home/a/y.bin|2", "/home/ab/z|3", "%any", "_one", "Upper"})
        mirror->savePendingUpload(upload(key));
    auto keysOf = [&](std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& u : mirror->pendingUploads(prefix)) out.push_back(u.localKey);
        // Sorted here because the order of the result is not part of what is tested.
        std::sort(out.begin(), out.end());
        return out;
    };
    // The closing slash matters: "/home/ab/z|3" begins with "/home/a" but not with "/home/a/".
    EXPECT_EQ(keysOf("/home/a/"), (std::vector<std::string>{"/home/a/x.bin|1", "/home/a/y.bin|2"}));
    EXPECT_EQ(keysOf("%"), (std::vector<std::string>{"%any"}));
    EXPECT_EQ(keysOf("_"), (std::vector<std::string>{"_one"}));
    EXPECT_EQ(keysOf("upper"), (std::vector<std::string>{}));
    // The empty prefix matches all six keys.
    EXPECT_EQ(keysOf("").size(), 6u);
}

// ---- share links ----

using Shares = MirrorTest;

TEST_F(Shares, SaveListAndRemove) {
    DriveShareLink older{"s1", "n1", "a.txt", "http://127.0.0.1/s/s1#key1", 100, std::nullopt};
    // Its expiry of 999 ms after the epoch is long past, yet `shares()` still lists it: that
    // listing does not filter by expiry.
    DriveShareLink newer{"s2", "n2", "b.txt", "http://127.0.0.1/s/s2#key2", 200, 999};
    mirror->saveShare(older);
    mirror->saveShare(newer);
    EXPECT_EQ(mirror->shares(), (std::vector<DriveShareLink>{newer, older}));
    newer.name = "renamed.txt";
    mirror->saveShare(newer);  // same id replaces
    EXPECT_EQ(mirror->shares(), (std::vector<DriveShareLink>{newer, older}));
    mirror->removeShare("s2");
    EXPECT_EQ(mirror->shares(), (std::vector<DriveShareLink>{older}));
    // Removing an unknown id changes nothing and raises no error.
    mirror->removeShare("no such id");
    EXPECT_EQ(mirror->shares().size(), 1u);
}

TEST_F(Shares, NewestLinkThatHasNotExpired) {
    const int64_t now = hc::Clock::nowMs();
    DriveShareLink forever{"old", "n", "n.txt", "l1", now - 5000, std::nullopt};
    // The newest link for "n", but it ran out a millisecond ago. `shareForNode` therefore has to
    // pass over it and return the older link, which has no expiry.
    DriveShareLink expired{"new", "n", "n.txt", "l2", now - 1000, now - 1};
    DriveShareLink other{"x", "m", "m.txt", "l3", now - 500, now + 3'600'000};
    mirror->saveShare(forever);
    mirror->saveShare(expired);
    mirror->saveShare(other);
    EXPECT_EQ(mirror->shareForNode("n"), forever);
    EXPECT_EQ(mirror->shareForNode("m"), other);
    EXPECT_FALSE(mirror->shareForNode("N"));  // exact comparison
    // Node "n" is in the set on the strength of its unexpired link alone.
    EXPECT_EQ(mirror->sharedNodeIds(), (std::set<std::string>{"n", "m"}));
    EXPECT_EQ(mirror->shares().size(), 3u);  // expired links stay

    // A link whose expiry is the current time counts as expired.
    mirror->removeShare("old");
    mirror->removeShare("x");
    // The mirror reads the clock again later, at the same millisecond or a following one. The
    // check holds in both cases only if a link must expire strictly after the current time to
    // count.
    mirror->saveShare({"edge", "e", "e.txt", "l4", now, hc::Clock::nowMs()});
    EXPECT_FALSE(mirror->shareForNode("e"));
    // The two valid links were removed above. What remains has expired, so no node counts as
    // shared although rows are still stored.
    EXPECT_TRUE(mirror->sharedNodeIds().empty());
}

}  // namespace
