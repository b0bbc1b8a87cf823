// Downloads of whole files and windows from the development service, straight
// from storage and through the server, checked byte for byte against the
// files as they were sealed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "API/APIError.h"
#include "ContentService.h"
#include "Direct/DirectTransport.h"
#include "Engine/DownloadInternals.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FaultyFileSystem.h"
#include "SealedFiles.h"
#include "Support/Random.h"
#include "Support/Task.h"
#include "Support/UUID.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/DevServerProcess.h"
#include "common/DevSession.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

namespace fs = std::filesystem;
using hc::Bytes;
using hc::Engine;
using hc::EngineError;
using hc::LocalNode;
using hc::TransferRecord;

// The size of one plaintext piece. Sealing adds 16 bytes, so a full piece takes 1048592 bytes in
// the stored object, which is the stride the offsets into object files below are built from.
constexpr int64_t MiB = 1048576;

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
const char* env(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "";
}

// The engine reads its settings from the data folder: give the whole program
// one of its own before any thread starts. A child started by a test is given
// its folder.
struct DataFolder {
    // Stays empty in a child process, which therefore neither makes a folder nor removes one at
    // its end.
    std::optional<TempDir> dir;
    DataFolder() {
        // Leaving here matters because the setenv below overwrites: a child would otherwise lose
        // the HC_HOME its parent chose for it.
        if (std::string(env("HC_DOWNLOAD_CHILD")) == "1") return;
        dir.emplace();
        ::setenv("HC_HOME", dir->path().c_str(), 1);
    }
};
// The constructor runs during static initialization, so HC_HOME is set before main. Moving it into
// a test would let setenv race with threads that read the environment.
DataFolder dataFolder;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes readBytes(const fs::path& path) {
    return bytesOf(readFile(path));
}

// Sets an engine's download lanes for one scope.
struct LanesScope {
    // The old options are copied first and only the lane count is changed in a second copy, so
    // every other setting stays as it was. The engine is shared by the whole suite, so a changed
    // lane count would otherwise carry over into later tests.
    LanesScope(Engine& engine, int lanes) : engine(engine), old(engine.options()) {
        Engine::Options options = old;
        options.downloadLanes = lanes;
        engine.setOptions(options);
    }
    // Runs on each way out of the scope, also when a failed ASSERT returns early or an exception
    // passes through.
    ~LanesScope() { engine.setOptions(old); }
    // A reference, so the engine has to outlive this scope object.
    Engine& engine;
    Engine::Options old;
};

using Service = ContentService;

// The way content is read, and the parameter of the suite: server means GETs on /v1/content,
// direct means GETs on /storage/objects.
enum class Road { server, direct };

// The returned text becomes the last part of the test's name, where GoogleTest accepts only
// letters, digits and underscores.
std::string roadName(const ::testing::TestParamInfo<Road>& info) {
    return info.param == Road::direct ? "Direct" : "ThroughServer";
}

// Runs each test once per road against one service, mirror and engine shared by the suite. Stored
// files and transfer rows therefore pile up from test to test, while the request log, the scripted
// faults, the transport and the output folder start fresh.
class DownloadTest : public ::testing::TestWithParam<Road> {
  protected:
    static void SetUpTestSuite() { service_ = new Service(); }
    static void TearDownTestSuite() {
        delete service_;
        // A derived suite shares this same static pointer and runs its own set-up and tear-down,
        // so the pointer must not be left dangling between suites.
        service_ = nullptr;
    }

    // The order of requests and faults left by the previous test does not matter after this: both
    // are cleared, and the shared engine gets a new transport, because the one it still holds may
    // belong to the other road.
    void SetUp() override {
        service().control.clearFaults();
        service().control.clearRequests();
        hc::DirectTransport::Options options;
        // On the server road the transport is still installed but disabled, and the engine then
        // reads through the server, which expectRoad confirms.
        options.enabled = GetParam() == Road::direct;
        options.log = [](const std::string&) {};
        engine().setDirect(hc::DirectTransport::make(std::move(options)));
    }
    // Also runs after a test that stopped at a failed ASSERT, so a fault with uses left does not
    // stay scripted.
    void TearDown() override { service().control.clearFaults(); }

    static Service& service() { return *service_; }
    static Engine& engine() { return *service_->engine; }

    // Stores the bytes as a new sealed file and returns its node. The counter keeps names apart
    // when the same test runs on both roads in the same account: two calls with "keys" could give
    // "keys-20" and "keys-21".
    LocalNode put(const std::string& name, const Bytes& plaintext) {
        return putSealedFile(engine(), name + "-" + std::to_string(++files), plaintext);
    }

    // Every read of content went the road of this test.
    void expectRoad() const {
        // Counts requests since the last clearRequests, so it needs at least one content read in
        // that span; a test that read nothing fails here on either road.
        if (GetParam() == Road::direct) {
            EXPECT_GT(service().storageReads(), 0);
            EXPECT_EQ(service().serverReads(), 0);
        } else {
            EXPECT_EQ(service().storageReads(), 0);
            EXPECT_GT(service().serverReads(), 0);
        }
    }

    // Searches by node id rather than transfer id, so it also finds the row of a download that was
    // given no id. Only the rows returned under the limit of 1000 are looked at, and the first
    // match wins.
    std::optional<TransferRecord> rowOf(const LocalNode& node) const {
        for (const auto& row : service().mirror->transfers(false, 1000)) {
            if (row.nodeId == node.id) return row;
        }
        return std::nullopt;
    }

    // The names are sorted because a directory iterator has no fixed order. It does list names
    // that begin with a dot, so a hidden temporary file shows up in the comparisons too.
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // GoogleTest builds a new fixture object for each test, so each one starts with an empty
    // folder and can compare its complete contents.
    TempDir out;

  private:
    static inline Service* service_ = nullptr;
    static inline int files = 0;  // names stay unique across the suite
};

INSTANTIATE_TEST_SUITE_P(Roads, DownloadTest, ::testing::Values(Road::server, Road::direct),
                         roadName);

// ---- whole files ---------------------------------------------------------------

TEST_P(DownloadTest, WholeFilesMatchTheirSource) {
    // The row flag expects a transfer row from 8 MiB upwards and none below.
    struct Case {
        int64_t size;
        bool row;  // a transfer row is kept
    };
    // The sizes sit on both sides of the piece and batch limits. 8 MiB - 1 and 8 MiB both make
    // eight pieces and one batch, yet only the second keeps a row, so the row depends on the byte
    // count and not on the number of pieces.
    const Case cases[] = {
        {0, false},       {1, false},           {MiB - 1, false}, {MiB, false},
        {MiB + 1, false}, {8 * MiB - 1, false}, {8 * MiB, true},  {17 * MiB + 3, true},
    };
    std::vector<std::string> written;
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        // Clearing for each size makes expectRoad judge this download alone; otherwise the reads
        // of an earlier size would satisfy it.
        service().control.clearRequests();
        // A new seed for each size gives each file its own content, so bytes from another file
        // cannot pass the comparison.
        const Bytes source = patternFile(++seed, c.size);
        const LocalNode node = put("whole", source);
        const std::string name = "file-" + std::to_string(c.size);
        const std::string transferId = "transfer-" + std::to_string(c.size);
        std::vector<std::pair<int64_t, int64_t>> progress;
        engine().download(node, out / name,
                          {.transferId = transferId, .progress = [&](int64_t done, int64_t total) {
                               progress.emplace_back(done, total);
                           }});
        written.push_back(name);

        EXPECT_TRUE(readBytes(out / name) == source) << "content differs";
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(out / name)), c.size);

        // One call per batch of eight pieces, rising to the whole size.
        const int64_t batches = (hc::HCCrypto::pieceCount(c.size) + 7) / 8;
        // 17 MiB + 3 has 18 pieces, and (18 + 7) / 8 gives 3 batches. An empty file has 0 pieces,
        // and 7 / 8 rounds down to 0 calls, which is why the check of the last call below is
        // guarded.
        ASSERT_EQ(static_cast<int64_t>(progress.size()), batches);
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
        if (!progress.empty()) {
            EXPECT_EQ(progress.back(), std::make_pair(c.size, c.size));
        }

        const std::optional<TransferRecord> row = rowOf(node);
        EXPECT_EQ(row.has_value(), c.row);
        if (row) {
            EXPECT_EQ(row->id, transferId);
            EXPECT_EQ(row->kind, TransferRecord::Kind::download);
            EXPECT_EQ(row->state, TransferRecord::State::done);
            EXPECT_EQ(row->name, node.name);
            EXPECT_EQ(row->total, c.size);
            EXPECT_EQ(row->done, c.size);
            EXPECT_FALSE(row->error.has_value());
        }
        // An empty file causes no content read, so the check for at least one read on the road
        // would fail for it.
        if (c.size > 0) expectRoad();
    }
    // Nothing else was left beside the downloads.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(entries(out.path()), written);
}

TEST_P(DownloadTest, ADownloadReplacesAnExistingFileAndRunsOnOneLane) {
    LanesScope lanes(engine(), 1);
    const Bytes source = patternFile(40, 20 * MiB + 11);
    const LocalNode node = put("replace", source);
    // The old file is longer than the 20 MiB + 11 that replace it, so a download that wrote over
    // it without dropping the tail would leave extra bytes and fail the comparison.
    writeFile(out / "target", std::string(30 * MiB, 'x'));
    engine().download(node, out / "target");
    EXPECT_TRUE(readBytes(out / "target") == source) << "content differs";
    EXPECT_EQ(entries(out.path()), std::vector<std::string>{"target"});
    // Without a transfer id the row gets a fresh one.
    const auto row = rowOf(node);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(hc::isUUID(row->id)) << row->id;
    EXPECT_EQ(row->state, TransferRecord::State::done);
}

// ---- windows -------------------------------------------------------------------

// A download that replaces a file while the disk fills up, fails or the
// machine crashes: the destination holds the old bytes or all of the new
// ones, never part of them, and no temporary file is left.
TEST_P(DownloadTest, AFailedOrCrashedReplacementLeavesTheOldFileOrTheNewOne) {
    const Bytes old = bytesOf("the version before\n");
    const Bytes fresh = hc::randomBytes(2 * MiB + 123);
    const LocalNode node = put("replaced", fresh);
    using hc::FileFault;
    using hc::FileOp;
    // One way for a replacement to end: the fault injected, if there is one, whether a crash
    // follows, and which of the two versions must then be readable. A case with a fault must also
    // make the download throw.
    struct Case {
        const char* what;
        std::optional<FileFault> fault;
        bool crash;
        bool newBytes;  // what the destination holds at the end
    };
    // In the folder sync case the rename has already happened when the error comes, but without
    // that sync a crash can undo it, so the old bytes are expected. Only the last case, which got
    // through every sync, has to show the new ones after a crash.
    const Case cases[] = {
        {"disk full halfway through a write",
         FileFault(FileOp::write, ENOSPC, "", 0, 1, /*shortWrite=*/true), false, false},
        {"disk full, then a crash", FileFault(FileOp::write, ENOSPC), true, false},
        {"the sync fails, then a crash", FileFault(FileOp::fsync, EIO), true, false},
        {"renamed, but the folder sync is lost to a crash", FileFault(FileOp::syncFolder, EIO),
         true, false},
        {"finished, then a crash", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path destination = dir / "file.bin";
        // Written before any fault is injected, so the fault meant for the download cannot hit the
        // preparation.
        writeFile(destination, std::string(old.begin(), old.end()));
        hc::FaultyFileSystem files;
        // Declared after the file system it installs and so destroyed before it; the other order
        // would leave a destroyed object installed for a moment.
        hc::ScopedFileSystem installed(files);
        if (c.fault) files.inject(*c.fault);
        if (c.fault) {
            EXPECT_THROW(engine().download(node, destination), hc::Error);
        } else {
            engine().download(node, destination);
        }
        // The crash comes after download has returned or thrown. In the case without a fault this
        // proves that a download which reports success has already made both the bytes and the new
        // name durable.
        if (c.crash) files.crash();
        EXPECT_TRUE(readBytes(destination) == (c.newBytes ? fresh : old));
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file.bin"});
    }
}

TEST_P(DownloadTest, WindowsMatchTheirSource) {
    const int64_t size = 10 * MiB + 5;  // 11 pieces, the last one 5 bytes
    const Bytes source = patternFile(7, size);
    const LocalNode node = put("windows", source);
    // The first three numbers go into downloadRange and the last two are the window it must
    // report. The window is the request widened to whole pieces, or to the alignment when that is
    // larger, and then cut at the end of the file.
    struct Case {
        const char* what;
        int64_t offset, length, alignment;
        int64_t start, windowLength;
    };
    // With a 4 MiB alignment, offset 9 MiB goes down to 8 MiB and the end at 9 MiB + 10 goes up to
    // 12 MiB, then is cut to the size of 10 MiB + 5, leaving 2 MiB + 5. For the longest length,
    // offset plus length does not fit in 64 bits, so the length has to be limited before the two
    // are added.
    const Case cases[] = {
        {"first piece", 0, 1, 0, 0, MiB},
        {"inside one piece", 3 * MiB + MiB / 2, 10, 0, 3 * MiB, MiB},
        {"across a piece boundary", MiB - 10, 20, 0, 0, 2 * MiB},
        {"the last byte", size - 1, 1, 0, 10 * MiB, 5},
        {"length zero", 2 * MiB + 7, 0, 0, 2 * MiB, MiB},
        {"a small alignment counts as one piece", 5 * MiB, 3, 4096, 5 * MiB, MiB},
        {"aligned to 4 MiB", 5 * MiB, MiB, 4 * MiB, 4 * MiB, 4 * MiB},
        {"aligned, cut at the end", 9 * MiB, 10, 4 * MiB, 8 * MiB, 2 * MiB + 5},
        {"a negative offset", -5, 10, 0, 0, MiB},
        {"longer than the file", 6 * MiB, 100 * MiB, 0, 6 * MiB, 4 * MiB + 5},
        {"the longest length there is", 7 * MiB, std::numeric_limits<int64_t>::max(), 0, 7 * MiB,
         3 * MiB + 5},
        {"a negative length counts as one byte", MiB, -40, 0, MiB, MiB},
        {"the whole file", 0, size, 0, 0, size},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path into = out / ("window-" + std::to_string(++index));
        // The window is written at the same offset it has in the source, not at the start of the
        // output file, so the checks below compare both sides from c.start on.
        const auto window = engine().downloadRange(node, c.offset, c.length, c.alignment, into);
        EXPECT_EQ(window, std::make_pair(c.start, c.windowLength));
        const Bytes got = readBytes(into);
        // The output file is new for each case, so it ends where the window ends. This must be an
        // ASSERT, since the iterators below would run past a shorter buffer.
        ASSERT_EQ(static_cast<int64_t>(got.size()), c.start + c.windowLength);
        EXPECT_TRUE(std::equal(got.begin() + c.start, got.end(), source.begin() + c.start))
            << "window differs";
        // Before the window the file is a gap.
        EXPECT_TRUE(std::all_of(got.begin(), got.begin() + c.start, [](auto b) { return b == 0; }));
    }
    // The log was last cleared in SetUp, so this covers the reads of all the windows together.
    expectRoad();
}

TEST_P(DownloadTest, AWindowLeavesTheRestOfAnExistingFileAlone) {
    const Bytes source = patternFile(8, 6 * MiB);
    const LocalNode node = put("staging", source);
    // Twice as long as the source, so both a truncation after the window and a stray write on
    // either side of it would show.
    const std::string before(12 * MiB, '\xab');
    writeFile(out / "copy", before);
    // The request covers 5 to 6 MiB. Aligned to 4 MiB it becomes 4 to 8 MiB, and the file's size
    // of 6 MiB cuts it to 2 MiB from offset 4 MiB.
    const auto window = engine().downloadRange(node, 5 * MiB, MiB, 4 * MiB, out / "copy");
    EXPECT_EQ(window, std::make_pair(4 * MiB, 2 * MiB));
    const Bytes got = readBytes(out / "copy");
    ASSERT_EQ(got.size(), before.size());
    const Bytes expected = [&] {
        Bytes e = bytesOf(before);
        std::copy(source.begin() + 4 * MiB, source.end(), e.begin() + 4 * MiB);
        return e;
    }();
    EXPECT_TRUE(got == expected) << "bytes outside the window changed, or the window is wrong";
}

TEST_P(DownloadTest, EmptyFilesAndWindowsPastTheEndFetchNothing) {
    const LocalNode empty = put("empty", Bytes{});
    writeFile(out / "was-full", "old bytes");
    // An empty source empties the output file, unlike a window of a file with content, which
    // leaves the bytes around it alone. The 0L literals make the pair's type match int64_t where
    // that is a long.
    EXPECT_EQ(engine().downloadRange(empty, 0, 10, 0, out / "was-full"), std::make_pair(0L, 0L));
    EXPECT_EQ(readFile(out / "was-full"), "");
    std::vector<int> calls;
    engine().download(empty, out / "empty",
                      {.progress = [&](int64_t, int64_t) { calls.push_back(1); }});
    EXPECT_TRUE(fs::exists(out / "empty"));
    EXPECT_EQ(fs::file_size(out / "empty"), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(rowOf(empty).has_value());

    const int64_t size = 2 * MiB + 100;
    const LocalNode node = put("short", patternFile(9, size));
    service().control.clearRequests();
    // The offset lies beyond the 2 MiB + 100 of the file. It comes back unchanged with a length of
    // 0, and the output is created empty instead of being stretched to 3 MiB.
    const auto window = engine().downloadRange(node, 3 * MiB, 5, 0, out / "past");
    EXPECT_EQ(window, std::make_pair(3 * MiB, 0L));
    EXPECT_EQ(fs::file_size(out / "past"), 0u);
    EXPECT_EQ(service().serverReads() + service().storageReads(), 0);
}

// ---- sealed pieces -------------------------------------------------------------

TEST_P(DownloadTest, SealedPiecesComeBackAsStored) {
    const int64_t size = 2500000;  // three pieces, the last 402,864 bytes sealed
    const Bytes source = patternFile(11, size);
    const LocalNode node = put("sealed", source);
    const std::string object = readFile(service().objectFile(node));
    // Three pieces add 16 bytes each, so the object holds 2500000 + 48 = 2500048 bytes.
    ASSERT_EQ(static_cast<int64_t>(object.size()), hc::HCCrypto::encryptedSize(size));

    // The two piece indexes are both inclusive: 2 to 2 yields one piece, and 0 to 2 below yields
    // three.
    const auto last = engine().fetchEncryptedPieces(*node.contentId, size, 2, 2);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].size(), 402864u);
    // Piece 2 starts after two full sealed pieces, at 2 * 1048592 = 2097184, and runs to the end
    // of the object.
    EXPECT_TRUE(last[0] == bytesOf(object.substr(2097184)));

    const auto all = engine().fetchEncryptedPieces(*node.contentId, size, 0, 2);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0] == bytesOf(object.substr(0, 1048592)));
    EXPECT_TRUE(all[1] == bytesOf(object.substr(1048592, 1048592)));
    EXPECT_TRUE(all[2] == last[0]);

    // The same pieces opened with the file's key.
    const Bytes plain = engine().fetchPieces(*node.contentId, size, 1, 2, engine().fileKey(node));
    // Opening drops the 16 extra bytes of each piece and joins the rest, so pieces 1 and 2 give
    // the source from 1 MiB to its end, 1451424 bytes.
    EXPECT_TRUE(plain == Bytes(source.begin() + MiB, source.end()));
}

TEST_P(DownloadTest, AMirrorSizeBeyondTheStoredObjectIsAnIncompletePiece) {
    // Four pieces, the last with 9 bytes of plaintext and 25 sealed. Claiming one byte more makes
    // the engine expect 26 bytes for piece 3 while the object has only 25 left.
    const int64_t size = 3 * MiB + 9;
    const LocalNode node = put("sizes", patternFile(12, size));
    try {
        // One byte more than stored: the service answers the range cut at the object's end.
        engine().fetchEncryptedPieces(*node.contentId, size + 1, 3, 3);
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(e.what(), Engine::incompletePieceText);
    }
}

// ---- failures ------------------------------------------------------------------

TEST_P(DownloadTest, ATamperedPieceFailsAndLeavesNoPartialFile) {
    // Eleven pieces in two batches. The altered piece 9 is in the second, so the failure can come
    // when the first batch has already been opened and written.
    const int64_t size = 10 * MiB + 5;
    const LocalNode node = put("tampered", patternFile(13, size));
    {
        // One bit of piece 9 flipped in the service's own object file.
        std::fstream object(service().objectFile(node),
                            std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(object.good());
        // Piece 9 starts at 9 * 1048592 in the object, and 1000 bytes further is well inside it.
        object.seekg(9 * 1048592 + 1000);
        char c = 0;
        object.get(c);
        // Reading moved the position on by one, so it is set back to hit the same byte. A file
        // stream also needs a seek between reading and writing.
        object.seekp(9 * 1048592 + 1000);
        object.put(static_cast<char>(c ^ 1));
    }
    writeFile(out / "kept", "the file as it was");
    try {
        engine().download(node, out / "kept", {.transferId = "tamper-row"});
        FAIL() << "no error";
    } catch (const hc::HCCrypto::CryptoError& e) {
        EXPECT_EQ(e.code(), hc::HCCrypto::CryptoError::decryptFailed);
    }
    EXPECT_EQ(readFile(out / "kept"), "the file as it was");
    EXPECT_EQ(entries(out.path()), std::vector<std::string>{"kept"});
    // Its row no longer claims to be running.
    const auto row = rowOf(node);
    if (row) {
        EXPECT_EQ(row->state, TransferRecord::State::failed);
        EXPECT_EQ(
            row->error,
            std::string(hc::HCCrypto::CryptoError::text(hc::HCCrypto::CryptoError::decryptFailed)));
    }

    // A window over the altered piece fails too, and the file it made is gone.
    EXPECT_THROW(engine().downloadRange(node, 9 * MiB, 1, 0, out / "window"),
                 hc::HCCrypto::CryptoError);
    // This window had no output file before the call, so the failed call has to remove what it
    // created.
    EXPECT_FALSE(fs::exists(out / "window"));
    // Windows that do not touch it still open.
    const auto window = engine().downloadRange(node, 0, 1, 8 * MiB, out / "front");
    // One byte aligned to 8 MiB covers pieces 0 to 7, which stops short of the altered piece 9.
    EXPECT_EQ(window, std::make_pair(0L, 8 * MiB));
    const Bytes front = readBytes(out / "front");
    const Bytes source = patternFile(13, size);
    EXPECT_TRUE(std::equal(front.begin(), front.end(), source.begin()));
}

TEST_P(DownloadTest, KeysThatAreMissingOrForeignAreRefused) {
    const LocalNode node = put("keys", patternFile(14, 100));
    struct Case {
        const char* what;
        std::optional<std::string> wrappedKey;
        bool noKey;  // EngineError "This file has no key." rather than the cipher's error
    };
    // Subkeys of a random master key, not those of the signed-in account, so a file key wrapped
    // with them is well formed but cannot be unwrapped here.
    const hc::HCCrypto::Subkeys other = hc::HCCrypto::subkeys(hc::HCCrypto::randomKey());
    // An asterisk is not in the base64url alphabet, so the second case fails at decoding and
    // counts as having no key. The third decodes properly and fails only in the cipher, hence the
    // different error.
    const Case cases[] = {
        {"no key", std::nullopt, true},
        {"not base64url", std::string("*not*key*"), true},
        {"sealed for another account",
         hc::base64URL(hc::HCCrypto::wrapFileKey(hc::HCCrypto::randomKey(), other)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is changed in a copy, so the mirror and the service keep the proper one and the
        // next case starts from a good node.
        LocalNode bad = node;
        bad.wrappedKey = c.wrappedKey;
        const fs::path into = out / "keyless";
        if (c.noKey) {
            try {
                engine().download(bad, into);
                FAIL() << "no error";
            } catch (const EngineError& e) {
                EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
                EXPECT_STREQ(e.what(), Engine::noKeyText);
            }
            EXPECT_THROW(engine().fileKey(bad), EngineError);
            EXPECT_THROW(engine().downloadRange(bad, 0, 1, 0, into), EngineError);
        } else {
            EXPECT_THROW(engine().download(bad, into), hc::HCCrypto::CryptoError);
            EXPECT_THROW(engine().fileKey(bad), hc::HCCrypto::CryptoError);
            EXPECT_THROW(engine().downloadRange(bad, 0, 1, 0, into), hc::HCCrypto::CryptoError);
        }
        EXPECT_FALSE(fs::exists(into));
    }

    // Only the folder flag differs: content id and key are still valid, so the refusal has to come
    // from the flag.
    LocalNode folder = node;
    folder.isFolder = true;
    try {
        engine().download(folder, out / "folder");
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::notAFile);
    }
    EXPECT_FALSE(fs::exists(out / "folder"));
}

// ---- cancellation --------------------------------------------------------------

TEST_P(DownloadTest, ACallerThatCancelsStopsTheDownloadAndKeepsNothing) {
    // With one lane the batches run one after another, which makes the amount written at the time
    // of the cancellation exact.
    LanesScope lanes(engine(), 1);
    const int64_t size = 20 * MiB;
    const LocalNode node = put("cancel", patternFile(15, size));

    // Before the first batch: nothing is read.
    service().control.clearRequests();
    try {
        engine().download(node, out / "early", {.isCancelled = [] { return true; }});
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::cancelled);
    }
    EXPECT_EQ(service().serverReads() + service().storageReads(), 0);

    // Between batches: the row ends failed, the destination never appears.
    int64_t written = 0;
    // isCancelled turns true as soon as progress has reported the first batch, so the check ahead
    // of the second one ends the download.
    try {
        engine().download(node, out / "late",
                          {.transferId = "cancel-row",
                           .isCancelled = [&] { return written > 0; },
                           .progress = [&](int64_t done, int64_t) { written = done; }});
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::cancelled);
    }
    // The file has batches of 8, 8 and 4 MiB; exactly the first was written.
    EXPECT_EQ(written, 8 * MiB);
    const auto row = rowOf(node);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->id, "cancel-row");
    EXPECT_EQ(row->state, TransferRecord::State::failed);
    EXPECT_EQ(row->error, std::string(EngineError::cancelled().what()));
    EXPECT_TRUE(entries(out.path()).empty());
}

TEST_P(DownloadTest, ACancelledTaskStopsTheDownloadAndKeepsNothing) {
    LanesScope lanes(engine(), 1);
    const LocalNode node = put("task", patternFile(16, 20 * MiB));
    // The handle lives outside the task because the progress callback needs it to cancel the very
    // task it runs in.
    std::shared_ptr<hc::Task<void>> task = std::make_shared<hc::Task<void>>();
    std::mutex mutex;
    std::unique_lock hold(mutex);  // the task starts only once its handle is stored
    *task = hc::spawn([&] {
        // Blocks until the spawning thread releases the mutex after assigning the handle. Without
        // the wait, progress could call cancel on a handle that is still being written.
        std::lock_guard wait(mutex);
        engine().download(node, out / "task",
                          {.progress = [&](int64_t, int64_t) { task->cancel(); }});
    });
    hold.unlock();
    try {
        task->get();
        FAIL() << "no error";
    } catch (const std::exception& e) {
        // No isCancelled is passed here, so the stop comes from the task itself. The test accepts
        // whichever exception the transport's own check recognises as a cancellation.
        EXPECT_TRUE(hc::DirectTransport::isCancellation(e)) << e.what();
    }
    EXPECT_TRUE(entries(out.path()).empty());
}

// ---- temporary files -------------------------------------------------------------

TEST_P(DownloadTest, NamesUpToTheFileSystemsLimitDownload) {
    const Bytes source = patternFile(19, MiB + 3);
    const LocalNode node = put("names", source);
    std::string accented;
    for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";  // é, two bytes each
    // The limit for one name on common Linux file systems is 255 bytes, counted in bytes and not
    // characters: 127 accented letters of two bytes plus "x" reach it exactly. A name that long
    // has no room for a suffix, so a temporary name cannot simply be the destination's with
    // something added.
    const std::string names[] = {
        "a",
        std::string(230, 'n'),
        std::string(231, 'n'),
        std::string(255, 'n'),
        "." + std::string(254, 'h'),
        accented + "x",  // 255 bytes
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes");
        TempDir folder;
        engine().download(node, folder / name);
        EXPECT_TRUE(readBytes(folder / name) == source) << "content differs";
        EXPECT_EQ(entries(folder.path()), std::vector<std::string>{name});
    }
}

TEST_P(DownloadTest, LeftoverTemporaryFilesOfTheDestinationAreSwept) {
    const Bytes source = patternFile(20, 100);
    const LocalNode node = put("sweep", source);
    const std::string ours = hc::downloads::temporaryPrefix(out / "target");
    const std::string others = hc::downloads::temporaryPrefix(out / "other");
    // If both destinations shared a prefix, the files below could not tell a sweep of one from a
    // sweep of the other.
    ASSERT_NE(ours, others);
    writeFile(out / (ours + "dead"), "plaintext of a download that died");
    writeFile(out / (others + "dead"), "another destination's");
    writeFile(out / (ours + "running"), "a download still running");
    const int held = ::open((out / (ours + "running")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file description, so this lock also conflicts with an attempt by
    // the engine in the same process. That is how the file passes for one in use by a running
    // download.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    engine().download(node, out / "target");
    ::close(held);
    EXPECT_TRUE(readBytes(out / "target") == source);
    // Of the three planted files only the unlocked one with this destination's prefix is gone; the
    // locked one and the other destination's stay.
    std::vector<std::string> left = {"target", others + "dead", ours + "running"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(out.path()), left);
}

// The child's half of the kill test: downloads the node into the destination
// and stops, forever, after the first batch is written.
TEST(DownloadChild, DownloadsUntilKilled) {
    if (std::string(env("HC_DOWNLOAD_CHILD")) != "1") GTEST_SKIP() << "runs as a child only";
    auto mirror = std::make_shared<hc::DriveMirror>(env("HC_DC_MIRROR"));
    Engine engine(childSession(), mirror, nullptr, {.downloadLanes = 1});
    // The child starts with an empty mirror of its own, so the node's id can be looked up only
    // after a sync.
    engine.sync();
    const std::optional<LocalNode> node = mirror->node(env("HC_DC_NODE"));
    ASSERT_TRUE(node.has_value());
    // The callback never returns, which holds the download right after its first batch; with a
    // single lane no other batch goes on meanwhile.
    engine.download(*node, env("HC_DC_DEST"), {.progress = [](int64_t done, int64_t) {
        // The endl flushes, which is needed because output to a pipe is buffered and the parent
        // waits for this line.
        std::cout << "written " << done << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }});
}

TEST_P(DownloadTest, AKilledDownloadLeavesNoPlaintextBehind) {
    const LocalNode node = put("killed", patternFile(21, 20 * MiB));
    TempDir childHome;
    std::vector<std::string> environment = {
        "HC_DOWNLOAD_CHILD=1",
        "HC_HOME=" + childHome.path().string(),
        std::string("HC_DIRECT=") + (GetParam() == Road::direct ? "1" : "0"),
        "HC_DC_MIRROR=" + (childHome / "drive.sqlite").string(),
        "HC_DC_NODE=" + node.id,
        "HC_DC_DEST=" + (out / "killed").string()};
    for (auto& entry : childSessionEnvironment(service().session)) environment.push_back(entry);
    // Runs this same program again, limited to the child's test. The marker variable in the
    // environment keeps that test from skipping itself.
    ChildProcess child({selfExecutable(), "--gtest_filter=DownloadChild.DownloadsUntilKilled"},
                       environment);
    std::optional<std::string> line;
    // Lines that GoogleTest prints before the test's own output are passed over until one begins
    // with "written ".
    do {
        line = child.readLine(std::chrono::seconds(30));
        ASSERT_TRUE(line.has_value()) << "the child stopped before writing";
    } while (line->rfind("written ", 0) != 0);
    EXPECT_EQ(*line, "written " + std::to_string(8 * MiB));
    // SIGKILL cannot be caught, so no destructor or handler runs in the child. Whatever keeps the
    // folder clean must already be in place while the download is writing.
    child.signal(SIGKILL);
    child.wait(std::chrono::seconds(10));
    // Eight decrypted pieces were written, and none of them is left.
    EXPECT_TRUE(entries(out.path()).empty());
}

// ---- sizes the service claims --------------------------------------------------

TEST_P(DownloadTest, ASizeThatDoesNotMatchTheStoredObjectIsAnIntegrityError) {
    const int64_t size = 10 * MiB + 5;  // two batches: pieces 0-7 and 8-10
    const int64_t stored = hc::HCCrypto::encryptedSize(size);
    struct Case {
        const char* what;
        int64_t storedLength;  // the object file is cut or padded to this
        int64_t claimedSize;   // the node's size as the download sees it
    };
    // The last sealed piece is 5 + 16 = 21 bytes, so cutting 5 leaves 16 of them. Cutting to 8 *
    // 1048592 keeps the first batch whole, so the fault shows only in the second. Claimed sizes of
    // 0 and -1 must fail as well instead of producing an empty file.
    const Case cases[] = {
        {"an object longer than the size", stored + 16, size},
        {"an object cut short in the last piece", stored - 5, size},
        {"an object without its last batch", 8 * 1048592, size},
        {"a size of 0 over a stored object", stored, 0},
        {"a negative size", stored, -1},
    };
    unsigned seed = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalNode node = put("claimed", patternFile(++seed, size));
        // Cuts the object, or pads it with zero bytes when the new length is larger. It is done
        // after the upload, behind the service's back.
        fs::resize_file(service().objectFile(node), static_cast<std::uintmax_t>(c.storedLength));
        node.size = c.claimedSize;
        service().control.clearRequests();
        try {
            engine().download(node, out / "claimed");
            FAIL() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
            EXPECT_STREQ(e.what(), Engine::incompletePieceText);
        }
        EXPECT_TRUE(entries(out.path()).empty());
        // Found on the first answers, never tried again: at most one read of
        // each batch at storage and one through the server.
        EXPECT_LE(service().serverReads(), 2);
        EXPECT_LE(service().storageReads(), 2);
    }
}

// ---- faults of the service (the server road) ----------------------------------

class ServerFaultTest : public DownloadTest {};
// Faults are scripted on /v1/content, which the direct road does not read, so this suite runs on
// the server road alone. The inherited set-up gives it a service of its own.
INSTANTIATE_TEST_SUITE_P(Roads, ServerFaultTest, ::testing::Values(Road::server), roadName);

// Only says which requests are hit. The caller adds the effect: a status, a shortened body or a
// number of times.
ScriptedFault contentFault() {
    ScriptedFault f;
    f.path = "/v1/content/[^/]+";
    f.method = "GET";
    return f;
}

TEST_P(ServerFaultTest, AShortAnswerFailsAtOnce) {
    const LocalNode node = put("short", patternFile(17, 3 * MiB));
    ScriptedFault f = contentFault();
    f.shortBy = 1;
    service().control.script(f);
    service().control.clearRequests();
    try {
        engine().download(node, out / "short");
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_STREQ(e.what(), Engine::incompletePieceText);
    }
    // 3 MiB is a single batch and so a single read; a second one would mean the short answer had
    // been tried again.
    EXPECT_EQ(service().serverReads(), 1);
    EXPECT_TRUE(entries(out.path()).empty());
}

TEST_P(ServerFaultTest, TransientAnswersAreTriedAgainOthersAreNot) {
    const Bytes source = patternFile(18, MiB + 1);
    const LocalNode node = put("retry", source);

    ScriptedFault busy = contentFault();
    busy.status = 503;
    busy.times = 2;
    service().control.script(busy);
    service().control.clearRequests();
    engine().download(node, out / "retried");
    EXPECT_TRUE(readBytes(out / "retried") == source);
    // Two answers of 503 and then the good one make three reads for the single batch.
    EXPECT_EQ(service().serverReads(), 3);

    // The busy fault was used up by the first two of those reads, so this one alone decides the
    // next answer.
    ScriptedFault gone = contentFault();
    gone.status = 404;
    service().control.script(gone);
    service().control.clearRequests();
    try {
        engine().download(node, out / "gone");
        FAIL() << "no error";
    } catch (const hc::APIError& e) {
        EXPECT_EQ(e.status, 404);
    }
    // A 404 is final, so one read is made and the error reaches the caller with its status.
    EXPECT_EQ(service().serverReads(), 1);
    EXPECT_FALSE(fs::exists(out / "gone"));
}

}  // namespace
}  // namespace hctest
