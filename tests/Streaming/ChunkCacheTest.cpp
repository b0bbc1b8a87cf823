// The piece cache over a real folder: names on disk, storing and reading
// pieces, the index kept by a second instance and by a rescan, and eviction.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ForwardingFileSystem.h"
#include "Platform/FaultyFileSystem.h"
#include "Streaming/ChunkCache.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

namespace fs = std::filesystem;
using hc::Bytes;
using hc::ChunkCache;
using Key = ChunkCache::Key;

Bytes filled(std::size_t size, uint8_t value) {
    return Bytes(size, value);
}

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<double> seconds = std::make_shared<double>(1'000'000);
    ChunkCache::Now now() const {
        return [s = seconds] { return *s; };
    }
    void advance(double by) const { *seconds += by; }
};

double mtimeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::vector<std::string> hiddenFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
    }
    return names;
}

TEST(ChunkCacheNames, SafeIdsKeepAllowedIdsAndNeverShareAFolder) {
    struct Case {
        std::string id;
        std::string safe;
    };
    const Case cases[] = {
        {"x", "x"},
        {"Ab-9_z", "Ab-9_z"},
        {"a/b c", "a_b_c-0af99a60"},
        {"", "_-e3b0c442"},
        {"a:b", "a_b-6783a31e"},
        {"a;b", "a_b-5719af18"},
        // A letter with a combining mark is one character.
        {"e\xCC\x81x", "_x-39f31f5c"},
        // So is a family emoji joined by zero-width joiners.
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "_-cc3baf32"},
        {"a\xF0\x9F\x99\x82"
         "b",
         "a_b-ff39f0ec"},
    };
    TempDir dir;
    auto cache = ChunkCache::create(dir.path(), 1 << 30);
    for (const Case& c : cases) {
        SCOPED_TRACE("id '" + c.id + "'");
        EXPECT_EQ(ChunkCache::safe(c.id), c.safe);
        const std::string prefix = c.safe.substr(0, 2);
        EXPECT_EQ(cache->url(Key{c.id, 7}), dir.path() / prefix / c.safe / "7");
    }
}

TEST(ChunkCacheNames, IdsThatDifferOnlyInReplacedCharactersKeepTheirOwnPieces) {
    TempDir dir;
    auto cache = ChunkCache::create(dir.path(), 1 << 30);
    cache->put(Key{"a:b", 0}, filled(40, 1));
    cache->put(Key{"a;b", 0}, filled(40, 2));
    EXPECT_EQ(cache->get(Key{"a:b", 0}), filled(40, 1));
    EXPECT_EQ(cache->get(Key{"a;b", 0}), filled(40, 2));
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_EQ(cache->bytes({"a:b"}), 40);
}

TEST(ChunkCacheStore, PutStoresThePieceWholeUnderItsNumber) {
    TempDir dir;
    auto cache = ChunkCache::create(dir.path(), 1 << 30);
    const Key key{"content", 3};
    const Bytes piece = filled(1048592, 7);
    const mode_t oldMask = umask(022);  // the usual one, which leaves new files readable to all
    cache->put(key, piece);
    umask(oldMask);

    const fs::path folder = dir.path() / "co" / "content";
    EXPECT_EQ(readFile(folder / "3").size(), piece.size());
    EXPECT_TRUE(hiddenFiles(folder).empty());
    EXPECT_EQ(cache->totalBytes(), 1048592);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path() / "co").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same piece again replaces it without counting it twice.
    cache->put(key, piece);
    EXPECT_EQ(cache->totalBytes(), 1048592);
    EXPECT_EQ(cache->get(key), piece);
}

TEST(ChunkCacheStore, AFileGoneBehindTheCacheLeavesTheIndexOnTheNextGet) {
    TempDir dir;
    auto cache = ChunkCache::create(dir.path(), 1 << 30);
    cache->put(Key{"gone", 0}, filled(100, 1));
    cache->put(Key{"gone", 1}, filled(50, 2));
    fs::remove(cache->url(Key{"gone", 0}));
    EXPECT_TRUE(cache->contains(Key{"gone", 0}));  // still indexed until read
    EXPECT_EQ(cache->get(Key{"gone", 0}), std::nullopt);
    EXPECT_EQ(cache->totalBytes(), 50);
    EXPECT_FALSE(cache->contains(Key{"gone", 0}));
}

TEST(ChunkCacheStore, PiecesOfAnotherInstanceAreFoundAndIndexedWithoutEviction) {
    TempDir dir;
    auto mine = ChunkCache::create(dir.path(), 10);
    auto other = ChunkCache::create(dir.path(), 1 << 30);
    other->put(Key{"shared", 0}, filled(64, 9));

    EXPECT_TRUE(mine->contains(Key{"shared", 0}));
    EXPECT_EQ(mine->totalBytes(), 0);
    EXPECT_EQ(mine->get(Key{"shared", 0}), filled(64, 9));
    EXPECT_EQ(mine->totalBytes(), 64);
    // Over its limit now, yet a get queues no pass.
    mine->waitForEviction();
    EXPECT_TRUE(fs::exists(mine->url(Key{"shared", 0})));
    EXPECT_EQ(mine->count(), 1u);
}

TEST(ChunkCacheStore, AHitMovesTheFileTimeAtMostEveryFiveMinutes) {
    TempDir dir;
    ManualClock clock;
    auto cache = ChunkCache::create(dir.path(), 1 << 30, clock.now());
    const Key key{"touch", 0};
    cache->put(key, filled(10, 1));
    const fs::path file = cache->url(key);
    const double written = mtimeOf(file);

    struct Step {
        double advance;
        bool moves;
    };
    const Step steps[] = {{100, false}, {199, false}, {2, true}, {299, false}, {2, true}};
    for (const Step& step : steps) {
        clock.advance(step.advance);
        SCOPED_TRACE("at +" + std::to_string(*clock.seconds - 1'000'000));
        const double before = mtimeOf(file);
        ASSERT_TRUE(cache->get(key));
        if (step.moves) {
            EXPECT_DOUBLE_EQ(mtimeOf(file), *clock.seconds);
        } else {
            EXPECT_EQ(mtimeOf(file), before);
        }
    }
    EXPECT_NE(mtimeOf(file), written);
}

TEST(ChunkCacheScan, RescanIndexesOnlyPiecesWhereTheCacheWouldPutThem) {
    TempDir dir;
    auto put = [&](const fs::path& relative, std::size_t size) {
        fs::create_directories((dir.path() / relative).parent_path());
        writeFile(dir.path() / relative, std::string(size, 'x'));
    };
    put("ab/abc/0", 10);
    put("ab/abc/1", 20);
    put("ab/abc/.1.77.ABCDEF01", 30);  // a write in progress
    put("ab/abc/notes", 40);
    put("ab/abc/01", 50);                    // not how a number is written
    put("ab/abc/+2", 50);                    // nor this
    put("ab/abc/-3", 50);                    // a piece number is never negative
    put("ab/abc/99999999999999999999", 50);  // out of range
    put("zz/abc/4", 50);                     // the wrong first-level folder for "abc"
    put("ab/abc/deep/5", 50);                // too deep
    put("ab/6", 50);                         // too shallow
    put("7", 50);
    put(".hidden/.hidden/8", 50);
    fs::create_directories(dir.path() / "ab/abc/9");  // a folder named like a piece
    fs::create_symlink(dir.path() / "ab/abc/0", dir.path() / "ab/abc/10");

    auto cache = ChunkCache::create(dir.path(), 1 << 30);
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_EQ(cache->totalBytes(), 30);
    EXPECT_EQ(cache->bytes({"abc"}), 30);
    EXPECT_EQ(cache->get(Key{"abc", 1}), Bytes(20, 'x'));
}

TEST(ChunkCacheScan, ACacheBuiltAgainOverTheFolderSeesTheSamePieces) {
    TempDir dir;
    ManualClock clock;
    {
        auto cache = ChunkCache::create(dir.path(), 1 << 30, clock.now());
        cache->put(Key{"first", 0}, filled(300, 1));
        cache->put(Key{"first", 12}, filled(200, 2));
        cache->put(Key{"a/b c", 1}, filled(100, 3));
    }
    auto again = ChunkCache::create(dir.path(), 1 << 30);
    EXPECT_EQ(again->count(), 3u);
    EXPECT_EQ(again->totalBytes(), 600);
    EXPECT_EQ(again->bytes({"first"}), 500);
    EXPECT_EQ(again->get(Key{"first", 12}), filled(200, 2));
    EXPECT_EQ(again->get(Key{"a/b c", 1}), filled(100, 3));
}

// Pieces of 100 bytes, put one second apart in the order given (oldest first).
struct EvictionCase {
    std::string name;
    std::vector<Key> pieces;
    std::set<std::string> pinned;
    int64_t limit;
    std::vector<Key> evicted;
};

std::vector<Key> run(const std::string& id, int64_t from, int64_t to) {
    std::vector<Key> keys;
    for (int64_t i = from; i <= to; ++i) keys.push_back(Key{id, i});
    return keys;
}
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ChunkCacheEviction, BringsUnpinnedPiecesToNinetyPercentOldestFirst) {
    const EvictionCase cases[] = {
        {"within the limit", run("a", 0, 9), {}, 1000, {}},
        {"over by two pieces frees three", run("a", 0, 11), {}, 1000, run("a", 0, 2)},
        {"reading order decides, not the id",
         run("b", 0, 3) + run("a", 0, 7),
         {},
         1000,
         run("b", 0, 2)},
        {"pinned pieces count for nothing", run("p", 0, 4) + run("a", 0, 6), {"p"}, 1000, {}},
        {"pinned pieces are spared even when oldest",
         run("p", 0, 2) + run("a", 0, 10),
         {"p"},
         1000,
         run("a", 0, 1)},
        {"a limit of zero is one byte", run("p", 0, 1) + run("a", 0, 2), {"p"}, 0, run("a", 0, 2)},
    };
    for (const EvictionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ManualClock clock;
        auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40, clock.now());
        cache->setPinnedContentIds([pinned = c.pinned] { return pinned; });
        for (const Key& key : c.pieces) {
            clock.advance(1);
            cache->put(key, filled(100, 1));
        }
        cache->setLimitBytes(c.limit);
        cache->waitForEviction();

        int64_t left = 0;
        for (const Key& key : c.pieces) {
            const bool evicted =
                std::find(c.evicted.begin(), c.evicted.end(), key) != c.evicted.end();
            SCOPED_TRACE(key.contentId + "/" + std::to_string(key.index));
            EXPECT_EQ(fs::exists(cache->url(key)), !evicted);
            EXPECT_EQ(cache->contains(key), !evicted);
            if (!evicted) left += 100;
        }
        EXPECT_EQ(cache->totalBytes(), left);
        EXPECT_EQ(cache->limitBytes(), std::max<int64_t>(c.limit, 1));
        // Content folders emptied by the pass are gone.
        for (const Key& key : c.evicted) {
            const bool keeps = std::any_of(c.pieces.begin(), c.pieces.end(), [&](const Key& k) {
                return k.contentId == key.contentId &&
                       std::find(c.evicted.begin(), c.evicted.end(), k) == c.evicted.end();
            });
            EXPECT_EQ(fs::exists(cache->url(key).parent_path()), keeps);
        }
    }
}

TEST(ChunkCacheEviction, APieceThatCannotBeDeletedStillLeavesTheIndex) {
    TempDir dir;
    ManualClock clock;
    hc::FaultyFileSystem files;
    auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40, clock.now(), files);
    for (int64_t i = 0; i < 4; ++i) {
        clock.advance(1);
        cache->put(Key{"stuck", i}, filled(100, 1));
    }
    const fs::path oldest = cache->url(Key{"stuck", 0});
    files.inject(hc::FileFault(hc::FileOp::remove, EIO, "stuck/0", 0, -1));

    cache->setLimitBytes(300);  // frees 400 - 270 = 130: the two oldest
    cache->waitForEviction();
    EXPECT_GE(files.faultsHit(), 1);
    EXPECT_FALSE(cache->contains(Key{"stuck", 1}));
    EXPECT_EQ(cache->totalBytes(), 200);
    EXPECT_EQ(cache->count(), 2u);
    EXPECT_TRUE(fs::exists(oldest));
}

TEST(ChunkCacheStore, AFailedPutLeavesTheIndexTheOldPieceAndNoTemporaryFile) {
    struct Case {
        std::string name;
        hc::FileFault fault;
    };
    const Case cases[] = {
        {"the disk fills up mid-write",
         hc::FileFault(hc::FileOp::write, ENOSPC, "/.0.", 0, 1, true)},
        {"the write fails", hc::FileFault(hc::FileOp::write, EIO, "/.0.")},
        {"the close reports the failure", hc::FileFault(hc::FileOp::close, EIO, "/.0.")},
        {"the rename fails", hc::FileFault(hc::FileOp::rename, EIO, "/.0.")},
        {"the temporary file can't be made", hc::FileFault(hc::FileOp::open, EACCES, "/.0.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        hc::FaultyFileSystem files;
        auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40, {}, files);
        const Key key{"failing", 0};
        cache->put(key, filled(300, 1));
        files.inject(c.fault);
        cache->put(key, filled(500, 2));
        EXPECT_EQ(files.faultsHit(), 1);
        EXPECT_EQ(cache->totalBytes(), 300);
        EXPECT_EQ(cache->get(key), filled(300, 1));
        EXPECT_TRUE(hiddenFiles(cache->url(key).parent_path()).empty());
    }
}

TEST(ChunkCacheEviction, ClearRemovesIndexedPiecesAndTheFoldersLeftEmpty) {
    struct Case {
        bool keepPinned;
        int64_t released;
        bool pinnedStays;
    };
    for (const Case c : {Case{true, 300, true}, Case{false, 500, false}}) {
        SCOPED_TRACE(c.keepPinned ? "keeping pinned" : "everything");
        TempDir dir;
        auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40);
        cache->setPinnedContentIds([] { return std::set<std::string>{"kept"}; });
        cache->put(Key{"kept", 0}, filled(200, 1));
        cache->put(Key{"loose", 0}, filled(100, 1));
        cache->put(Key{"loose", 1}, filled(100, 1));
        cache->put(Key{"other", 0}, filled(100, 1));
        EXPECT_EQ(cache->clear(c.keepPinned), c.released);
        EXPECT_EQ(cache->totalBytes(), 500 - c.released);
        EXPECT_FALSE(fs::exists(dir.path() / "lo"));
        EXPECT_FALSE(fs::exists(dir.path() / "ot"));
        EXPECT_EQ(fs::exists(cache->url(Key{"kept", 0})), c.pinnedStays);
        EXPECT_EQ(fs::exists(dir.path() / "ke"), c.pinnedStays);
    }
}

TEST(ChunkCacheEviction, EveryPutOverTheLimitIsBroughtBackBelowIt) {
    TempDir dir;
    auto cache = ChunkCache::create(dir.path(), 1000);
    for (int64_t i = 0; i < 40; ++i) {
        cache->put(Key{"many", i}, filled(100, 1));
        cache->waitForEviction();
        ASSERT_LE(cache->totalBytes(), 1000) << "after piece " << i;
    }
    // The newest pieces are the ones left.
    EXPECT_TRUE(cache->contains(Key{"many", 39}));
    EXPECT_FALSE(cache->contains(Key{"many", 0}));
}

// A file system of `capacity` bytes that holds only the files under `root`:
// its free space is what they leave.
class SmallDisk : public stagingtest::ForwardingFileSystem {
  public:
    SmallDisk(fs::path root, int64_t capacity) : root_(std::move(root)), capacity_(capacity) {}
    hc::SpaceInfo space(const fs::path&) override {
        int64_t used = 0;
        for (const auto& e : fs::recursive_directory_iterator(root_))
            if (e.is_regular_file()) used += static_cast<int64_t>(e.file_size());
        return {capacity_ - used, capacity_};
    }

  private:
    fs::path root_;
    int64_t capacity_;
};

// The cache leaves the free space it is told to keep: a piece that would
// take it replaces the oldest pieces, and one that fits only in it is not
// stored. Asked for room, it gives up pieces oldest first, pinned ones
// last, down to nothing.
TEST(ChunkCacheRoom, KeepsTheFreeSpaceItIsToldAndGivesUpRoomDownToNothing) {
    TempDir dir;
    ManualClock clock;
    SmallDisk disk(dir.path(), 1000);
    auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40, clock.now(), disk);
    cache->setPinnedContentIds([] { return std::set<std::string>{"kept"}; });
    cache->setKeepFree(300);
    for (int64_t i = 0; i < 10; ++i) {
        clock.advance(1);
        cache->put(Key{i < 2 ? "kept" : "read", i}, filled(100, 1));
        ASSERT_GE(disk.space(dir.path()).available, 300) << "after piece " << i;
    }
    // Seven pieces fit beside the 300 bytes: the oldest unpinned went first.
    EXPECT_EQ(cache->totalBytes(), 700);
    EXPECT_TRUE(cache->contains(Key{"kept", 0}));
    EXPECT_TRUE(cache->contains(Key{"kept", 1}));
    EXPECT_FALSE(cache->contains(Key{"read", 2}));
    EXPECT_TRUE(cache->contains(Key{"read", 9}));
    // Larger than the disk leaves beside the kept room: not stored, and
    // nothing given up for it.
    cache->put(Key{"big", 0}, filled(800, 2));
    EXPECT_FALSE(cache->contains(Key{"big", 0}));
    EXPECT_EQ(cache->totalBytes(), 700);

    // 450 bytes asked: the five unpinned pieces go, oldest first, and only they.
    EXPECT_TRUE(cache->makeRoom(750));
    EXPECT_EQ(cache->totalBytes(), 200);
    EXPECT_TRUE(cache->contains(Key{"kept", 0}));
    EXPECT_TRUE(cache->contains(Key{"kept", 1}));
    // The whole disk: the pinned pieces go too. More than it: nothing is
    // left to give up, and the answer is no.
    EXPECT_TRUE(cache->makeRoom(1000));
    EXPECT_EQ(cache->totalBytes(), 0);
    EXPECT_EQ(cache->count(), 0u);
    EXPECT_FALSE(cache->makeRoom(1001));
    EXPECT_EQ(cache->giveUp(100), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The threads of this process with the given name.
int threadsNamed(std::string_view name) {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = readFile(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    return count;
}

// The eviction thread starts with the first pass; a cache that goes while a
// pass runs waits for it: the pass ends its work and no thread of the cache
// is left once it is gone.
TEST(ChunkCacheEviction, ACacheGoneDuringAPassEndsThePassAndItsThreadFirst) {
    TempDir dir;
    // Caches of other tests that still live keep theirs.
    const int before = threadsNamed(ChunkCache::evictionThreadName);
    auto cache = ChunkCache::create(dir.path(), 1000);
    for (int64_t i = 0; i < 10; ++i) cache->put(Key{"gone", i}, filled(100, 1));
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The pass asks for the pinned ids first; it waits there until released.
    cache->setPinnedContentIds([&entered, released] {
        entered.set_value();
        released.wait();
        return std::set<std::string>{};
    });
    // None until there is something to evict.
    EXPECT_EQ(threadsNamed(ChunkCache::evictionThreadName), before);
    cache->put(Key{"gone", 10}, filled(100, 1));
    entered.get_future().wait();
    EXPECT_EQ(threadsNamed(ChunkCache::evictionThreadName), before + 1);

    std::thread owner([&cache] { cache.reset(); });
    release.set_value();
    owner.join();
    EXPECT_EQ(threadsNamed(ChunkCache::evictionThreadName), before);
    // The pass brought the pieces to 90 % of the limit before the cache went.
    int pieces = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) ++pieces;
    EXPECT_EQ(pieces, 9);
}

}  // namespace
}  // namespace hctest
