// Reading a remote file through the mounted disk (halcyrafs over /dev/fuse),
// beside the same reads in this process through the piece reader, on the
// development service, in one run.
//
//  - BM_Download: the engine's whole-file download (the ceiling for cold reads).
//  - BM_ReaderSequential/<warm>: the piece reader in this process, 1 MiB reads
//    (the ceiling the mount can reach without the kernel round trips).
//  - BM_MountSequential/<read>/<warm>: the file read from start to end through
//    the mount in reads of 128 KiB or 1 MiB. Cold: the daemon's piece cache
//    emptied and the page cache dropped; warm: pieces cached, page cache
//    dropped. MB/s of plaintext.
//  - BM_MountFirstByte: open and read the first 4 KiB of a cold file.
//  - BM_MountRandom4K/<threads>: 4 KiB preads at random offsets over a warm
//    piece cache, page cache dropped once at the start; reads/s.
//
// Needs root (or a usable /dev/fuse) and a Secret Service: run under
// scripts/with-keyring.sh. HC_BENCH_MOUNT_MIB sets the file size (default 256;
// keep it above the reader's 48 MiB window so cold reads are cold).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Engine/Engine.h"
#include "Engine/SealedFiles.h"
#include "Mirror/DriveMirror.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"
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
    return benchsupport::mebibytesFromEnvironment("HC_BENCH_MOUNT_MIB", 256);
}

bool mounted(const fs::path& point) {
    return hctest::readFile("/proc/self/mountinfo").find(" " + point.string() + " ") !=
           std::string::npos;
}

struct Fixture {
    Fixture() {
        benchsupport::SignedIn signedIn = benchsupport::signIn(server.baseURL(), data.path());
        hc::HCPaths::setSharedOverride(data.path());
        hc::SessionStore::save(signedIn.session);
        mirror = signedIn.mirror;
        engine = signedIn.engine;
        for (const char* name : {"mount.bin", "first-byte.bin"}) {
            nodes.push_back(hctest::putSealedFile(*engine, name, size, [this](int64_t i) {
                return hctest::patternPiece(3, i, size);
            }));
        }
        source = *hc::PieceReader::Source::from(nodes[0]);
        daemon = std::make_unique<hctest::ChildProcess>(
            std::vector<std::string>{hctest::buildPath("FSModule/halcyrafs").string(),
                                     data.path().string(), point.path().string(), "-f"});
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!mounted(point.path()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!mounted(point.path())) throw std::runtime_error("halcyrafs did not mount");
    }
    ~Fixture() {
        if (mounted(point.path())) std::system(("fusermount3 -u " + point.path().string()).c_str());
        daemon->wait(std::chrono::seconds(30));
    }

    // Empties the daemon's piece cache (pieces lie in folders per content);
    // the daemon refetches what it finds gone.
    void emptyPieceCache() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data.path() / "fs" / "cache", ec))
            fs::remove_all(entry.path(), ec);
    }

    const int64_t size = fileSize();
    hctest::TempDir data;
    hctest::TempDir point;
    hctest::TempDir out;
    hctest::TempDir cacheDir;
    hctest::DevServerProcess server;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::Engine> engine;
    std::vector<hc::LocalNode> nodes;
    hc::PieceReader::Source source;
    std::unique_ptr<hctest::ChildProcess> daemon;
};

// Destroyed at exit, which unmounts the disk and ends the daemon.
Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Opens a file of the mount with its cached pages dropped.
int openUncached(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return fd;
}

void BM_Download(benchmark::State& state) {
    Fixture& f = fixture();
    benchsupport::downloadEach(state, *f.engine, f.nodes[0], f.out / "download");
}

void BM_ReaderSequential(benchmark::State& state) {
    Fixture& f = fixture();
    const bool warm = state.range(0) == 1;
    auto cache = hc::ChunkCache::create(f.cacheDir.path(), int64_t{1} << 40);
    auto engine = f.engine;
    auto newReader = [&] { return hc::PieceReader::create(cache, [engine] { return engine; }); };
    if (warm) newReader()->prefetchAll(f.source);
    hc::Bytes buffer(1 << 20);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!warm) cache->clear(false);
        auto reader = newReader();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        for (int64_t offset = 0; offset < f.size; offset += 1 << 20)
            reader->read(f.source, offset, std::span<std::uint8_t>(buffer));
        const double s = seconds(t0, Clock::now());
        total += s;
        state.SetIterationTime(s);
    }
    state.counters["MB/s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(f.size) / 1e6 / total;
    state.SetLabel(warm ? "warm" : "cold");
}

void BM_MountSequential(benchmark::State& state) {
    Fixture& f = fixture();
    const size_t step = static_cast<size_t>(state.range(0));
    const bool warm = state.range(1) == 1;
    const fs::path path = f.point / "mount.bin";
    std::vector<char> buffer(step);
    if (warm) {
        // One pass fills the daemon's piece cache.
        const int fd = openUncached(path);
        while (::read(fd, buffer.data(), step) > 0) {
        }
        ::close(fd);
    }
    double total = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!warm) f.emptyPieceCache();
        const int fd = openUncached(path);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        ssize_t n = 0;
        int64_t done = 0;
        while ((n = ::read(fd, buffer.data(), step)) > 0) done += n;
        const double s = seconds(t0, Clock::now());
        ::close(fd);
        if (done != f.size) {
            state.SkipWithError("a read came back short");
            break;
        }
        bytes += done;
        total += s;
        state.SetIterationTime(s);
    }
    if (total > 0) state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / total;
    state.SetLabel(warm ? "warm" : "cold");
}

void BM_MountFirstByte(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path path = f.point / "first-byte.bin";
    char buffer[4096];
    for (auto _ : state) {
        state.PauseTiming();
        f.emptyPieceCache();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        const int fd = openUncached(path);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        const double s = seconds(t0, Clock::now());
        ::close(fd);
        if (n != static_cast<ssize_t>(sizeof buffer)) {
            state.SkipWithError("the first read came back short");
            break;
        }
        state.SetIterationTime(s);
    }
}

void BM_MountRandom4K(benchmark::State& state) {
    Fixture& f = fixture();
    const int threads = static_cast<int>(state.range(0));
    const fs::path path = f.point / "mount.bin";
    {
        // Warm pieces.
        std::vector<char> buffer(1 << 20);
        const int fd = openUncached(path);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
    ::close(openUncached(path));
    constexpr int perThread = 2000;
    double total = 0;
    int64_t reads = 0;
    for (auto _ : state) {
        std::atomic<int> failed{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const int fd = ::open(path.c_str(), O_RDONLY);
                std::mt19937_64 random(42 + t);
                std::uniform_int_distribution<int64_t> offsets(0, f.size / 4096 - 1);
                char buffer[4096];
                for (int i = 0; i < perThread; ++i)
                    if (::pread(fd, buffer, sizeof buffer, offsets(random) * 4096) != 4096)
                        ++failed;
                ::close(fd);
            });
        }
        for (auto& w : workers) w.join();
        const double s = seconds(t0, Clock::now());
        if (failed > 0) {
            state.SkipWithError("a read failed");
            break;
        }
        total += s;
        reads += int64_t{threads} * perThread;
        state.SetIterationTime(s);
    }
    if (total > 0) state.counters["reads/s"] = static_cast<double>(reads) / total;
}

BENCHMARK(BM_Download)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderSequential)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("warm")
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountSequential)
    ->Args({131072, 0})
    ->Args({1048576, 0})
    ->Args({131072, 1})
    ->Args({1048576, 1})
    ->ArgNames({"read", "warm"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountFirstByte)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountRandom4K)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
