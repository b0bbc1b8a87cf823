/*
 * Runs the real daemon as a child process on a mount point and gives the mounted-drive tests their
 * shared service, account and uploading device. A Mount starts its daemon on construction, so
 * waitMounted() has to succeed before the folder is used; unmount() and stop() then both finish in
 * endOfDaemon(), while kill() leaves the dead mount for the destructor. The suite's state hangs
 * off the static shared_, which stays null where FUSE can't be used. The process-wide data path
 * override points at the uploader's folder, and signIn() moves it only while saving a session. If
 * a daemon won't go, the readers of /proc report what it waits for and who holds the mount.
 */
#include "MountFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "DaemonOptions.h"
#include "MountHelperInfo.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"

namespace fstest {

using namespace std::chrono_literals;

// The variable replaces the whole list: with HC_RANDOM_SEED=46 only seed 46 is played. Text that
// doesn't start with a number makes std::stoul throw.
std::vector<uint32_t> seedsToPlay(std::vector<uint32_t> defaults) {
    if (const char* seedText = std::getenv("HC_RANDOM_SEED"))
        return {static_cast<uint32_t>(std::stoul(seedText))};
    return defaults;
}

// The same size and seed give the same bytes, so a test can compute its expected content again
// instead of keeping it.
std::string patternBytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // The + 1 matters for seed 0, as an xorshift state of 0 would stay 0 for good. From x = 1 the
    // three steps give 8193, 8193 and 270369 (0x42021), so the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

// Returns 0 or the errno of the first failure, so a test can expect a particular error.
int writeWhole(const fs::path& file, int flags, const std::string& bytes) {
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) return errno;
    int failure = 0;
    for (size_t done = 0; done < bytes.size() && failure == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as EIO; otherwise the loop would
        // never end.
        if (n <= 0) failure = n < 0 ? errno : EIO;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // A file system may report a failed write only at close, so that result counts too, but it
    // doesn't replace an earlier error.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    return failure;
}

fs::path daemonPath() {
    return hctest::buildPath("FSModule/halcyrafs");
}

// Returns the reason to skip, or nothing if FUSE can be used. The device is really opened, since
// it may exist and still be denied to this user.
std::optional<std::string> missingFuse() {
    if (!fs::exists("/dev/fuse")) return "no /dev/fuse on this machine";
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse can't be opened here";
    ::close(fd);
    return std::nullopt;
}

// Compares the whole path as text, so `where` must be spelled as in the mount table: a trailing
// slash or a path through a symlink finds nothing.
std::optional<MountEntry> mountAt(const fs::path& where) {
    for (const auto& m : hc::MountHelperInfo::mounts())
        if (m.on == where.string()) return MountEntry{m.from, m.type};
    return std::nullopt;
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    hctest::ChildProcess child(argv);
    RunResult result;
    // Output is read before waiting, as a child blocked on a full pipe would never exit. Each of
    // the two calls gets the full timeout, and a status of -1 stands for no exit in time.
    result.output = child.readAll(timeout);
    result.status = child.wait(timeout).value_or(-1);
    return result;
}

Mount::Mount(fs::path dataFolder, std::vector<std::string> extraArgs) {
    std::vector<std::string> argv = {daemonPath().string(), dataFolder.string(),
                                     point_.path().string(), "-f"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    daemon_ = std::make_unique<hctest::ChildProcess>(argv);
}

// After kill() the flag is still false and the dead mount is still listed, so it is taken down
// here. After stop() only the lazy umount below remains for a mount left behind.
Mount::~Mount() {
    if (!unmounted_ && mountAt(point())) {
        if (!unmount()) ADD_FAILURE() << "the daemon did not end after fusermount3 -u";
    }
    // Last resort, so that no mount outlives the test.
    if (mountAt(point())) hc::MountHelperInfo::run("/usr/bin/umount", {"-l", point().string()}, 30);
}

bool Mount::waitMounted() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mountAt(point())) return true;
        // A zero wait only polls: a daemon that ended during its start fails the test at once
        // instead of after 30 s.
        if (daemon_->wait(0ms)) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

namespace {

// How long a daemon may take to end once it was told to: its own wait for
// uploads under way, and a margin for the rest of its stop (the workers'
// last replies, closing the mirror) in a sanitizer build on two busy cores.
constexpr auto daemonEndLimit =
    std::chrono::seconds(static_cast<int>(hc::shutdownUploadWaitSeconds)) + 90s;

}  // namespace

// Where each thread of a daemon that did not end waits, for the report of
// the test that waited for it.
std::string threadsOf(int pid) {
    std::string out;
    std::error_code failed;
    // With the error_code a process that is already gone gives an empty list instead of an
    // exception.
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        std::string name, waits;
        try {
            name = hctest::readFile(task.path() / "comm");
            waits = hctest::readFile(task.path() / "wchan");
        } catch (const std::exception&) {
            continue;  // ended meanwhile
        }
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // An empty wchan or "0" means the thread isn't blocked in the kernel.
        out += "\n  " + task.path().filename().string() + " " + name + ": " +
               (waits.empty() || waits == "0" ? "running" : waits);
    }
    return out;
}

// The processes that hold something under `point` (their working or root
// folder, an open file, a mapping), which keeps the kernel from unmounting.
std::string holdersOf(const fs::path& point) {
    const std::string under = point.string();
    const auto inside = [&](const std::string& p) {
        // The added slash keeps a sibling out: for /tmp/m, /tmp/m/a is inside but /tmp/m2 is not.
        return p == under || p.starts_with(under + "/");
    };
    std::string out;
    std::error_code failed;
    for (const auto& proc : fs::directory_iterator("/proc", failed)) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<std::string> held;
        // Links that can't be read come back as empty paths, which never count as inside, so other
        // users' processes are passed over.
        std::error_code ignored;
        for (const char* link : {"cwd", "root"})
            if (inside(fs::read_symlink(proc.path() / link, ignored).string()))
                held.push_back(link);
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ignored)) {
            const std::string target = fs::read_symlink(fd.path(), ignored).string();
            if (inside(target))
                held.push_back("fd " + fd.path().filename().string() + " " + target);
        }
        if (held.empty()) continue;
        std::string name;
        try {
            name = hctest::readFile(proc.path() / "cmdline");
        } catch (const std::exception&) {
        }
        // The kernel separates the arguments in cmdline with NUL bytes, which would cut the text
        // short when printed through %s.
        std::replace(name.begin(), name.end(), '\0', ' ');
        out += "\n  " + pid + " " + name.substr(0, 160) + ":";
        for (const std::string& what : held) out += " [" + what + "]";
    }
    return out.empty() ? " none found" : out;
}

std::optional<int> Mount::unmount() {
    unmounted_ = true;
    // One deadline covers both the retries and the wait for the daemon's end, so a busy mount
    // doesn't double the time allowed.
    const auto deadline = std::chrono::steady_clock::now() + daemonEndLimit;
    // fusermount3 refuses while the mount is busy: asked again until the
    // daemon's time runs out, and its last answer is reported.
    for (;;) {
        const auto result =
            hc::MountHelperInfo::run("/usr/bin/fusermount3", {"-u", point().string()}, 30);
        // A failed call is also fine if the mount has gone in the meantime.
        if (result.status == 0 || !mountAt(point())) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "fusermount3 -u %s failed (%d): %s; held by:%s\n", point().c_str(),
                         result.status, result.output.c_str(), holdersOf(point()).c_str());
            break;
        }
        // Doubles as the pause between two tries, and stops asking once the daemon has ended by
        // itself.
        if (daemon_->wait(500ms)) break;
    }
    return endOfDaemon(deadline);
}

// Sends the signal without calling fusermount3, so the test sees how the daemon ends on its own.
std::optional<int> Mount::stop(int signal) {
    unmounted_ = true;
    daemon_->signal(signal);
    return endOfDaemon(std::chrono::steady_clock::now() + daemonEndLimit);
}

std::optional<int> Mount::endOfDaemon(std::chrono::steady_clock::time_point deadline) {
    // If the retries used up the time, the difference is negative; it is raised to zero, which
    // still picks up a daemon that has already ended. An empty result means it is still running.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    std::optional<int> status =
        daemon_->wait(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!status)
        std::fprintf(stderr,
                     "halcyrafs (%d) did not end within %lld s; mounted: %s; its threads:%s\n",
                     daemon_->pid(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(daemonEndLimit).count()),
                     mountAt(point()) ? "yes" : "no", threadsOf(daemon_->pid()).c_str());
    return status;
}

// SIGKILL can't be caught, so the daemon gets no chance to flush or unmount. The wait lets the
// process be gone before a test starts another on the same data folder.
void Mount::kill() {
    daemon_->signal(SIGKILL);
    daemon_->wait(30s);
}

const std::string& MountedDriveSuite::baseURL() {
    return shared_->service.baseURL();
}

// SessionStore saves under the current override, so it is switched to `dataFolder` and then back.
// The uploader must exist by now, because its folder is what gets restored.
void MountedDriveSuite::signIn(const fs::path& dataFolder) {
    hc::HCPaths::setSharedOverride(dataFolder);
    hc::SessionStore::save(shared_->account.session(baseURL()));
    hc::HCPaths::setSharedOverride(shared_->uploader->dir.path());
}

hc::LocalNode MountedDriveSuite::upload(const std::string& parentId, const std::string& name,
                                        const std::string& bytes) {
    // The counter gives each upload a local file of its own, even when the same name is uploaded
    // twice.
    const fs::path file = shared_->uploader->dir / ("upload-" + std::to_string(++shared_->uploads));
    hctest::writeFile(file, bytes);
    return shared_->uploader->engine->upload({.file = file, .parentId = parentId, .name = name});
}

void MountedDriveSuite::SetUpTestSuite() {
    SetUpTestSuite(hctest::DevServerOptions{});
}

void MountedDriveSuite::SetUpTestSuite(hctest::DevServerOptions options) {
    if (missingFuse()) return;
    // The order matters: the account needs the service's URL, the uploader needs the account, and
    // signIn() needs both.
    shared_ = new Shared(std::move(options));
    shared_->account = enginetest::newAccount(baseURL());
    shared_->uploader = std::make_unique<enginetest::Drive>(shared_->account.session(baseURL()));
    hc::HCPaths::setSharedOverride(shared_->uploader->dir.path());
    signIn(shared_->data.path());
}

void MountedDriveSuite::TearDownTestSuite() {
    // The mount goes first, while the service and the data folder its daemon uses still exist. A
    // suite that was never set up passes through with shared_ null.
    if (shared_) shared_->mount.reset();
    hc::HCPaths::setSharedOverride(std::nullopt);
    delete shared_;
    shared_ = nullptr;
}

void DaemonTest::SetUp() {
    // A machine without FUSE skips the test, but a missing daemon binary fails it, so a broken
    // build isn't taken for a skip.
    if (auto why = missingFuse()) GTEST_SKIP() << *why;
    ASSERT_TRUE(fs::exists(daemonPath())) << daemonPath();
}

}  // namespace fstest
