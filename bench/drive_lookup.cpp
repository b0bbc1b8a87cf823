// Lookup and listing in a folder of 10,000 children, over a mirror on disk.
//
//  - lookup/ascii: StreamingDrive::lookup of ASCII names asked in another
//    case (one indexed statement each). Goal: under 20 us.
//  - lookup/non_ascii: names stored decomposed and asked precomposed, so the
//    statement misses and the drive compares the name keys of all children.
//  - entries: the whole listing of the folder, sorted by name key. Goal:
//    10,000 entries under 50 ms.
//
// Each reports its time per operation and, as the ceiling, the same SQLite
// work done straight through one prepared statement (the indexed row for a
// lookup, every child row for a listing), as us_raw; ratio = ours / ceiling.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Mirror/DriveMirror.h"
#include "Storage/SQLiteDB.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"
#include "common/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChildren = 10000;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

std::string number(int i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%05d", i);
    return buffer;
}

// Stored names: half ASCII ("Report-00001.txt"), half decomposed non-ASCII
// ("Re\u0301sume\u0301-00002.pdf").
std::string storedName(int i) {
    return i % 2 == 0 ? "Report-" + number(i) + ".txt"
                      : "Re\xCC\x81sume\xCC\x81-" + number(i) + ".pdf";
}
// What a client asks for: another case, or the precomposed form.
std::string askedName(int i) {
    return i % 2 == 0 ? "REPORT-" + number(i) + ".TXT"
                      : "R\xC3\xA9sum\xC3\xA9-" + number(i) + ".pdf";
}

struct Folder {
    Folder() {
        mirror = std::make_shared<hc::DriveMirror>(dir / "drive.sqlite");
        mirror->db()->transaction([&] {
            for (int i = 0; i < kChildren; ++i) {
                hc::LocalNode n;
                n.id = "node-" + number(i);
                n.parentId = "root";
                n.name = storedName(i);
                n.size = i;
                n.seq = i + 1;
                mirror->upsert(n);
            }
        });
        drive =
            hc::StreamingDrive::make(dir.path(), {.mirror = mirror, .cacheLimitBytes = 1 << 30});
    }
    hctest::TempDir dir;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::StreamingDrive> drive;
};

Folder& folder() {
    static Folder* f = new Folder();
    return *f;
}

// The ceiling of a lookup: one step of the indexed statement.
double rawLookupMicros(const std::vector<std::string>& names) {
    sqlite3* db = folder().mirror->db()->handle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id,name,type,size,mtime,ctime FROM nodes WHERE parent_id=? "
                           "AND purged=0 AND deleted_at IS NULL AND name=? COLLATE NOCASE LIMIT 1",
                           -1, &stmt, nullptr) != SQLITE_OK)
        std::abort();
    const auto start = Clock::now();
    for (const std::string& name : names) {
        sqlite3_bind_text(stmt, 1, "root", 4, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    const double total = micros(Clock::now() - start);
    sqlite3_finalize(stmt);
    return total / static_cast<double>(names.size());
}

// The ceiling of a listing: every child row read once.
double rawListingMicros() {
    sqlite3* db = folder().mirror->db()->handle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id,name,type,size,mtime,ctime FROM nodes WHERE parent_id=? "
                           "AND purged=0 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE",
                           -1, &stmt, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(stmt, 1, "root", 4, SQLITE_STATIC);
    const auto start = Clock::now();
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows += sqlite3_column_bytes(stmt, 1) > 0;
    }
    const double total = micros(Clock::now() - start);
    sqlite3_finalize(stmt);
    if (rows != kChildren) std::abort();
    return total;
}

void BM_Lookup(benchmark::State& state, bool ascii) {
    Folder& f = folder();
    std::vector<std::string> names;
    for (int i = ascii ? 0 : 1; i < kChildren; i += 2) names.push_back(askedName(i));

    std::size_t next = 0;
    double ours = 0;
    int64_t lookups = 0;
    for (auto _ : state) {
        const std::string& name = names[next++ % names.size()];
        const auto start = Clock::now();
        auto found = f.drive->lookup(name, hc::StreamingDrive::rootID);
        const auto took = Clock::now() - start;
        benchmark::DoNotOptimize(found);
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        ours += micros(took);
        ++lookups;
    }
    std::vector<std::string> sample(names.begin(),
                                    names.begin() + std::min<std::size_t>(names.size(), 2000));
    const double ceiling = rawLookupMicros(sample);
    state.counters["us"] = ours / static_cast<double>(lookups);
    state.counters["us_raw"] = ceiling;
    state.counters["ratio"] = ours / static_cast<double>(lookups) / ceiling;
}

void BM_Entries(benchmark::State& state) {
    Folder& f = folder();
    double ours = 0;
    int64_t listings = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<hc::DriveEntry> entries = f.drive->entries(hc::StreamingDrive::rootID);
        const auto took = Clock::now() - start;
        if (entries.size() != kChildren) std::abort();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        ours += micros(took);
        ++listings;
    }
    const double ceiling = rawListingMicros();
    state.counters["ms"] = ours / static_cast<double>(listings) / 1000.0;
    state.counters["ms_raw"] = ceiling / 1000.0;
    state.counters["ratio"] = ours / static_cast<double>(listings) / ceiling;
}

BENCHMARK_CAPTURE(BM_Lookup, ascii, true)->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Lookup, non_ascii, false)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Entries)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
