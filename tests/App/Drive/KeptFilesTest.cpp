// Keeping items on this computer, refilling them, the cache's limit and
// clearing, against the development service.

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <fstream>
#include <limits>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/PieceReader.h"
#include "Streaming/StreamingSettings.h"
#include "StreamingFixture.h"

namespace streamingtest {
namespace {

// These tests run the streaming model against the development service and judge it by the chunk
// cache, the mirror's pins and transfer rows, and the toasts it raises. Each test starts signed
// in, with three files of known sizes uploaded into one folder. Work started on the model finishes
// later, so a test waits for a toast, a callback or a cache state before it checks the rest. Where
// nothing should happen, it lets a fixed time pass and then looks.
class KeptFiles : public StreamingTest {
  protected:
    // The model is waited for until it is ready before its engine is taken, because the folder and
    // the uploads below go through that engine.
    void SetUp() override {
        StreamingTest::SetUp();
        fake.mountPointValue = (fake.dir / "mp").string();
        signIn();
        build().start();
        ASSERT_TRUE(waitFor([&] { return model->phase() == AppModel::Phase::ready; }));
        engine = model->engine();
        folder = engine->createFolder(std::string(DriveMirror::rootId), "Kept");
        // The sizes run from a few bytes to 1048577, which is 1024 × 1024 + 1, one byte past a
        // mebibyte.
        for (const auto& [name, size] : std::vector<std::pair<std::string, int64_t>>{
                 {"a.txt", 10}, {"b.bin", 100000}, {"c.bin", 1048577}}) {
            const fs::path local = fake.dir / name;
            // The temporary stream closes at the end of this statement, so the whole file is on
            // disk before the upload reads it.
            std::ofstream(local, std::ios::binary) << std::string(static_cast<size_t>(size), 'k');
            hc::UploadRequest request;
            request.file = local;
            request.parentId = folder.id;
            request.name = name;
            kept.push_back(engine->upload(request));
        }
    }

    // Asks a new reader over the shared cache, so the answer comes from the stored pieces and not
    // from the state of an earlier reader. The node must yield a source, since the result is
    // dereferenced unchecked.
    bool cached(const LocalNode& node) const {
        auto reader = PieceReader::create(StreamingModel::cache(), [e = engine] { return e; });
        return reader->isFullyCached(*PieceReader::Source::from(node));
    }
    // Finds the row of a keep by its id, "keep-" followed by the node's id, among the transfers
    // the mirror returns for a limit of 100.
    std::optional<TransferRecord> row(const LocalNode& node) const {
        for (const TransferRecord& r : model->mirror()->transfers(false, 100)) {
            if (r.id == "keep-" + node.id) return r;
        }
        return std::nullopt;
    }
    bool toasted(const std::string& text) const {
        return std::find(toasts.begin(), toasts.end(), text) != toasts.end();
    }

    std::shared_ptr<Engine> engine;
    LocalNode folder;
    // In upload order: 0 is a.txt, 1 is b.bin, 2 is c.bin. The tests pick files by these
    // positions.
    std::vector<LocalNode> kept;
};

TEST_F(KeptFiles, KeepingAFolderFillsEveryFileWithTransferRows) {
    streaming->keepOnMac(folder, true);
    ASSERT_TRUE(waitFor([&] { return toasted("3 files are kept on this computer."); }));
    // Only the folder is pinned; the files inside are filled because of it and get no pins of
    // their own.
    EXPECT_EQ(model->mirror()->pinnedIds(), std::vector<std::string>{folder.id});
    for (const LocalNode& file : kept) {
        SCOPED_TRACE(file.name);
        EXPECT_TRUE(cached(file));
        std::optional<TransferRecord> r = row(file);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, TransferRecord::Kind::download);
        EXPECT_EQ(r->state, TransferRecord::State::done);
        EXPECT_EQ(r->name, file.name);
        EXPECT_EQ(r->total, file.size);
        EXPECT_EQ(r->done, file.size);
        EXPECT_EQ(r->nodeId, std::optional<std::string>(file.id));
        EXPECT_LE(r->createdAt, r->updatedAt);
    }

    // A single file is announced by name, also when it is cached already.
    toasts.clear();
    streaming->keepOnMac(kept[0], true);
    ASSERT_TRUE(waitFor([&] { return toasted("\u201ca.txt\u201d is kept on this computer."); }));

    // Letting it go keeps its pieces until eviction.
    streaming->keepOnMac(kept[0], false);
    // Checked without waiting, so this toast has to be raised before keepOnMac returns.
    EXPECT_TRUE(toasted("\u201ca.txt\u201d can be cleared from this computer again."));
    EXPECT_EQ(model->mirror()->pinnedIds(), std::vector<std::string>{folder.id});
    EXPECT_TRUE(cached(kept[0]));
}

TEST_F(KeptFiles, RefillFetchesWhatWasRemovedSilently) {
    // The pin is set in the mirror directly, which leaves the fetching to refillKeptFiles and not
    // to keepOnMac.
    model->mirror()->setPinned(folder.id, true);
    // Called with false, clear drops pieces of pinned files too, as the next check confirms.
    StreamingModel::cache()->clear(false);
    ASSERT_FALSE(cached(kept[2]));
    toasts.clear();
    streaming->refillKeptFiles();
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(kept.begin(), kept.end(), [&](const LocalNode& f) { return cached(f); });
    }));
    // An absent toast can't be waited for, so a late one gets 100 ms to show up.
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(toasts.empty());

    // A deleted kept item is passed over.
    engine->trash(folder.id);
    StreamingModel::cache()->clear(false);
    streaming->refillKeptFiles();
    settle(std::chrono::milliseconds(300));
    // The file went to the trash with its folder, so its pieces must still be missing after the
    // wait.
    EXPECT_FALSE(cached(kept[0]));
}

TEST_F(KeptFiles, AFetchThatFailsSaysSo) {
    hctest::ScriptedFault fault;
    // The pattern covers both content paths, and 50 refusals leave room for repeated requests to
    // fail as well.
    fault.path = "/v1/content/[^/]+|/storage/objects/.*";
    fault.method = "GET";
    fault.status = 403;
    fault.times = 50;
    hctest::app::control().script(fault);
    streaming->keepOnMac(kept[2], true);
    // Only the start of the toast is compared, since a reason follows the colon.
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(toasts.begin(), toasts.end(), [](const std::string& t) {
            return t.rfind("Couldn't keep everything on this computer: ", 0) == 0;
        });
    }));
    hctest::app::control().clearFaults();
    EXPECT_FALSE(cached(kept[2]));
}

TEST_F(KeptFiles, CacheLimitIsClamped) {
    // 0.4 is raised to the floor of 1 GB, 25 becomes 25 × 1000000000 bytes, and 1e300 is far
    // beyond what int64_t can hold, so it ends at the largest value.
    struct Case {
        double gigabytes;
        int64_t limit;
    } cases[] = {
        {0.4, 1000000000},
        {25, 25000000000},
        {1e300, std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gigabytes);
        streaming->setStreamingCacheLimit(c.gigabytes);
        // The setting keeps the number as given, for example 0.4; only the cache's own limit is
        // clamped.
        EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, c.gigabytes);
        EXPECT_EQ(StreamingModel::cache()->limitBytes(), c.limit);
    }
}

TEST_F(KeptFiles, ClearingKeepsThePiecesOfKeptFiles) {
    model->mirror()->setPinned(kept[0].id, true);
    auto reader = PieceReader::create(StreamingModel::cache(), [e = engine] { return e; });
    // All three files are cached but just the first is pinned, so clearing has something to keep
    // and something to drop.
    for (const LocalNode& file : kept) reader->prefetchAll(*PieceReader::Source::from(file));
    const int64_t before = StreamingModel::cache()->totalBytes();
    // Empty until the callback runs, which tells "not finished yet" apart from "freed 0 bytes".
    std::optional<int64_t> freed;
    streaming->clearStreamingCache([&](int64_t bytes) { freed = bytes; });
    ASSERT_TRUE(waitFor([&] { return freed.has_value(); }));
    EXPECT_TRUE(cached(kept[0]));
    EXPECT_FALSE(cached(kept[1]));
    EXPECT_FALSE(cached(kept[2]));
    EXPECT_GT(*freed, 0);
    EXPECT_EQ(*freed, before - StreamingModel::cache()->totalBytes());
}

TEST_F(KeptFiles, ShareLinksOfSingleItems) {
    bool copied = false;
    streaming->copyShareLink(kept[0], [&] { copied = true; });
    ASSERT_TRUE(waitFor([&] { return copied; }));
    EXPECT_TRUE(toasted("Link copied. Anyone with it can download \u201ca.txt\u201d."));
    std::optional<DriveShareLink> link = model->mirror()->shareForNode(kept[0].id);
    ASSERT_TRUE(link);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link->link);

    // Turning it off: a refusal keeps the link, and says so; then it goes.
    struct Step {
        std::optional<int> refusal;
        std::string toast;
        bool stays;
    } steps[] = {
        {403, "Couldn't turn off the link: ", true},
        {std::nullopt, "Link turned off.", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.toast);
        if (s.refusal) {
            hctest::ScriptedFault fault;
            fault.path = "/v1/shares/.*";
            fault.method = "DELETE";
            fault.status = s.refusal;
            fault.times = 10;
            hctest::app::control().script(fault);
        }
        toasts.clear();
        bool done = false;
        streaming->turnOffShareLink(kept[0], [&] { done = true; });
        // The callback is expected after a refusal too, so it marks the end of the attempt and not
        // its success.
        ASSERT_TRUE(waitFor([&] { return done; }));
        hctest::app::control().clearFaults();
        ASSERT_EQ(toasts.size(), 1u);
        // rfind with position 0 matches at the start only, which makes this a prefix check.
        EXPECT_EQ(toasts[0].rfind(s.toast, 0), 0u) << toasts[0];
        EXPECT_EQ(model->mirror()->shareForNode(kept[0].id).has_value(), s.stays);
    }
    // Nothing to turn off: nothing happens.
    toasts.clear();
    streaming->turnOffShareLink(kept[1]);
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(toasts.empty());
}

}  // namespace
}  // namespace streamingtest
