// The piece reader against the development service on loopback, with a real
// cache folder: byte ranges, shared fetches, read-ahead, healing of damaged
// pieces and forgetting keys.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "API/APIError.h"
#include "Crypto/HCCrypto.h"
#include "Engine/ContentService.h"
#include "Engine/Engine.h"
#include "Engine/SealedFiles.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/PieceReader.h"
#include "common/DevServerControl.h"
#include "common/ServiceDatabase.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

namespace fs = std::filesystem;
using hc::Bytes;
using hc::ChunkCache;
using hc::Engine;
using hc::EngineError;
using hc::LocalNode;
using hc::PieceReader;
using Source = PieceReader::Source;

constexpr int64_t MiB = 1048576;
constexpr int64_t sealedPiece = MiB + 16;

// The engine reads its settings from the data folder: give the whole program
// one of its own before any thread starts.
struct DataFolder {
    TempDir dir;
    DataFolder() { ::setenv("HC_HOME", dir.path().c_str(), 1); }
};
DataFolder dataFolder;

// One development service in test mode, one account, one engine, and the
// files every test reads.
struct Service : ContentService {
    struct File {
        LocalNode node;
        Bytes plaintext;
        Source source() const { return *Source::from(node); }
    };
    File put(const std::string& name, int64_t size) {
        File file;
        file.plaintext = patternFile(++seed, size);
        file.node = putSealedFile(*engine, name, file.plaintext);
        return file;
    }

    // Ranged reads of stored content, through the server or straight from storage.
    int64_t contentReads() const { return serverReads() + storageReads(); }

    // Sealed piece `index` as the service stores it.
    Bytes storedPiece(const LocalNode& node, int64_t index) const {
        const std::string object = readFile(objectFile(node));
        const auto from = static_cast<std::size_t>(index * sealedPiece);
        const auto length = static_cast<std::size_t>(hc::HCCrypto::pieceLength(index, node.size) +
                                                     hc::HCCrypto::tagSize);
        return Bytes(object.begin() + from, object.begin() + from + length);
    }

    unsigned seed = 0;
};

Bytes slice(const Bytes& bytes, int64_t offset, int64_t length) {
    const int64_t from = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(bytes.size()));
    const int64_t to =
        std::clamp<int64_t>(offset + length, from, static_cast<int64_t>(bytes.size()));
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// A fault for the next ranged read of content, by either road.
ScriptedFault contentReadFault() {
    ScriptedFault fault;
    fault.path = "/v1/content/[^/]+|/storage/objects/.*";
    fault.method = "GET";
    return fault;
}

// Flips one byte of a file in place.
void flipByte(const fs::path& path, int64_t at) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file) << path;
    file.seekg(at);
    char c = 0;
    file.get(c);
    file.seekp(at);
    file.put(static_cast<char>(c ^ 0x5A));
}

// Waits (a few seconds at most) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class PieceReaderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new Service();
        small_ = new Service::File(service_->put("three-and-a-bit", 3 * MiB + 12345));
        exact_ = new Service::File(service_->put("one-mebibyte", MiB));
        empty_ = new Service::File(service_->put("empty", 0));
        long_ = new Service::File(service_->put("twelve", 12 * MiB));
    }
    static void TearDownTestSuite() {
        delete small_;
        delete exact_;
        delete empty_;
        delete long_;
        delete service_;
    }

    void SetUp() override {
        service().control.clearFaults();
        service().control.clearRequests();
        cache = ChunkCache::create(cacheDir.path(), int64_t{1} << 40);
        reader = PieceReader::create(cache, [this] {
            if (signedOut) throw EngineError::signedOut();
            return service().engine;
        });
    }
    void TearDown() override { service().control.clearFaults(); }

    static Service& service() { return *service_; }
    static const Service::File& small() { return *small_; }
    static const Service::File& exact() { return *exact_; }
    static const Service::File& empty() { return *empty_; }
    static const Service::File& twelve() { return *long_; }

    bool cached(const Service::File& file, int64_t index) const {
        return fs::exists(cache->url(ChunkCache::Key{*file.node.contentId, index}));
    }

    TempDir cacheDir;
    std::shared_ptr<ChunkCache> cache;
    std::shared_ptr<PieceReader> reader;
    std::atomic<bool> signedOut{false};

  private:
    static inline Service* service_ = nullptr;
    static inline Service::File* small_ = nullptr;
    static inline Service::File* exact_ = nullptr;
    static inline Service::File* empty_ = nullptr;
    static inline Service::File* long_ = nullptr;
};

TEST_F(PieceReaderTest, RangesEqualTheSource) {
    struct Case {
        std::string name;
        const Service::File& file;
        int64_t offset;
        int64_t length;
        int64_t expected;  // bytes answered
    };
    const int64_t size = small().node.size;
    const Case cases[] = {
        {"first byte", small(), 0, 1, 1},
        {"last byte", small(), size - 1, 1, 1},
        {"over three pieces", small(), MiB - 10, MiB + 20, MiB + 20},
        {"across one boundary", small(), 1048570, 10, 10},
        {"past the end", small(), size - 10, 100, 10},
        {"the whole file and more", small(), 0, size + MiB, size},
        {"at the end", small(), size, 10, 0},
        {"beyond the end", small(), size + 5, 10, 0},
        {"negative offset", small(), -1, 10, 0},
        {"no length", small(), 5, 0, 0},
        {"negative length", small(), 5, -3, 0},
        {"empty file", empty(), 0, 10, 0},
        {"exactly one piece, whole", exact(), 0, MiB, MiB},
        {"exactly one piece, its last byte", exact(), MiB - 1, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PieceReader::Stats before = reader->stats();
        const Bytes got = reader->read(c.file.source(), c.offset, c.length);
        ASSERT_EQ(static_cast<int64_t>(got.size()), c.expected);
        if (c.expected > 0) {
            EXPECT_TRUE(got == slice(c.file.plaintext, c.offset, c.length)) << "content differs";
        } else {
            EXPECT_EQ(reader->stats(), before) << "an empty read fetched";
        }
    }
}

TEST_F(PieceReaderTest, CachedPiecesAreWhatTheServiceStores) {
    reader->setReadAheadPieces(0);
    ASSERT_EQ(reader->read(small().source(), MiB - 1, 2).size(), 2u);
    for (int64_t i : {0, 1}) {
        SCOPED_TRACE("piece " + std::to_string(i));
        EXPECT_EQ(cache->get(ChunkCache::Key{*small().node.contentId, i}),
                  service().storedPiece(small().node, i));
    }
    // Both came in one ranged request.
    EXPECT_EQ(reader->stats().requests, 1);
    EXPECT_EQ(reader->stats().bytesFetched, 2 * sealedPiece);
    EXPECT_EQ(service().contentReads(), 1);

    // A second reader over the same folder reads them without the network.
    auto second = PieceReader::create(cache, [] { return service().engine; });
    second->setReadAheadPieces(0);
    EXPECT_TRUE(second->read(small().source(), 0, 2 * MiB) == slice(small().plaintext, 0, 2 * MiB));
    EXPECT_EQ(second->stats().requests, 0);
    EXPECT_EQ(second->stats().cacheHits, 2);
    EXPECT_EQ(service().contentReads(), 1);
}

TEST_F(PieceReaderTest, ConcurrentReadersOfAColdPieceShareOneRequest) {
    reader->setReadAheadPieces(0);
    // The fetch is held long enough for every reader to arrive while it runs.
    ScriptedFault slow = contentReadFault();
    slow.delayMs = 400;
    service().control.script(slow);

    constexpr int readers = 8;
    std::vector<Bytes> got(readers);
    std::vector<std::thread> threads;
    for (int n = 0; n < readers; ++n) {
        threads.emplace_back(
            [&, n] { got[n] = reader->read(small().source(), MiB + n * 1000, 500); });
    }
    for (auto& t : threads) t.join();
    for (int n = 0; n < readers; ++n) {
        SCOPED_TRACE("reader " + std::to_string(n));
        EXPECT_TRUE(got[n] == slice(small().plaintext, MiB + n * 1000, 500));
    }
    EXPECT_EQ(service().contentReads(), 1);
    EXPECT_EQ(reader->stats().requests, 1);
    // And one of them decrypted it for all.
    EXPECT_EQ(reader->stats().piecesOpened, 1);
}

// Readers that share the opening of a piece that fails authentication all
// fail, and the piece stays out of the cache and the window.
TEST_F(PieceReaderTest, ConcurrentReadersOfADamagedPieceAllFail) {
    const Service::File file = service().put("damaged-shared", 2 * MiB + 7);
    flipByte(service().objectFile(file.node), sealedPiece + 100);
    reader->setReadAheadPieces(0);
    ScriptedFault slow = contentReadFault();
    slow.delayMs = 400;
    service().control.script(slow);

    constexpr int readers = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < readers; ++n) {
        threads.emplace_back([&, n] {
            try {
                reader->read(file.source(), MiB + n * 1000, 500);
            } catch (const hc::HCCrypto::CryptoError&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), readers);
    const ChunkCache::Key key{*file.node.contentId, 1};
    EXPECT_FALSE(cache->contains(key));
    EXPECT_FALSE(reader->windowHolds(file.source(), 1));
    // A later read fails as well: nothing of the failure was kept.
    EXPECT_THROW(reader->read(file.source(), MiB, 10), hc::HCCrypto::CryptoError);
}

TEST_F(PieceReaderTest, APieceThatDoesNotOpenCostsOneRefetchAndNeverStaysCached) {
    struct Case {
        std::string name;
        bool cacheDamaged;    // the cached copy is flipped (or cut) before the read
        bool truncate;        // cut to nothing instead of flipped
        bool serviceDamaged;  // the service's object is flipped too
        bool cachedBefore;    // the piece was read into the cache first
        int64_t requests;     // content reads of the read under test
        bool succeeds;
        std::string logged;  // how the one log line ends
    };
    const Case cases[] = {
        {"flipped in the cache", true, false, false, true, 1, true,
         "failed authentication in the cache; fetched again"},
        {"cut to nothing in the cache", true, true, false, true, 1, true,
         "failed authentication in the cache; fetched again"},
        {"flipped at the service, cold", false, false, true, false, 1, false,
         "failed authentication as fetched; dropped from the cache"},
        {"flipped in the cache and at the service", true, false, true, true, 1, false,
         "failed authentication in the cache and as fetched again; dropped from the cache"},
    };
    // Each case damages a file of its own.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Service::File file = service().put("damaged-" + std::to_string(++n), 2 * MiB + 7);
        TempDir dir;
        auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40);
        const ChunkCache::Key key{*file.node.contentId, 1};
        if (c.cachedBefore) {
            auto first = PieceReader::create(cache, [] { return service().engine; });
            first->setReadAheadPieces(0);
            ASSERT_EQ(first->read(file.source(), MiB, 10).size(), 10u);
        }
        if (c.cacheDamaged) {
            if (c.truncate) {
                fs::resize_file(cache->url(key), 0);
            } else {
                flipByte(cache->url(key), 100);
            }
        }
        if (c.serviceDamaged) flipByte(service().objectFile(file.node), sealedPiece + 100);

        auto fresh = PieceReader::create(cache, [] { return service().engine; });
        fresh->setReadAheadPieces(0);
        std::vector<std::string> lines;
        fresh->setLog([&](const std::string& line) { lines.push_back(line); });
        service().control.clearRequests();
        if (c.succeeds) {
            EXPECT_TRUE(fresh->read(file.source(), MiB, 4000) == slice(file.plaintext, MiB, 4000));
            EXPECT_EQ(cache->get(key), service().storedPiece(file.node, 1)) << "not healed";
        } else {
            EXPECT_THROW(fresh->read(file.source(), MiB, 4000), hc::HCCrypto::CryptoError);
            EXPECT_FALSE(cache->contains(key)) << "a piece that doesn't open stayed cached";
        }
        EXPECT_EQ(service().contentReads(), c.requests);
        // One line names the piece and its content, and no key.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "piece 1 of content " + *file.node.contentId + " " + c.logged);
        if (c.succeeds) {
            // And it stays healed: the next read needs no network.
            auto later = PieceReader::create(cache, [] { return service().engine; });
            later->setReadAheadPieces(0);
            EXPECT_EQ(later->read(file.source(), MiB, 10).size(), 10u);
            EXPECT_EQ(service().contentReads(), c.requests);
        }
    }
}

TEST_F(PieceReaderTest, AFileHandedAnotherFilesContentFailsToOpenIt) {
    // The service hands file B the content id of file A, with B's own
    // wrapped key, after A was read: B's key does not open A's pieces,
    // whatever the reader still holds of A.
    struct Case {
        std::string name;
        bool sameReader;      // B is read by the reader that read A
        int64_t memoryLimit;  // of that reader; 0 keeps no plaintext
        bool sameCache;       // B is read over A's piece cache
    };
    const Case cases[] = {
        {"A's plaintext in the window and its key known", true, int64_t{1} << 30, true},
        {"A's key known, no plaintext kept", true, 0, true},
        {"A's pieces in the cache only", false, int64_t{1} << 30, true},
        {"nothing of A held", false, int64_t{1} << 30, false},
    };
    hctest::ServiceDatabase database(service().server.dataDir());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++n);
        const Service::File a = service().put("a-" + suffix, 2 * MiB + 7);
        const Service::File b = service().put("b-" + suffix, 2 * MiB + 7);
        TempDir dir;
        auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40);
        auto first = PieceReader::create(cache, [] { return service().engine; });
        first->setReadAheadPieces(0);
        first->setMemoryLimit(c.memoryLimit);
        ASSERT_TRUE(first->read(a.source(), 0, a.node.size) == a.plaintext);

        database.editNode(b.node.id, "content_id=?", {*a.node.contentId});
        service().engine->sync();
        const std::optional<LocalNode> swapped = service().engine->mirror()->node(b.node.id);
        ASSERT_TRUE(swapped);
        ASSERT_EQ(swapped->contentId, a.node.contentId);
        ASSERT_EQ(swapped->wrappedKey, b.node.wrappedKey);
        const Source source = *Source::from(*swapped);

        TempDir otherDir;
        std::shared_ptr<PieceReader> reader =
            c.sameReader
                ? first
                : PieceReader::create(
                      c.sameCache ? cache : ChunkCache::create(otherDir.path(), int64_t{1} << 40),
                      [] { return service().engine; });
        reader->setReadAheadPieces(0);
        for (int64_t offset : {int64_t{0}, MiB + 100}) {
            SCOPED_TRACE(offset);
            try {
                const Bytes got = reader->read(source, offset, 1000);
                ADD_FAILURE() << (got == slice(a.plaintext, offset, 1000) ? "A's bytes shown"
                                                                          : "bytes shown");
            } catch (const hc::HCCrypto::CryptoError&) {
                // The key does not open the content.
            }
        }
        // A itself still reads right through the same reader.
        EXPECT_TRUE(reader->read(a.source(), 0, a.node.size) == a.plaintext);
    }
}

TEST_F(PieceReaderTest, IdsThatOnceSharedAFolderReadTheirOwnBytes) {
    // Two files cached under ids that differ only in a replaced character:
    // each is read from its own pieces, without the network.
    const Service::File& one = small();
    const Service::File& two = twelve();
    const Source a{"pair:1", one.node.size, *one.node.wrappedKey};
    const Source b{"pair;1", two.node.size, *two.node.wrappedKey};
    for (int64_t i = 0; i < 2; ++i) {
        cache->put(ChunkCache::Key{a.contentId, i}, service().storedPiece(one.node, i));
        cache->put(ChunkCache::Key{b.contentId, i}, service().storedPiece(two.node, i));
    }
    reader->setReadAheadPieces(0);
    EXPECT_TRUE(reader->read(a, 100, MiB) == slice(one.plaintext, 100, MiB));
    EXPECT_TRUE(reader->read(b, 100, MiB) == slice(two.plaintext, 100, MiB));
    EXPECT_EQ(reader->stats().requests, 0);
    EXPECT_EQ(service().contentReads(), 0);
}

TEST_F(PieceReaderTest, ASequentialReadFillsTheCacheAhead) {
    const Service::File& file = twelve();
    reader->setReadAheadPieces(4);
    ASSERT_EQ(reader->read(file.source(), 0, 65536).size(), 65536u);
    EXPECT_TRUE(eventually(
        [&] { return cached(file, 1) && cached(file, 2) && cached(file, 3) && cached(file, 4); }));
    EXPECT_FALSE(cached(file, 5));
    // The pieces went to the cache, not into the window.
    EXPECT_FALSE(reader->windowHolds(file.source(), 1));

    // Reading on continues the read-ahead; what is held already is skipped.
    ASSERT_EQ(reader->read(file.source(), 65536, MiB).size(), static_cast<std::size_t>(MiB));
    EXPECT_TRUE(eventually([&] { return cached(file, 5); }));
    EXPECT_TRUE(reader->read(file.source(), 0, 5 * MiB) == slice(file.plaintext, 0, 5 * MiB));
    EXPECT_TRUE(eventually([&] { return cached(file, 8); }));
    EXPECT_FALSE(cached(file, 9));
    // Every piece was fetched once, however the runs fell.
    EXPECT_TRUE(eventually([&] { return reader->stats().bytesFetched == 9 * sealedPiece; }))
        << reader->stats().bytesFetched;
}

// Stopping the fetches cancels read-ahead that waits for a slow service and
// returns once it ended: it put nothing in the cache, and no task of it holds
// the reader any more.
TEST_F(PieceReaderTest, StopFetchesEndsReadAheadInFlight) {
    const Service::File& file = twelve();
    reader->setReadAheadPieces(0);
    ASSERT_EQ(reader->read(file.source(), 0, 65536).size(), 65536u);
    ScriptedFault slow = contentReadFault();
    slow.delayMs = 15000;
    slow.times = 4;
    service().control.script(slow);
    reader->setReadAheadPieces(4);
    // From the window; the read-ahead of pieces 1 to 4 waits at the service.
    ASSERT_EQ(reader->read(file.source(), 0, 65536).size(), 65536u);
    ASSERT_FALSE(cached(file, 1));

    reader->stopFetches();
    for (int64_t piece = 1; piece <= 4; ++piece) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        EXPECT_FALSE(cached(file, piece));
    }
    EXPECT_EQ(reader->stats().requests, 1);
    EXPECT_TRUE(eventually([&] { return reader.use_count() == 1; }))
        << "a task still holds the reader";
    // Later reads of what is not in the window fail at once.
    EXPECT_THROW(reader->read(file.source(), 5 * MiB, 10), std::exception);
}

TEST_F(PieceReaderTest, OnlyReadsThatContinueNearThePreviousEndReadAhead) {
    const Service::File& file = twelve();
    // The first read ends at 2 MiB + 1000 and considers no read-ahead (it
    // has no previous read and does not start at 0).
    const int64_t firstEnd = 2 * MiB + 1000;
    struct Case {
        std::string name;
        int64_t offset;
        bool readsAhead;
        int64_t fetches;  // ranged fetches of both reads
    };
    const Case cases[] = {
        {"right where it ended", firstEnd, true, 1},
        {"a little after it", firstEnd + 512 * 1024, true, 1},
        {"at the start of the file", 0, true, 2},
        {"far after it", firstEnd + 3 * MiB, false, 2},
        {"before it", firstEnd - 500, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto cache = ChunkCache::create(dir.path(), int64_t{1} << 40);
        auto reader = PieceReader::create(cache, [] { return service().engine; });
        reader->setReadAheadPieces(2);
        ASSERT_EQ(reader->read(file.source(), 2 * MiB, 1000).size(), 1000u);
        ASSERT_EQ(reader->read(file.source(), c.offset, 100).size(), 100u);
        const int64_t next = c.offset / MiB + 1;
        const auto has = [&](int64_t i) {
            return fs::exists(cache->url({*file.node.contentId, i}));
        };
        if (c.readsAhead) {
            EXPECT_TRUE(eventually([&] { return has(next) && has(next + 1); }));
        } else {
            // Nothing is started; give a wrongly started one time to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(has(next));
            EXPECT_FALSE(has(3));
            EXPECT_EQ(reader->stats().requests, c.fetches);
        }
    }
}

// A read can leave the read-ahead it calls for to its caller, to run once
// the caller has answered: running it fetches ahead as the read itself
// would have, and reads that go on from there keep reading ahead.
TEST_F(PieceReaderTest, AReadCanLeaveItsReadAheadToItsCaller) {
    const Service::File& file = twelve();
    reader->setReadAheadPieces(2);
    PieceReader::Deferred later;
    const std::vector<PieceReader::Slice> first = reader->slices(file.source(), 0, 100, &later);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(Bytes(first[0].piece->begin(), first[0].piece->begin() + 100) ==
                slice(file.plaintext, 0, 100));
    ASSERT_TRUE(later);
    later();
    EXPECT_TRUE(eventually([&] { return cached(file, 1) && cached(file, 2); }));

    // The next read continues where the first one ended.
    PieceReader::Deferred next;
    ASSERT_EQ(reader->slices(file.source(), 100, MiB, &next).size(), 2u);
    ASSERT_TRUE(next);
    next();
    EXPECT_TRUE(eventually([&] { return cached(file, 3); }));
    EXPECT_TRUE(eventually([&] { return reader->stats().bytesFetched == 4 * sealedPiece; }))
        << reader->stats().bytesFetched;
}

// Opening a file gives its first read a head start: the download address
// is asked for and the file key unwrapped before the read, which then asks
// for no address of its own.
TEST_F(PieceReaderTest, PrepareAsksForTheDownloadAddressBeforeTheRead) {
    // A content no other test has read: no address of it is known yet.
    const Service::File file = service().put("prepared", 2 * MiB + 5);
    const Source source = file.source();
    const std::string addressOf = "/v1/content/" + *file.node.contentId + "/url";
    reader->setReadAheadPieces(0);
    service().control.clearRequests();

    reader->prepare(source);
    EXPECT_TRUE(eventually(
        [&] { return service().gets(addressOf) == 1 && reader->fileKeyCount() == 1; }));
    EXPECT_EQ(service().contentReads(), 0);
    EXPECT_FALSE(cached(file, 0));

    EXPECT_TRUE(reader->read(source, MiB - 50, 100) == slice(file.plaintext, MiB - 50, 100));
    EXPECT_EQ(service().gets(addressOf), 1);
    EXPECT_EQ(service().storageReads(), 1);
}

TEST_F(PieceReaderTest, TheWindowKeepsTheNewestPiecesWithinItsLimit) {
    const Service::File& file = twelve();
    reader->setReadAheadPieces(0);
    reader->setMemoryLimit(3 * MiB);
    for (int64_t i = 0; i < 4; ++i) ASSERT_EQ(reader->read(file.source(), i * MiB, 10).size(), 10u);
    EXPECT_FALSE(reader->windowHolds(file.source(), 0));
    for (int64_t i = 1; i < 4; ++i) EXPECT_TRUE(reader->windowHolds(file.source(), i)) << i;
    EXPECT_EQ(reader->windowBytes(), 3 * MiB);

    // Reads within the window touch neither the cache nor the network.
    const PieceReader::Stats before = reader->stats();
    EXPECT_TRUE(reader->read(file.source(), MiB + 5, 3 * MiB - 10) ==
                slice(file.plaintext, MiB + 5, 3 * MiB - 10));
    EXPECT_EQ(reader->stats(), before);
}

TEST_F(PieceReaderTest, ConcurrentReadsStayRightWhileTheWindowTurnsOver) {
    // A small window over a cached file: pieces leave the window all the
    // time and their memory is used again for the next piece read.
    const Service::File& file = twelve();
    reader->prefetchAll(file.source());
    reader->setMemoryLimit(2 * MiB);
    constexpr int readers = 4;
    std::vector<int> wrong(readers, 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < readers; ++n) {
        threads.emplace_back([&, n] {
            Bytes buffer(static_cast<std::size_t>(256 * 1024 + n * 4096));
            for (int64_t offset = n * 1000; offset < file.node.size;
                 offset += static_cast<int64_t>(buffer.size())) {
                const std::size_t got = reader->read(file.source(), offset, std::span(buffer));
                const Bytes expected = slice(file.plaintext, offset, static_cast<int64_t>(got));
                if (!std::equal(expected.begin(), expected.end(), buffer.begin())) ++wrong[n];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int n = 0; n < readers; ++n) EXPECT_EQ(wrong[n], 0) << "reader " << n;
    EXPECT_LE(reader->windowBytes(), 2 * MiB);
    EXPECT_EQ(reader->stats().requests, 2);  // the prefetch alone: pieces 0-7 and 8-11
}

TEST_F(PieceReaderTest, ForgetDropsKeysAndPlaintext) {
    const Service::File& file = small();
    reader->setReadAheadPieces(0);
    ASSERT_EQ(reader->read(file.source(), 0, 100).size(), 100u);
    EXPECT_EQ(reader->fileKeyCount(), 1u);
    EXPECT_GT(reader->windowBytes(), 0);

    reader->forget();
    EXPECT_EQ(reader->fileKeyCount(), 0u);
    EXPECT_EQ(reader->windowBytes(), 0);
    EXPECT_FALSE(reader->windowHolds(file.source(), 0));

    // Signed out: what was readable a moment ago no longer is.
    signedOut = true;
    try {
        reader->read(file.source(), 0, 100);
        ADD_FAILURE() << "read after sign-out";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::signedOut);
    }
    // Signed in again, it reads from the cache.
    signedOut = false;
    EXPECT_TRUE(reader->read(file.source(), 0, 100) == slice(file.plaintext, 0, 100));
    EXPECT_EQ(reader->stats().requests, 1);
}

TEST_F(PieceReaderTest, AKeyThatIsNotBase64URLFailsAfterThePiecesAreCached) {
    Source broken = small().source();
    broken.wrappedKey = "not base64url!";
    reader->setReadAheadPieces(0);
    try {
        reader->read(broken, 0, 10);
        ADD_FAILURE() << "read without a key";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(e.what(), Engine::noKeyText);
    }
    EXPECT_TRUE(cached(small(), 0));
}

TEST_F(PieceReaderTest, PrefetchAllFillsTheCacheInSteps) {
    const Service::File& file = twelve();
    const Source source = file.source();
    Engine& engine = *service().engine;
    struct Restore {
        Engine& engine;
        Engine::Options old = engine.options();
        ~Restore() { engine.setOptions(old); }
    } restore{engine};
    Engine::Options options = restore.old;
    options.downloadLanes = 2;
    engine.setOptions(options);
    reader->setPiecesPerRequest(3);  // steps of 6 pieces, fetches of 3

    EXPECT_FALSE(reader->isFullyCached(source));
    std::vector<int64_t> progress;
    reader->prefetchAll(source, [&](int64_t done) { progress.push_back(done); });
    EXPECT_EQ(progress, (std::vector<int64_t>{6 * MiB, 12 * MiB}));
    EXPECT_TRUE(reader->isFullyCached(source));
    EXPECT_EQ(reader->stats().requests, 4);
    EXPECT_EQ(reader->stats().bytesFetched, 12 * sealedPiece);
    EXPECT_EQ(service().contentReads(), 4);

    // An empty file is fully cached and needs no steps.
    EXPECT_TRUE(reader->isFullyCached(empty().source()));
    progress.clear();
    reader->prefetchAll(empty().source(), [&](int64_t done) { progress.push_back(done); });
    EXPECT_TRUE(progress.empty());
}

TEST_F(PieceReaderTest, FailuresOfTheFetchReachTheReader) {
    reader->setReadAheadPieces(0);
    ScriptedFault gone = contentReadFault();
    gone.status = 404;
    gone.times = 4;
    service().control.script(gone);
    try {
        reader->read(small().source(), 0, 10);
        ADD_FAILURE() << "read of a missing object";
    } catch (const hc::APIError& e) {
        EXPECT_EQ(e.status, 404);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    EXPECT_FALSE(cached(small(), 0));
    // Nothing stays in flight: the next read fetches afresh.
    service().control.clearFaults();
    EXPECT_TRUE(reader->read(small().source(), 0, 10) == slice(small().plaintext, 0, 10));
}

}  // namespace
}  // namespace hctest
