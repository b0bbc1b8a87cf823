// Applying change-feed pages of 1000 nodes with sealed names into a mirror on
// disk, in nodes per second.
//
// Every iteration applies one page through DriveMirror::apply (names opened,
// repaired, stored in one transaction) and, as the ceiling, stores the same
// rows with their names already in clear into a second mirror file through
// one reused prepared statement in one transaction: the cost of the SQL work
// alone. Counters: nodes/s (apply), raw_nodes/s (the ceiling) and
// ratio = nodes/s / raw_nodes/s.
//
// "insert" pages bring new ids each time (a first sync); "update" pages bring
// newer states of the same 1000 ids (a busy change feed).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Crypto/KeyRing.h"
#include "Mirror/DriveMirror.h"
#include "common/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPageSize = 1000;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

constexpr const char* kUpsert =
    "INSERT INTO nodes(id,parent_id,type,name,name_tag,size,enc_size,content_id,wrapped_key,"
    "version,mtime,ctime,deleted_at,purged,seq) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
    "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id, type=excluded.type, "
    "name=excluded.name, name_tag=excluded.name_tag,\n"
    "  size=excluded.size, enc_size=excluded.enc_size, content_id=excluded.content_id, "
    "wrapped_key=excluded.wrapped_key,\n"
    "  version=excluded.version, mtime=excluded.mtime, ctime=excluded.ctime, "
    "deleted_at=excluded.deleted_at,\n"
    "  purged=excluded.purged, seq=excluded.seq\n"
    "WHERE excluded.seq >= nodes.seq";

// The ceiling: the rows bound straight from memory, one statement reused.
void rawInsert(hc::SQLiteDB& db, const std::vector<hc::RemoteNode>& page,
               const std::vector<std::string>& names) {
    db.transaction([&] {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.handle(), kUpsert, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        for (std::size_t i = 0; i < page.size(); ++i) {
            const hc::RemoteNode& n = page[i];
            auto text = [&](int col, const std::string& s) {
                sqlite3_bind_text(stmt, col, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
            };
            text(1, n.id);
            text(2, *n.parentId);
            sqlite3_bind_text(stmt, 3, "file", 4, SQLITE_STATIC);
            text(4, names[i]);
            text(5, n.nameTag);
            sqlite3_bind_int64(stmt, 6, n.size);
            sqlite3_bind_int64(stmt, 7, n.encSize);
            text(8, *n.contentId);
            text(9, *n.wrappedKey);
            sqlite3_bind_int64(stmt, 10, n.version);
            sqlite3_bind_int64(stmt, 11, n.mtime);
            sqlite3_bind_int64(stmt, 12, n.ctime);
            sqlite3_bind_null(stmt, 13);
            sqlite3_bind_int64(stmt, 14, 0);
            sqlite3_bind_int64(stmt, 15, n.seq);
            if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
    });
}

enum class Mode { insert, update };

void BM_ApplyPage(benchmark::State& state, Mode mode) {
    hctest::TempDir dir;
    hc::KeyRing keys(hc::HCCrypto::randomKey());
    hc::DriveMirror mirror(dir / "drive.sqlite");
    hc::DriveMirror ceilingMirror(dir / "ceiling.sqlite");

    // One page template: files in a few folders, realistic names and sizes.
    std::vector<hc::RemoteNode> page(kPageSize);
    std::vector<std::string> names(kPageSize);
    for (int i = 0; i < kPageSize; ++i) {
        hc::RemoteNode& n = page[i];
        names[i] = "Holiday photo " + std::to_string(i) + " (edited).jpeg";
        n.parentId = "folder-" + std::to_string(i % 20);
        n.type = "file";
        n.nameEnc = keys.encryptName(names[i]);
        n.nameTag = keys.tag(*n.parentId, names[i]);
        n.size = 2'000'000 + i;
        n.encSize = n.size + 32;
        n.pieceSize = 1048576;
        n.contentId = "6f1c2a9e-0b7d-4c55-9e3a-" + std::to_string(100000000000 + i);
        n.wrappedKey =
            hc::base64URL(hc::HCCrypto::randomKey().bytes()) + "abcdefghijklmnopqrstuvwxyz";
        n.version = 1;
        n.mtime = 1700000000000 + i;
        n.ctime = 1700000000000;
    }

    double ours = 0, ceiling = 0;
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kPageSize; ++i) {
            hc::RemoteNode& n = page[i];
            n.id = "node-" + std::to_string(mode == Mode::insert ? round : 0) + "-" +
                   std::to_string(i);
            n.seq = round * kPageSize + i;
        }
        auto t0 = Clock::now();
        rawInsert(*ceilingMirror.db(), page, names);
        auto t1 = Clock::now();
        auto made = mirror.apply(page, keys);
        benchmark::DoNotOptimize(made.data());
        auto t2 = Clock::now();
        ceiling += seconds(t1 - t0);
        ours += seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
        if (made.size() != page.size() || made.back().name != names.back()) {
            state.SkipWithError("apply gave an unexpected result");
            break;
        }
    }
    const double nodes = static_cast<double>(state.iterations()) * kPageSize;
    state.counters["nodes/s"] = nodes / ours;
    state.counters["raw_nodes/s"] = nodes / ceiling;
    state.counters["ratio"] = ceiling / ours;
    state.SetItemsProcessed(static_cast<int64_t>(nodes));
}

BENCHMARK_CAPTURE(BM_ApplyPage, insert, Mode::insert)->UseManualTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ApplyPage, update, Mode::update)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
