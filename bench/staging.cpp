// Writing through the drive into a staging copy, and freezing a staging copy
// into an outbox snapshot, on this machine's file system.
//
//  - BM_DriveWrite: 1 MiB writes at ascending offsets through
//    StreamingDrive::write into a new file's staging copy; MB/s.
//  - BM_RawWrite: the same pwrite calls straight into a file in the same
//    folder (the ceiling).
//  - BM_Snapshot: StreamingDrive::clone of a staging copy of
//    HC_BENCH_STAGING_MIB MiB (default 1024) into the outbox, made durable;
//    the counter "reflink" says which road it took (1: the file system shares
//    blocks, 0: a full copy).
//  - BM_RawCopy: copy_file_range of the same file plus fsync (the ceiling of
//    the copying road).
//
// The data folder is a temporary folder under $TMPDIR (default /tmp): set
// TMPDIR to measure another file system.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Storage/HCPaths.h"
#include "Streaming/StreamingDrive.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using hc::StreamingDrive;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kWriteFile = 256 * kMiB;

int64_t snapshotSize() {
    const char* mib = std::getenv("HC_BENCH_STAGING_MIB");
    const int64_t n = mib != nullptr ? std::atoll(mib) : 1024;
    return std::max<int64_t>(n, 1) * kMiB;
}

struct Fixture {
    Fixture() {
        hc::HCPaths::setSharedOverride(home.path());
        drive = StreamingDrive::make(home.path(), {.cacheLimitBytes = 1'000'000'000});
    }
    // A new file of this computer with an empty staging copy.
    uint64_t newFile(const std::string& name) {
        static uint64_t next = 0x8000'0000'0000'1000ull;
        auto item = std::make_shared<StreamingDrive::Item>(
            ++next, false, StreamingDrive::Backing::pending(), StreamingDrive::rootID, name, 0, 0);
        const fs::path copy = drive->stagingDir() / (name + ".data");
        hctest::writeFile(copy, "");
        item->setStaging(copy);
        drive->addToOverlay(item, StreamingDrive::rootID);
        return item->id;
    }

    hctest::TempDir home;
    std::shared_ptr<StreamingDrive> drive;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DriveWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string chunk(kMiB, 'w');
    int round = 0;
    for (auto _ : state) {
        const uint64_t id = f.newFile("write-" + std::to_string(++round));
        for (int64_t at = 0; at < kWriteFile; at += kMiB) f.drive->write(id, at, chunk);
    }
    state.SetBytesProcessed(state.iterations() * kWriteFile);
}
BENCHMARK(BM_DriveWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string chunk(kMiB, 'w');
    int round = 0;
    for (auto _ : state) {
        const fs::path file = f.drive->stagingDir() / ("raw-" + std::to_string(++round));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int64_t at = 0; at < kWriteFile; at += kMiB) {
            if (::pwrite(fd, chunk.data(), chunk.size(), at) != kMiB) state.SkipWithError("pwrite");
        }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kWriteFile);
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// A staging file of the snapshot size, made once.
const fs::path& bigStagingFile() {
    static const fs::path file = [] {
        const fs::path path = fixture().drive->stagingDir() / "big.data";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string chunk(kMiB, 's');
        for (int64_t at = 0; at < snapshotSize(); at += kMiB) {
            chunk[0] = static_cast<char>(at / kMiB);
            if (::pwrite(fd, chunk.data(), chunk.size(), at) != kMiB) std::abort();
        }
        ::fsync(fd);
        ::close(fd);
        return path;
    }();
    return file;
}

bool reflinks(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool shared = ::ioctl(out, FICLONE, in) == 0;
    ::close(in);
    ::close(out);
    fs::remove(to);
    return shared;
}

void BM_Snapshot(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path& source = bigStagingFile();
    int round = 0;
    for (auto _ : state) {
        const fs::path target = f.drive->outboxDir() / ("snap-" + std::to_string(++round));
        if (!f.drive->clone(source, target)) state.SkipWithError("clone failed");
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.counters["reflink"] = reflinks(source, f.drive->outboxDir() / "probe") ? 1 : 0;
    state.SetBytesProcessed(state.iterations() * snapshotSize());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RawCopy(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path& source = bigStagingFile();
    for (auto _ : state) {
        const fs::path target = f.drive->outboxDir() / "raw-copy";
        const int in = ::open(source.c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int64_t left = snapshotSize();
        while (left > 0) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
            if (n <= 0) {
                state.SkipWithError("copy_file_range");
                break;
            }
            left -= n;
        }
        ::fsync(out);
        ::close(in);
        ::close(out);
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * snapshotSize());
}
BENCHMARK(BM_RawCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
