// Reading a 1 GiB remote file through the piece reader, beside Engine::download
// of the same file in the same run, on the development service.
//
//  - BM_Download: the engine's whole-file download (the ceiling for cold reads).
//  - BM_Sequential/<read size>/<warm>: the file read from start to end in reads
//    of 128 KiB or 1 MiB. Cold: the piece cache starts empty; warm: every
//    piece is in the cache, the reader (and so its window) is new. Reported:
//    MB/s of plaintext, and for cold reads the fetch amplification (sealed
//    bytes fetched / plaintext bytes read).
//  - BM_Random4K: 4 KiB reads at random offsets over a warm cache; reads/s.
//
// Goals: cold sequential at least 0.8 of the download's rate, warm sequential
// at least 1.5 GB/s on one reader, amplification at most 1.1.
//
// HC_BENCH_READER_MIB sets a smaller file for a quick run (default 1024).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "BenchSupport.h"
#include "Engine/Engine.h"
#include "Engine/SealedFiles.h"
#include "Mirror/DriveMirror.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/PieceReader.h"
#include "Support/Random.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/DevSession.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t fileSize() {
    return benchsupport::mebibytesFromEnvironment("HC_BENCH_READER_MIB", 1024);
}

struct Fixture {
    Fixture() {
        ::setenv("HC_HOME", home.path().c_str(), 1);
        benchsupport::SignedIn signedIn = benchsupport::signIn(server.baseURL(), home.path());
        mirror = signedIn.mirror;
        engine = signedIn.engine;
        node = hctest::putSealedFile(*engine, "reader.bin", size, [this](int64_t i) {
            return hctest::patternPiece(2, i, size);
        });
        source = *hc::PieceReader::Source::from(node);
    }

    std::shared_ptr<hc::PieceReader> newReader(const std::shared_ptr<hc::ChunkCache>& cache) {
        auto e = engine;
        return hc::PieceReader::create(cache, [e] { return e; });
    }

    const int64_t size = fileSize();
    hctest::TempDir home;
    hctest::TempDir out;
    hctest::TempDir cacheDir;
    hctest::DevServerProcess server;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::Engine> engine;
    hc::LocalNode node;
    hc::PieceReader::Source source;
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_Download(benchmark::State& state) {
    Fixture& f = fixture();
    benchsupport::downloadEach(state, *f.engine, f.node, f.out / "download");
}

// Reads the whole file in reads of `step` bytes into one buffer, as the
// file-system daemon does; answers the bytes read.
int64_t readThrough(hc::PieceReader& reader, const hc::PieceReader::Source& source, int64_t step) {
    hc::Bytes buffer(static_cast<std::size_t>(step));
    int64_t done = 0;
    for (int64_t offset = 0; offset < source.size; offset += step) {
        done += static_cast<int64_t>(reader.read(source, offset, std::span<std::uint8_t>(buffer)));
        benchmark::DoNotOptimize(buffer.data());
    }
    return done;
}

void BM_Sequential(benchmark::State& state) {
    Fixture& f = fixture();
    const int64_t step = state.range(0);
    const bool warm = state.range(1) == 1;
    auto cache = hc::ChunkCache::create(f.cacheDir.path(), int64_t{1} << 40);
    if (warm && !f.newReader(cache)->isFullyCached(f.source)) {
        f.newReader(cache)->prefetchAll(f.source);
    }
    double total = 0;
    int64_t read = 0;
    int64_t fetched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!warm) cache->clear(false);
        auto reader = f.newReader(cache);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        const int64_t n = readThrough(*reader, f.source, step);
        const double s = seconds(t0, Clock::now());
        if (n != f.size) {
            state.SkipWithError("a read came back short");
            break;
        }
        total += s;
        read += n;
        fetched += reader->stats().bytesFetched;
        state.SetIterationTime(s);
    }
    if (total == 0) return;
    state.counters["MB/s"] = static_cast<double>(read) / 1e6 / total;
    if (!warm) {
        state.counters["amplification"] = static_cast<double>(fetched) / static_cast<double>(read);
    }
    state.SetLabel(warm ? "warm" : "cold");
}

void BM_Random4K(benchmark::State& state) {
    Fixture& f = fixture();
    auto cache = hc::ChunkCache::create(f.cacheDir.path(), int64_t{1} << 40);
    if (!f.newReader(cache)->isFullyCached(f.source)) f.newReader(cache)->prefetchAll(f.source);
    auto reader = f.newReader(cache);
    reader->setReadAheadPieces(0);
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> offsets(0, f.size - 4096);
    int64_t reads = 0;
    hc::Bytes buffer(4096);
    for (auto _ : state) {
        reader->read(f.source, offsets(random), std::span<std::uint8_t>(buffer));
        benchmark::DoNotOptimize(buffer.data());
        ++reads;
    }
    state.counters["reads/s"] =
        benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Download)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sequential)
    ->Args({131072, 0})
    ->Args({1048576, 0})
    ->Args({131072, 1})
    ->Args({1048576, 1})
    ->ArgNames({"read", "warm"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random4K)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
