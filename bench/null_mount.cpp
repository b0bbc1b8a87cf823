// The machine's ceiling for reads through FUSE: a file system that keeps one
// file of HC_BENCH_NULL_MIB MiB (default 1024) and answers every read at once
// from one buffer in memory, mounted over /dev/fuse with the disk's own
// settings (1 MiB requests and read-ahead, the mount's read_ahead_kb raised to
// 1024 when run as root). What a sequential read of it reaches is what any
// daemon on this machine could reach before it does any work of its own.
//
//  - BM_NullSequential: the file read from start to end in reads of 1 MiB,
//    its pages dropped from the kernel's cache first; MB/s.
//
// Needs root (or a usable /dev/fuse and fusermount3).

#define FUSE_USE_VERSION 314
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr fuse_ino_t fileInode = 2;
constexpr unsigned requestSize = 1 << 20;

int64_t fileSize() {
    const char* mib = std::getenv("HC_BENCH_NULL_MIB");
    return (mib ? std::atoll(mib) : 1024) << 20;
}

// The bytes every read answers with, whatever its offset.
const std::vector<char>& block() {
    static const std::vector<char> bytes(requestSize, 'x');
    return bytes;
}

struct stat attributesOf(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = fileSize();
    }
    return st;
}

void onInit(void*, fuse_conn_info* conn) {
    conn->max_write = requestSize;
    conn->max_readahead = requestSize;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, "file") != 0)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param entry{};
    entry.ino = fileInode;
    entry.attr = attributesOf(fileInode);
    entry.attr_timeout = 60;
    entry.entry_timeout = 60;
    fuse_reply_entry(req, &entry);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const struct stat st = attributesOf(ino);
    fuse_reply_attr(req, &st, 60);
}

void onOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void onRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    const int64_t left = std::max<int64_t>(0, fileSize() - offset);
    const size_t length = std::min<size_t>({size, static_cast<size_t>(left), block().size()});
    fuse_reply_buf(req, block().data(), length);
}

// The null file system, mounted for the program's life.
class NullMount {
  public:
    NullMount() {
        char folder[] = "/tmp/halcyra-null-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        point_ = folder;
        fuse_lowlevel_ops ops{};
        ops.init = onInit;
        ops.lookup = onLookup;
        ops.getattr = onGetattr;
        ops.open = onOpen;
        ops.read = onRead;
        std::string name = "bench_null_mount";
        std::string options = "-ofsname=halcyra-null,subtype=null";
        char* argv[] = {name.data(), options.data()};
        fuse_args args = FUSE_ARGS_INIT(2, argv);
        session_ = fuse_session_new(&args, &ops, sizeof ops, nullptr);
        if (session_ == nullptr || fuse_session_mount(session_, point_.c_str()) != 0) std::abort();
        loop_ = std::thread([this] {
            fuse_loop_config* config = fuse_loop_cfg_create();
            fuse_session_loop_mt(session_, config);
            fuse_loop_cfg_destroy(config);
        });
        raiseReadAhead();
    }
    ~NullMount() {
        fuse_session_exit(session_);
        fuse_session_unmount(session_);
        loop_.join();
        fuse_session_destroy(session_);
        std::filesystem::remove(point_);
    }

    std::filesystem::path file() const { return point_ / "file"; }

  private:
    // As halcyrafs does when it may: requests of a piece instead of 128 KiB.
    void raiseReadAhead() const {
        struct stat st {};
        if (geteuid() != 0 || ::stat(point_.c_str(), &st) != 0) return;
        std::ofstream setting("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                              std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
        setting << 1024;
    }

    std::filesystem::path point_;
    fuse_session* session_ = nullptr;
    std::thread loop_;
};

NullMount& mount() {
    static NullMount* m = new NullMount();
    return *m;
}

void BM_NullSequential(benchmark::State& state) {
    const std::filesystem::path file = mount().file();
    std::vector<char> buffer(requestSize);
    int64_t total = 0;
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) return state.SkipWithError("open failed");
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += n;
        ::close(fd);
        if (n < 0) return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(total);
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NullSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete &mount();
    benchmark::Shutdown();
    return 0;
}
