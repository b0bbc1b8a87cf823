// The streaming drive over the service held in memory, driven by a seeded
// scheduler: the kernel's calls (through the volume, as the daemon makes
// them), the drive's tasks (upload chains, the outbox runner, syncs), passes
// of the background loop and another device's changes run one at a time, on
// this thread, in an order a PRNG chooses. A kernel call may also run in the
// middle of an upload, between sending its parts and completing it, and
// another device's change may come between the kernel's lookup of a name and
// its open or create of it. After every step the drive must list what a
// plain model of the tree holds; at the end, once every upload is done, the
// service must hold it too, and so must a drive built anew over the same
// data folder.
//
// HC_RANDOM_SEED=n replays seed n alone; HC_SIM_SEEDS=n plays seeds 1 ... n
// (the full tier plays more than the fixed range below). HC_SIM_CRASH=1
// stops the drive mid-run as a killed daemon stops, rather than unmounting.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Engine/Engine.h"
#include "ForwardingFileSystem.h"
#include "HalcyraVolume.h"
#include "Mirror/DriveMirror.h"
#include "SimulationService.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"
#include "Support/Task.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's defaults for this program; ASAN_OPTIONS still
// overrides each. A run makes millions of short-lived allocations: a freed
// block waits in a quarantine of 16 MB (not 256) before its memory is used
// again, and each allocation keeps the 10 innermost frames of its stack (not
// 30). Both cut the time per seed by about a quarter; a use after free is
// still caught while the block waits, and a replay can ask for more.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=10";
}
#endif

namespace simtest {
namespace {

namespace fs = std::filesystem;
using hc::HalcyraVolume;
using hc::StreamingDrive;

// Seeds every CI run plays, and the crash blocks as many: 2,000 seeds in about
// 80 s of two cores under the address sanitizer, the program's four CTest
// entries side by side (about 160 s of one core); more with HC_SIM_SEEDS.
constexpr uint32_t ciSeeds = 1000;
// Kernel calls, tasks and passes per seed before the final drain.
constexpr int stepsPerSeed = 120;
// Of the kernel's opens at the top level, the share that another device's
// version of the file (or a file of its own under a free name) overtakes
// between the lookup and the open or create.
constexpr int arrivalPercent = 10;

// Seeds that fail on today's drive, played only by the disabled test below.
// Unmounted as the daemon does it: none in seeds 1 ... 1000. Stopped mid-run
// as a killed daemon stops: none in seeds 1 ... 1000.
struct KnownFailure {
    uint32_t seed;
    bool crash;
};
const std::vector<KnownFailure> knownFailures = {};

// A failure of the run, carrying where it happened.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- the plain model of the tree ----

struct ModelNode {
    bool dir = false;
    std::string name;
    int parent = -1;
    std::string data;
    // The modification time set last, while no write came after it.
    std::optional<int64_t> mtime;
    bool alive = true;
    // Rewritten by another device while this disk had it: its bytes are no
    // longer the model's to know, this disk leaves it alone but for the
    // writes of the opens it holds, and at the end each of the other
    // device's versions must be on the service, at its name or in a
    // conflicted copy beside it.
    bool contested = false;
    std::vector<std::string> mustSurvive;
    // The bytes the service held when the other device's version replaced
    // them; none when it held none of this disk's. This disk's bytes at the
    // end (`data`) must survive too, unless they are these.
    std::optional<std::string> replaced;
    // This disk's writes since then on the other device's bytes, for a file
    // the service held as the disk had it: when the version the open showed
    // is gone from the service before a write needs its bytes, and was never
    // read here, the drive builds its copy on the other device's version,
    // if that has the size the kernel placed the writes by. Either this or
    // `data` must survive. Set by the first write.
    bool onTheirsAllowed = false;
    std::optional<std::string> onTheirs;
    // With another size, the drive refused that first write (ESTALE), as
    // it must every later one: the version shown is gone, and the other
    // device's bytes would put this disk's (an append at the end the
    // kernel holds) where nobody wrote them.
    bool refused = false;
    // The other device's node that took the name after the kernel's lookup
    // found it free and before its create: that node keeps the name and its
    // bytes (mustSurvive), and this disk's new file is beside it under a
    // name the service numbered, with `data`.
    std::optional<std::string> arrived;
};

class Model {
  public:
    Model() { nodes_[0] = ModelNode{.dir = true}; }

    ModelNode& at(int id) { return nodes_.at(id); }
    const ModelNode& at(int id) const { return nodes_.at(id); }

    // The live child holding `name` in any case.
    std::optional<int> child(int folder, std::string_view name) const {
        const std::string key = hc::nameKey(name);
        for (const auto& [id, node] : nodes_)
            if (node.alive && node.parent == folder && hc::nameKey(node.name) == key) return id;
        return std::nullopt;
    }
    std::vector<int> children(int folder) const {
        std::vector<int> out;
        for (const auto& [id, node] : nodes_)
            if (node.alive && node.parent == folder) out.push_back(id);
        return out;
    }
    std::vector<int> live(bool dirs) const {
        std::vector<int> out;
        for (const auto& [id, node] : nodes_)
            if (id != 0 && node.alive && node.dir == dirs) out.push_back(id);
        return out;
    }
    // The files this disk still changes: live and not contested.
    std::vector<int> editable() const {
        std::vector<int> out;
        for (int id : live(false))
            if (!nodes_.at(id).contested) out.push_back(id);
        return out;
    }
    bool contested(std::optional<int> id) const { return id && nodes_.at(*id).contested; }
    int add(int folder, std::string name, bool dir) {
        const int id = next_++;
        nodes_[id] = ModelNode{.dir = dir, .name = std::move(name), .parent = folder};
        return id;
    }
    void remove(int id) {
        nodes_.at(id).alive = false;
        for (int below : children(id)) remove(below);
    }
    std::string path(int id) const {
        if (id == 0) return "/";
        const ModelNode& node = nodes_.at(id);
        return (node.parent == 0 ? "/" : path(node.parent) + "/") + node.name;
    }
    // Items that stay on this computer: their own name, or a folder's, says so.
    bool localOnly(int id) const {
        for (int at = id; at > 0; at = nodes_.at(at).parent)
            if (StreamingDrive::isLocalOnly(nodes_.at(at).name)) return true;
        return false;
    }
    // After a restart: local-only items were never anywhere but here.
    void dropLocalOnly() {
        for (auto& [id, node] : nodes_)
            if (id != 0 && node.alive && localOnly(id)) remove(id);
    }

  private:
    std::map<int, ModelNode> nodes_;
    int next_ = 1;
};

// A deterministic source of 64-bit draws for the drive's item ids.
class Draws {
  public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    uint64_t operator()() {
        std::lock_guard guard(mutex_);
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

  private:
    std::mutex mutex_;
    uint64_t state_;
};

// The run's data folder: in memory where the system has a tmpfs, so that the
// mirror's and the staging files' syncs cost nothing; removed at the end.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "halcyra-sim-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The run's file layer: the data folder's real files, with syncs that do
// nothing. A crash here is a killed daemon, whose written bytes the system
// keeps whether they were synced or not, so no run can tell a sync from
// none; each would still cost a call.
class UnsyncedFiles final : public stagingtest::ForwardingFileSystem {
  public:
    void fsync(int) override {}
    void fdatasync(int) override {}
    void syncFolder(const fs::path&) override {}
};

const std::vector<std::string> fileNames = {"a.txt", "A.txt", "b.txt",
                                            "B.TXT", "c.bin", ".DS_Store"};
const std::vector<std::string> folderNames = {"d1", "D1", "d2"};

// ---- one seeded run ----

class Run {
  public:
    // With `crash`, the drive stops mid-run without waiting for its
    // uploads, as a killed daemon does; else it is unmounted as the daemon
    // does it, once the uploads are done.
    Run(uint32_t seed, bool crash) : seed_(seed), crash_(crash), random_(seed), draws_(seed) {}

    ~Run() { stopDrive(); }

    void play() {
        startDrive();
        for (int i = 0; i < stepsPerSeed; ++i) step();
        note("drain");
        drain();
        checkService();
        note("restart");
        restart();
        check(true);
        drain();
        checkService();
    }

    // The last steps, for a failure's message.
    std::string history() const {
        std::ostringstream out;
        for (const std::string& line : log_) out << "  " << line << "\n";
        return out.str();
    }

  private:
    struct Handle {
        int node = 0;
        uint64_t inode = 0;
    };

    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(random_() % n); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[below(from.size())];
    }

    [[noreturn]] void fail(const std::string& what) {
        throw Failure("seed " + std::to_string(seed_) + ", step " + std::to_string(step_) + " (" +
                      current_ + "): " + what);
    }
    void note(std::string what) {
        current_ = std::move(what);
        logLine(std::to_string(step_) + ": " + current_);
    }
    void logLine(std::string line) {
        log_.push_back(std::move(line));
        if (log_.size() > 150) log_.pop_front();
    }

    // ---- the drive's life ----

    std::shared_ptr<hc::DriveMirror> openMirror() {
        return std::make_shared<hc::DriveMirror>(data_.path() / "drive.sqlite");
    }

    void startDrive() {
        pool_ = hc::TaskPool::withoutWorkers();
        mirror_ = openMirror();
        if (service_) {
            service_->bind(mirror_);
        } else {
            service_ = std::make_shared<SimulationService>(mirror_);
            service_->onCall = [this](std::string_view call) { duringCall(call); };
        }
        drive_ = StreamingDrive::make(data_.path(), {.mirror = mirror_,
                                                     .cacheLimitBytes = 1'000'000'000,
                                                     .clock = [this] { return now_; },
                                                     .files = files_,
                                                     .service = service_,
                                                     .pool = pool_,
                                                     .backgroundThread = false,
                                                     .random = [this] { return draws_(); }});
        // The drive's own log lines go into the steps, to tell why.
        drive_->setLog([this](const std::string& line) { logLine("  drive: " + line); });
        drive_->activate();
        drive_->startBackground(20.0);
        volume_ = std::make_unique<HalcyraVolume>(drive_, hc::VolumeOwner{}, 1);
        folderInodes_.clear();
    }

    void stopDrive() {
        if (!drive_) return;
        closeAll();
        volume_.reset();
        drive_->stop();
        drive_.reset();
        pool_.reset();
    }

    // The disk unmounted (every open file released first) and mounted again
    // over the same data folder: queued uploads end cancelled and are taken
    // up again by the new drive's recovery.
    void restart() {
        stopDrive();
        model_.dropLocalOnly();
        startDrive();
    }

    // ---- scheduling ----

    void step() {
        ++step_;
        now_ += std::chrono::seconds(1);
        const size_t choice = below(100);
        const size_t queued = pool_->queued();
        if (choice < 45 || (choice < 85 && queued == 0)) {
            kernelCall(false);
        } else if (choice < 85) {
            const size_t index = below(queued);
            note("task " + std::to_string(index) + " of " + std::to_string(queued));
            inTask_ = true;
            pool_->runQueued(index);
            inTask_ = false;
            rethrow();
        } else if (choice < 93) {
            note("loop pass");
            drive_->runBackgroundPass();
            rethrow();
        } else if (choice < 99) {
            remoteChange();
        } else {
            note(crash_ ? "crash and start again" : "unmount and mount again");
            if (!crash_) drain();
            restart();
            // Before any upload of the new start: every file shows what was
            // acknowledged, also those whose snapshots still wait.
            check(true);
        }
        rethrow();
        check(step_ % 10 == 0);
    }

    // Inside one of the drive's calls to the service, made by a task: as an
    // upload starts, and between its parts and its completion, the kernel
    // may go on; once the service made the node, before the drive binds it
    // (the item's chain is held by this very thread then), the disk is
    // listed. A failure found there is kept and thrown once the task is
    // over: the drive would take it for a failed upload.
    void duringCall(std::string_view call) {
        const bool completed = call == "upload.completed";
        if ((call != "upload" && call != "upload.complete" && !completed) || !inTask_ ||
            nested_ || draining_ || failure_ || !drive_ || !chance(50))
            return;
        nested_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{nested_};
        const std::string outer = current_;
        try {
            for (int n = 1 + static_cast<int>(below(2)); n > 0; --n) {
                ++step_;
                // Or another device saves a file, maybe the one uploading.
                if (completed) {
                    note("list every folder");
                } else if (chance(25)) {
                    contest(false);
                } else {
                    kernelCall(true);
                }
                check(false);
            }
        } catch (const Failure& f) {
            failure_ = f;
            return;
        }
        note(outer.substr(0, outer.find(" (goes on)")) + " (goes on)");
    }

    // A failure found within one of the drive's calls.
    void rethrow() {
        if (failure_) throw *failure_;
    }

    // Every queued task and loop pass until nothing is left to upload.
    void drain() {
        closeAll();
        draining_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{draining_};
        for (int round = 0; round < 200; ++round) {
            drive_->runBackgroundPass();
            while (const size_t queued = pool_->queued()) pool_->runQueued(below(queued));
            if (pool_->queued() == 0 && drive_->pendingUploadCount() == 0 &&
                !drive_->hasUploadsInFlight())
                return;
            now_ += std::chrono::seconds(20);
        }
        fail("the uploads never ended: " + std::to_string(drive_->pendingUploadCount()) +
             " pending, " + std::to_string(drive_->uploadsInFlight()) + " in the outbox");
    }

    // ---- the kernel's calls ----

    uint64_t inodeOf(int id) {
        if (id == 0) return HalcyraVolume::rootInode;
        const uint64_t parent = inodeOf(model_.at(id).parent);
        return volume_->lookup(parent, model_.at(id).name).st_ino;
    }

    // Runs a kernel call the model says succeeds.
    template <class F>
    auto expectOK(F call) {
        try {
            return call();
        } catch (const std::exception& e) {
            fail("answered errno " + std::to_string(StreamingDrive::errnoFor(e)) + " (" + e.what() +
                 ")");
        }
    }
    // Runs a kernel call the model says fails with `code`.
    void expectErrno(int code, const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            const int got = StreamingDrive::errnoFor(e);
            if (got != code)
                fail("answered errno " + std::to_string(got) + ", not " + std::to_string(code));
            return;
        }
        fail("succeeded, but errno " + std::to_string(code) + " was due");
    }

    std::vector<int> folders() {
        std::vector<int> out{0};
        for (int id : model_.live(true)) out.push_back(id);
        return out;
    }

    void closeHandles(int node) {
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (it->node == node) {
                volume_->release(it->inode, true, true);
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void closeAll() {
        for (const Handle& h : handles_) volume_->release(h.inode, true, true);
        handles_.clear();
    }

    // One call as the kernel makes it. Within an upload (`nested`) only calls
    // that never wait for another task of the drive, renames most.
    void kernelCall(bool nested) {
        if (nested && chance(40)) return rename();
        switch (below(nested ? 6 : 13)) {
            case 0:
                return write();
            case 1:
                return closeOne();
            case 2:
                return setTime();
            case 3:
                return truncate();
            case 4:
                return rename();
            case 5:
                return unlink();
            case 6:
                return openFile();
            case 7:
                return openFile();
            case 8:
                return write();
            case 9:
                return makeFolder();
            case 10:
                return removeFolder();
            case 11:
                return readBack();
            default:
                return syncOrList();
        }
    }

    void openFile() {
        const int folder = pick(folders());
        const std::string name = pick(fileNames);
        const bool truncate = chance(30);
        const bool append = !truncate && chance(30);
        note("open " + model_.path(folder) + " / " + name +
             (truncate ? " O_TRUNC" : append ? " O_APPEND" : ""));
        const std::optional<int> existing = model_.child(folder, name);
        if (model_.contested(existing)) return;
        if (existing && model_.at(*existing).dir) {
            expectErrno(EEXIST, [&] { volume_->createOrOpen(inodeOf(folder), name, truncate); });
            return;
        }
        // The kernel looks the exact name up first: found, it is opened (and
        // emptied for O_TRUNC); else it asks for a create. Now and then
        // another device's version of the file, or a file of its own under
        // the name, comes through this disk's feed in between, unseen by
        // the kernel.
        const bool arriving = !nested_ && chance(arrivalPercent);
        std::optional<std::string> arrived;
        uint64_t inode = 0;
        expectOK([&] {
            const uint64_t parent = inodeOf(folder);
            try {
                inode = volume_->lookup(parent, name).st_ino;
                if (arriving && existing) versionArrives(*existing, inode);
                if (truncate) volume_->setAttributes(inode, 0, std::nullopt);
            } catch (const std::system_error& e) {
                if (e.code().value() != ENOENT) throw;
                if (arriving && !existing) arrived = fileArrives(parent, name);
                inode = volume_->createOrOpen(parent, name, truncate).st_ino;
            }
            volume_->open(inode, true, true);
        });
        const int id = existing ? *existing : model_.add(folder, name, false);
        if (arrived) {
            ModelNode& file = model_.at(id);
            file.contested = true;
            file.arrived = arrived;
            file.mustSurvive.push_back(theirsFor(name));
        }
        if (truncate) {
            // Emptied, whatever it held: the time is the drive's to set.
            model_.at(id).data.clear();
            model_.at(id).mtime.reset();
            model_.at(id).onTheirsAllowed = false;
        }
        handles_.push_back({id, inode});
        // Written at once, at the end the kernel holds: the size its lookup
        // was shown, also when another device's version came in between.
        if (append) writeTo(handles_.back(), true);
    }

    void write() {
        if (handles_.empty()) return openFile();
        writeTo(pick(handles_), chance(25));
    }

    // A write through the handle: now and then past the first piece of the
    // file, or a longer run; an append at the end of the file as the kernel
    // holds it, the size it was shown (for a file another device rewrote
    // since, unseen) and this disk's writes.
    void writeTo(const Handle& h, bool append) {
        ModelNode& node = model_.at(h.node);
        const size_t at = append ? node.data.size() : chance(5) ? below(1'300'000) : below(70'000);
        const size_t size = 1 + below(chance(5) ? 120'000 : 4000);
        const char fill = static_cast<char>('a' + below(26));
        // fill, fill + 1, ... fill + 6, over and over: seven bytes, doubled.
        std::string bytes;
        bytes.reserve(size + 7);
        for (char c = 0; c < 7; ++c) bytes += static_cast<char>(fill + c);
        while (bytes.size() < size)
            bytes.append(bytes, 0, std::min(bytes.size(), size - bytes.size()));
        bytes.resize(size);
        note(std::string(append ? "append " : "write ") + std::to_string(bytes.size()) + " at " +
             std::to_string(at) + " to " + model_.path(h.node));
        // The first write since another device's version arrived, when that
        // version's size is not the one the kernel holds: built on the
        // version shown (its bytes still in the piece cache) or refused.
        const bool mayBeRefused = node.onTheirsAllowed && !node.onTheirs &&
                                  node.mustSurvive.back().size() != node.data.size();
        int64_t written = 0;
        if (mayBeRefused || node.refused) {
            int refusal = 0;
            try {
                written = volume_->write(h.inode, at, bytes);
            } catch (const std::exception& e) {
                refusal = StreamingDrive::errnoFor(e);
            }
            if (refusal == ESTALE) {
                node.refused = true;
                return;
            }
            if (refusal != 0)
                fail("answered errno " + std::to_string(refusal) + ", not ESTALE or success");
            if (node.refused) fail("went through after an earlier write was refused");
            node.onTheirsAllowed = false;
        } else {
            written = expectOK([&] { return volume_->write(h.inode, at, bytes); });
        }
        if (written != static_cast<int64_t>(bytes.size())) fail("wrote " + std::to_string(written));
        const auto writeInto = [&](std::string& into) {
            if (into.size() < at + bytes.size()) into.resize(at + bytes.size(), '\0');
            into.replace(at, bytes.size(), bytes);
        };
        writeInto(node.data);
        if (node.onTheirsAllowed) {
            if (!node.onTheirs) node.onTheirs = node.mustSurvive.back();
            writeInto(*node.onTheirs);
        }
        node.mtime.reset();
    }

    void closeOne() {
        if (handles_.empty()) return;
        const size_t index = below(handles_.size());
        const Handle h = handles_[index];
        note("close " + model_.path(h.node));
        handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index));
        expectOK([&] {
            volume_->release(h.inode, true, true);
            return 0;
        });
    }

    void setTime() {
        const std::vector<int> files = model_.editable();
        if (files.empty()) return;
        const int id = pick(files);
        const int64_t ms = 1'100'000'000'000 + static_cast<int64_t>(below(1'000'000)) * 1000;
        note("set the time of " + model_.path(id) + " to " + std::to_string(ms));
        expectOK(
            [&] { return volume_->setAttributes(inodeOf(id), std::nullopt, hc::Clock::date(ms)); });
        model_.at(id).mtime = ms;
    }

    void truncate() {
        const std::vector<int> files = model_.editable();
        if (files.empty()) return;
        const int id = pick(files);
        const size_t size = below(model_.at(id).data.size() + 5000);
        note("truncate " + model_.path(id) + " to " + std::to_string(size));
        expectOK([&] {
            return volume_->setAttributes(inodeOf(id), static_cast<int64_t>(size), std::nullopt);
        });
        model_.at(id).data.resize(size, '\0');
        model_.at(id).mtime.reset();
    }

    void rename() {
        const std::vector<int> files = model_.editable();
        if (files.empty()) return;
        const int id = pick(files);
        const int to = pick(folders());
        const std::string name = pick(fileNames);
        const std::optional<int> target = model_.child(to, name);
        if (model_.contested(target)) return;
        const int from = model_.at(id).parent;
        note("rename " + model_.path(id) + " to " + model_.path(to) + " / " + name);
        if (target && model_.at(*target).dir) {
            expectErrno(EISDIR, [&] {
                volume_->rename(inodeOf(from), model_.at(id).name, inodeOf(to), name,
                                HalcyraVolume::RenameMode::replace);
            });
            return;
        }
        if (target && *target != id) closeHandles(*target);
        const bool toLocal = StreamingDrive::isLocalOnly(name) && !model_.localOnly(id);
        try {
            volume_->rename(inodeOf(from), model_.at(id).name, inodeOf(to), name,
                            HalcyraVolume::RenameMode::replace);
        } catch (const std::exception& e) {
            // A file the service holds can't be taken off it by a rename.
            if (toLocal && StreamingDrive::errnoFor(e) == EPERM) return;
            fail("answered errno " + std::to_string(StreamingDrive::errnoFor(e)) + " (" + e.what() +
                 ")");
        }
        if (target && *target != id) model_.remove(*target);
        model_.at(id).parent = to;
        model_.at(id).name = name;
    }

    void unlink() {
        const std::vector<int> files = model_.editable();
        if (files.empty()) return;
        const int id = pick(files);
        note("unlink " + model_.path(id));
        closeHandles(id);
        expectOK([&] {
            volume_->remove(inodeOf(model_.at(id).parent), model_.at(id).name, false);
            return 0;
        });
        model_.remove(id);
    }

    void makeFolder() {
        const std::string name = pick(folderNames);
        note("mkdir /" + name);
        if (model_.child(0, name)) {
            expectErrno(EEXIST, [&] { volume_->create(HalcyraVolume::rootInode, name, true); });
            return;
        }
        expectOK([&] { return volume_->create(HalcyraVolume::rootInode, name, true); });
        model_.add(0, name, true);
    }

    void removeFolder() {
        const std::vector<int> dirs = model_.live(true);
        if (dirs.empty()) return;
        const int id = pick(dirs);
        note("rmdir " + model_.path(id));
        if (!model_.children(id).empty()) {
            expectErrno(ENOTEMPTY, [&] {
                volume_->remove(HalcyraVolume::rootInode, model_.at(id).name, true);
            });
            return;
        }
        expectOK([&] {
            volume_->remove(HalcyraVolume::rootInode, model_.at(id).name, true);
            return 0;
        });
        model_.remove(id);
    }

    void readBack() {
        const std::vector<int> files = model_.editable();
        if (files.empty()) return;
        const int id = pick(files);
        note("read " + model_.path(id));
        compareContents(id);
    }

    void syncOrList() {
        if (chance(30)) {
            note("sync the whole disk");
            expectOK([&] {
                volume_->fsync(HalcyraVolume::rootInode);
                return 0;
            });
            return;
        }
        const int folder = pick(folders());
        note("list " + model_.path(folder));
        expectOK([&] { return volume_->listing(inodeOf(folder)); });
    }

    // ---- another device ----

    // What another device writes to the file `name` at this step.
    std::string theirsFor(const std::string& name) const {
        return "another device's version of " + name + " at step " + std::to_string(step_);
    }

    // Another device writes the model's file `id`, which the kernel just
    // looked up as `inode`, and this disk's poll brings that version in
    // before the kernel's next call on the file: the disk's edit goes on
    // from the bytes the kernel was shown. Both must survive.
    void versionArrives(int id, uint64_t inode) {
        const std::optional<std::string> nodeId = drive_->nodeId(HalcyraVolume::itemOf(inode));
        const std::optional<hc::LocalNode> node = nodeId ? service_->node(*nodeId) : std::nullopt;
        if (!node || node->isFolder || node->isDeleted() || node->purged || model_.localOnly(id))
            return;
        ModelNode& file = model_.at(id);
        logLine(std::to_string(step_) + ":   another device rewrites " + model_.path(id) +
                ", which this disk's poll brings in");
        const std::shared_ptr<const std::string> held =
            node->contentId ? service_->contents(*node->contentId) : nullptr;
        file.contested = true;
        file.replaced = held ? std::optional(*held) : std::nullopt;
        file.onTheirsAllowed = file.replaced == file.data;
        file.mustSurvive.push_back(theirsFor(file.name));
        service_->remoteWrite(node->id, file.mustSurvive.back());
        drive_->pollRemote();
    }

    // Another device makes a file `name` in the folder `parent` the kernel
    // just found without it, and this disk's poll brings it in before the
    // kernel's create. Answers that file's node, none when the service
    // holds the name already or the folder is not on it yet.
    std::optional<std::string> fileArrives(uint64_t parent, const std::string& name) {
        if (StreamingDrive::isLocalOnly(name)) return std::nullopt;
        const std::optional<std::string> folder =
            drive_->nodeIdOfDir(HalcyraVolume::itemOf(parent));
        if (!folder) return std::nullopt;
        const std::optional<hc::LocalNode> node = service_->node(*folder);
        if (!node || node->isDeleted() || node->purged) return std::nullopt;
        const std::string key = hc::nameKey(name);
        for (const hc::LocalNode& child : service_->liveChildren(*folder))
            if (hc::nameKey(child.name) == key) return std::nullopt;
        logLine(std::to_string(step_) + ":   another device makes " + name +
                ", which this disk's poll brings in");
        const hc::LocalNode made = service_->remoteCreateFile(*folder, name, theirsFor(name));
        drive_->pollRemote();
        return made.id;
    }

    void remoteChange() {
        // Only names of its own, so that the model stays plain: another
        // device's file is never one this disk writes.
        const std::vector<hc::LocalNode> top = service_->liveChildren("root");
        std::vector<hc::LocalNode> mine;
        for (const hc::LocalNode& node : top)
            if (node.name.rfind("remote-", 0) == 0) mine.push_back(node);
        const size_t choice = below(5);
        if (choice == 4) return contest(true);
        if (mine.empty() || choice == 0) {
            const std::string name = "remote-" + std::to_string(++remoteNames_) + ".txt";
            note("another device adds /" + name);
            service_->remoteCreateFile("root", name, "from another device " + name);
        } else if (choice == 1) {
            const hc::LocalNode& node = pick(mine);
            note("another device rewrites /" + node.name);
            service_->remoteWrite(node.id, node.name + " again, longer than before");
        } else if (choice == 2) {
            const hc::LocalNode& node = pick(mine);
            const std::string name = "remote-" + std::to_string(++remoteNames_) + ".txt";
            note("another device renames /" + node.name + " to " + name);
            service_->remoteMove(node.id, "root", name);
        } else {
            const hc::LocalNode& node = pick(mine);
            note("another device deletes /" + node.name);
            service_->remoteTrash(node.id);
        }
    }

    // The live node of the service that the disk's file at the model's
    // place of `id` stands for; none for a file not on the service yet.
    std::optional<hc::LocalNode> boundNode(int id) {
        const std::optional<std::string> nodeId =
            drive_->nodeId(HalcyraVolume::itemOf(expectOK([&] { return inodeOf(id); })));
        std::optional<hc::LocalNode> node = nodeId ? service_->node(*nodeId) : std::nullopt;
        if (!node || node->isDeleted() || node->purged) return std::nullopt;
        return node;
    }

    // Another device writes a file this disk has. Within an upload call, a
    // file none of this disk's opens holds. As a step of its own, a file
    // with a local edit not yet on the service (open for writing here, or
    // its bytes not the service's) when there is one; its opens write on.
    // The other device's version must survive, and so must this disk's
    // when the service does not hold it.
    void contest(bool step) {
        const auto isOpen = [&](int id) {
            return std::any_of(handles_.begin(), handles_.end(),
                               [&](const Handle& h) { return h.node == id; });
        };
        std::vector<int> candidates;
        std::vector<int> edited;
        for (int id : model_.editable()) {
            if (model_.localOnly(id) || (!step && isOpen(id))) continue;
            candidates.push_back(id);
            if (!step) continue;
            const std::optional<hc::LocalNode> node = boundNode(id);
            const std::shared_ptr<const std::string> held =
                node && node->contentId ? service_->contents(*node->contentId) : nullptr;
            if (node && (isOpen(id) || !held || *held != model_.at(id).data)) edited.push_back(id);
        }
        if (candidates.empty()) return;
        const int id = pick(edited.empty() ? candidates : edited);
        const std::optional<hc::LocalNode> node = boundNode(id);
        if (!node || node->isFolder) return;
        ModelNode& file = model_.at(id);
        note("another device rewrites " + model_.path(id));
        const std::shared_ptr<const std::string> held =
            node->contentId ? service_->contents(*node->contentId) : nullptr;
        file.replaced = held ? std::optional(*held) : std::nullopt;
        file.onTheirsAllowed = file.replaced == file.data;
        file.mustSurvive.push_back(theirsFor(file.name));
        file.contested = true;
        service_->remoteWrite(node->id, file.mustSurvive.back());
    }

    static bool isConflictedCopy(const std::string& name) {
        return name.find(" (conflicted copy from ") != std::string::npos;
    }

    // Whether the service would number a new file `base` as `name` where
    // that name is taken ("a 2.txt").
    static bool isNumbered(const std::string& name, const std::string& base) {
        for (int n = 2; n <= hc::Engine::maxNameAttempts; ++n)
            if (name == hc::Engine::numbered(base, n)) return true;
        return false;
    }

    // Whether `name` is a numbered one of a file made here beside another
    // device's file that took its name in `folder`.
    bool besideArrival(int folder, const std::string& name) const {
        const std::vector<int> files = model_.children(folder);
        return std::any_of(files.begin(), files.end(), [&](int id) {
            return model_.at(id).arrived && isNumbered(name, model_.at(id).name);
        });
    }

    // ---- checks ----

    static bool isRemoteName(const std::string& name) { return name.rfind("remote-", 0) == 0; }

    // Each folder's listing, each file's size and time as the model has them;
    // with `contents`, every file's bytes too.
    void check(bool contents) {
        for (int folder : folders()) {
            std::vector<hc::DriveEntry> entries;
            try {
                entries = drive_->entries(HalcyraVolume::itemOf(folderInode(folder)));
            } catch (const std::exception& e) {
                fail("listing " + model_.path(folder) + " failed: " + e.what());
            }
            std::map<std::string, const hc::DriveEntry*> listed;
            for (const hc::DriveEntry& entry : entries) {
                if (entry.name == StreamingDrive::neverIndexName || isRemoteName(entry.name) ||
                    isConflictedCopy(entry.name) || besideArrival(folder, entry.name))
                    continue;
                listed[entry.name] = &entry;
            }
            std::map<std::string, int> expected;
            for (int id : model_.children(folder)) expected[model_.at(id).name] = id;
            std::string got, want;
            for (const auto& [name, entry] : listed) got += name + " ";
            for (const auto& [name, id] : expected) want += name + " ";
            if (got != want)
                fail(model_.path(folder) + " lists [" + got + "], the model [" + want + "]");
            for (const auto& [name, id] : expected) {
                const ModelNode& node = model_.at(id);
                const hc::DriveAttributes& a = listed.at(name)->attributes;
                if (a.isDirectory != node.dir) fail(model_.path(id) + " has the wrong kind");
                if (node.dir || node.contested) continue;
                if (a.size != static_cast<int64_t>(node.data.size()))
                    fail(model_.path(id) + " is " + std::to_string(a.size) + " bytes, the model " +
                         std::to_string(node.data.size()));
                if (node.mtime && a.mtime != *node.mtime)
                    fail(model_.path(id) + " was modified at " + std::to_string(a.mtime) +
                         ", set to " + std::to_string(*node.mtime));
                if (contents) compareContents(id);
            }
        }
    }

    // A folder's inode as the check last looked it up: the kernel keeps what
    // it looked up, and the drive must keep the item while it does. A folder
    // the drive lost is missing from its parent's listing, checked first.
    uint64_t folderInode(int folder) {
        if (folder == 0) return HalcyraVolume::rootInode;
        auto known = folderInodes_.find(folder);
        if (known != folderInodes_.end()) return known->second;
        const uint64_t inode = inodeOf(folder);
        folderInodes_.emplace(folder, inode);
        return inode;
    }

    // Opens the model's file `id` and reads the whole file and a little more
    // in one read, as a reader that wants it all asks.
    void compareContents(int id) {
        const ModelNode& node = model_.at(id);
        const size_t asked = node.data.size() + 10;
        // One buffer for every run: it only grows.
        static std::vector<uint8_t> buffer;
        if (buffer.size() < asked) buffer.resize(asked);
        const size_t got = expectOK([&] {
            const uint64_t inode = volume_->lookup(folderInode(node.parent), node.name).st_ino;
            volume_->open(inode, true, false);
            struct Release {
                HalcyraVolume& volume;
                uint64_t inode;
                ~Release() { volume.release(inode, true, false); }
            } release{*volume_, inode};
            return volume_->read(inode, 0, std::span<uint8_t>(buffer.data(), asked));
        });
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), got);
        if (bytes != node.data) {
            const size_t differ = static_cast<size_t>(
                std::mismatch(bytes.begin(), bytes.begin() + std::min(got, node.data.size()),
                              node.data.begin())
                    .first -
                bytes.begin());
            fail(model_.path(id) + " reads " + std::to_string(got) + " bytes, the model holds " +
                 std::to_string(node.data.size()) + ", first difference at " +
                 std::to_string(differ));
        }
    }

    // The service, once every upload is done: the model's synced items at
    // their names with their bytes, and nothing else of this disk's.
    void checkService() {
        note("compare the service");
        // A conflicted copy is named after the file as the service knew it,
        // which a rename here may have changed since: any copy counts.
        copies_.clear();
        collectCopies("root");
        compareServiceFolder("root", 0);
        // The drive has read the change feed by now: another device's files
        // are listed as the service holds them.
        std::string got, want;
        for (const hc::DriveEntry& entry : drive_->entries(StreamingDrive::rootID))
            if (isRemoteName(entry.name))
                got += entry.name + ":" + std::to_string(entry.attributes.size) + " ";
        for (const hc::LocalNode& node : service_->liveChildren("root"))
            if (isRemoteName(node.name)) want += node.name + ":" + std::to_string(node.size) + " ";
        if (got != want)
            fail("the drive lists [" + got + "] of another device's, the service [" + want + "]");
    }

    void collectCopies(const std::string& folderId) {
        for (const hc::LocalNode& node : service_->liveChildren(folderId)) {
            if (node.isFolder) collectCopies(node.id);
            if (!isConflictedCopy(node.name) || !node.contentId) continue;
            if (std::shared_ptr<const std::string> bytes = service_->contents(*node.contentId))
                copies_.push_back(std::move(bytes));
        }
    }

    void compareServiceFolder(const std::string& nodeId, int folder) {
        std::map<std::string, hc::LocalNode> held;
        // The files beside another device's file that took a name, by name.
        std::map<std::string, hc::LocalNode> beside;
        for (const hc::LocalNode& node : service_->liveChildren(nodeId)) {
            if ((folder == 0 && isRemoteName(node.name)) || isConflictedCopy(node.name)) continue;
            (besideArrival(folder, node.name) ? beside : held)[node.name] = node;
        }
        std::map<std::string, int> expected;
        for (int id : model_.children(folder))
            if (!model_.localOnly(id)) expected[model_.at(id).name] = id;
        std::string got, want;
        for (const auto& [name, node] : held) got += name + " ";
        for (const auto& [name, id] : expected) want += name + " ";
        if (got != want)
            fail("the service holds [" + got + "] in " + model_.path(folder) + ", the model [" +
                 want + "]");
        for (const auto& [name, id] : expected) {
            const hc::LocalNode& node = held.at(name);
            const ModelNode& model = model_.at(id);
            if (node.isFolder != model.dir)
                fail(model_.path(id) + " is of the wrong kind on the service");
            if (model.dir) {
                compareServiceFolder(node.id, id);
                continue;
            }
            if (model.arrived) {
                compareBesideArrival(id, node, beside);
                continue;
            }
            if (model.contested) {
                // Each version at the name or in a conflicted copy, this
                // disk's too unless the other device's replaced it.
                std::vector<std::shared_ptr<const std::string>> found = copies_;
                if (node.contentId)
                    if (auto bytes = service_->contents(*node.contentId)) found.push_back(bytes);
                const auto isFound = [&](const std::string& version) {
                    return std::any_of(found.begin(), found.end(),
                                       [&](const auto& held) { return *held == version; });
                };
                std::vector<std::string> versions = model.mustSurvive;
                if (!model.replaced || *model.replaced != model.data)
                    if (!model.onTheirs || !isFound(*model.onTheirs))
                        versions.push_back(model.data);
                for (const std::string& version : versions) {
                    if (!isFound(version))
                        fail("a version of " + model_.path(id) + " (" +
                             std::to_string(version.size()) +
                             " bytes) is nowhere on the service: " + std::to_string(found.size()) +
                             " versions are there");
                }
                continue;
            }
            const std::shared_ptr<const std::string> bytes =
                node.contentId ? service_->contents(*node.contentId) : nullptr;
            if (!bytes || *bytes != model.data)
                fail(model_.path(id) + " holds " +
                     (bytes ? std::to_string(bytes->size()) + " bytes" : std::string("nothing")) +
                     " on the service, the model " + std::to_string(model.data.size()));
            if (model.mtime && node.mtime != *model.mtime)
                fail(model_.path(id) + " was modified at " + std::to_string(node.mtime) +
                     " on the service, set to " + std::to_string(*model.mtime));
        }
    }

    // The model's file `id`, made here after another device's file took its
    // name: that file keeps the name (`node`, its own node and bytes), and
    // this disk's file is one of the numbered files `beside` it, with the
    // model's bytes.
    void compareBesideArrival(int id, const hc::LocalNode& node,
                              const std::map<std::string, hc::LocalNode>& beside) {
        const ModelNode& model = model_.at(id);
        const auto bytesOf = [&](const hc::LocalNode& held) {
            const std::shared_ptr<const std::string> bytes =
                held.contentId ? service_->contents(*held.contentId) : nullptr;
            return bytes ? std::optional(*bytes) : std::nullopt;
        };
        const std::optional<std::string> atName = bytesOf(node);
        if (node.id != *model.arrived || atName != model.mustSurvive.front())
            fail(model_.path(id) + " on the service is " +
                 (node.id == *model.arrived ? std::string("the other device's node")
                                            : "node " + node.id) +
                 " holding " + (atName ? std::to_string(atName->size()) + " bytes" : "nothing") +
                 ", not the other device's file");
        std::string names;
        for (const auto& [name, held] : beside) {
            if (!isNumbered(name, model.name)) continue;
            if (bytesOf(held) == model.data) return;
            names += " " + name;
        }
        fail("this disk's " + model_.path(id) + " (" + std::to_string(model.data.size()) +
             " bytes) is not beside the other device's file:" + names);
    }

    const uint32_t seed_;
    const bool crash_;
    std::mt19937 random_;
    Draws draws_;
    ScratchFolder data_;
    const std::shared_ptr<UnsyncedFiles> files_ = std::make_shared<UnsyncedFiles>();
    std::chrono::steady_clock::time_point now_{};
    std::shared_ptr<SimulationService> service_;
    std::shared_ptr<hc::DriveMirror> mirror_;
    std::shared_ptr<hc::TaskPool> pool_;
    std::shared_ptr<StreamingDrive> drive_;
    std::unique_ptr<HalcyraVolume> volume_;
    Model model_;
    std::vector<Handle> handles_;
    int remoteNames_ = 0;
    int step_ = 0;
    bool nested_ = false;
    // Set while a task of the drive runs straight from the scheduler (not
    // within a kernel call, which may hold an item's locks).
    bool inTask_ = false;
    bool draining_ = false;
    std::optional<Failure> failure_;
    std::string current_ = "start";
    std::deque<std::string> log_;
    // The contents of every conflicted copy on the service, at the end.
    std::vector<std::shared_ptr<const std::string>> copies_;
    // Folders' inodes the checks looked up, by model id, for this volume.
    std::map<int, uint64_t> folderInodes_;
};

// Plays one seed; a failure names the seed, the step and the steps before it.
void play(uint32_t seed, bool crash) {
    Run run(seed, crash);
    try {
        run.play();
    } catch (const Failure& f) {
        ADD_FAILURE() << f.what() << "\nlast steps:\n" << run.history();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "seed " << seed << ": " << e.what() << "\nlast steps:\n" << run.history();
    }
}

std::vector<uint32_t> seedsToPlay(bool crash) {
    if (const char* one = std::getenv("HC_RANDOM_SEED"))
        return {static_cast<uint32_t>(std::stoul(one))};
    uint32_t count = ciSeeds;
    if (const char* many = std::getenv("HC_SIM_SEEDS"))
        count = static_cast<uint32_t>(std::stoul(many));
    std::vector<uint32_t> seeds;
    for (uint32_t seed = 1; seed <= count; ++seed) {
        const bool known =
            std::any_of(knownFailures.begin(), knownFailures.end(),
                        [&](const KnownFailure& k) { return k.seed == seed && k.crash == crash; });
        if (!known) seeds.push_back(seed);
    }
    return seeds;
}

// The seeds are played in blocks, seed s in block (s - 1) % seedBlocks, each
// block a test of its own ("SeededInterleavingsMatchThePlainModel/3"): the
// program's CTest entries, GoogleTest's shards, play the blocks side by side.
// Which block plays a seed changes nothing of its run. The crash blocks
// ("SeededCrashesMatchThePlainModel/3") stop the drive mid-run as a killed
// daemon stops, whatever HC_SIM_CRASH says.
constexpr uint32_t seedBlocks = 8;

class SeedBlock : public ::testing::Test {
  public:
    SeedBlock(uint32_t block, bool crash) : block_(block), crash_(crash) {}

    void TestBody() override {
        for (uint32_t seed : seedsToPlay(crash_)) {
            if ((seed - 1) % seedBlocks != block_) continue;
            play(seed, crash_);
            if (HasFailure()) break;  // one seed's story at a time
        }
    }

  private:
    const uint32_t block_;
    const bool crash_;
};

[[maybe_unused]] const bool seedBlocksRegistered = [] {
    const bool crashByEnv = std::getenv("HC_SIM_CRASH") != nullptr;
    for (const auto& [kind, crash] : {std::pair{"SeededInterleavingsMatchThePlainModel", crashByEnv},
                                      std::pair{"SeededCrashesMatchThePlainModel", true}}) {
        for (uint32_t block = 0; block < seedBlocks; ++block) {
            const std::string name = std::string(kind) + "/" + std::to_string(block + 1);
            ::testing::RegisterTest(
                "DriveSimulation", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                [block, crash]() -> ::testing::Test* { return new SeedBlock(block, crash); });
        }
    }
    return true;
}();


// A new file's upload drops older snapshots of the same file only: another
// file that held its name in its folder when its snapshot was taken (and was
// renamed since) keeps its snapshot, and its bytes reach the service.
TEST(DriveSimulation, AnUploadKeepsTheSnapshotOfAnotherFileThatHadItsName) {
    ScratchFolder data;
    auto mirror = std::make_shared<hc::DriveMirror>(data.path() / "drive.sqlite");
    auto service = std::make_shared<SimulationService>(mirror);
    std::shared_ptr<hc::TaskPool> pool = hc::TaskPool::withoutWorkers();
    auto drive = StreamingDrive::make(data.path(), {.mirror = mirror,
                                                    .cacheLimitBytes = 1'000'000'000,
                                                    .service = service,
                                                    .pool = pool,
                                                    .backgroundThread = false});
    drive->activate();
    while (pool->runQueued(0)) {
    }
    HalcyraVolume volume(drive, hc::VolumeOwner{}, 1);
    const uint64_t folder = volume.create(HalcyraVolume::rootInode, "D1", true).st_ino;

    // b.txt is saved; while its first upload completes it is saved again,
    // still under that name, and then moved away.
    const uint64_t first = volume.createOrOpen(HalcyraVolume::rootInode, "b.txt", true).st_ino;
    volume.open(first, true, true);
    volume.write(first, 0, "first version");
    volume.release(first, true, true);
    bool savedAgain = false;
    service->onCall = [&](std::string_view call) {
        if (call != "upload.complete" || savedAgain) return;
        savedAgain = true;
        volume.open(first, true, true);
        volume.write(first, 0, "second version, longer");
        volume.release(first, true, true);
    };
    ASSERT_TRUE(pool->runQueued(0));  // the first upload; the second waits
    ASSERT_TRUE(savedAgain);
    service->onCall = nullptr;
    volume.rename(HalcyraVolume::rootInode, "b.txt", folder, "c.bin",
                  HalcyraVolume::RenameMode::replace);

    // A new file takes the name b.txt had; its upload goes first.
    const uint64_t other = volume.createOrOpen(HalcyraVolume::rootInode, "B.TXT", true).st_ino;
    volume.open(other, true, true);
    volume.write(other, 0, "another file");
    volume.release(other, true, true);
    ASSERT_GT(pool->queued(), 1u);
    pool->runQueued(pool->queued() - 1);
    while (pool->runQueued(0)) {
    }
    drive->runBackgroundPass();
    while (pool->runQueued(0)) {
    }

    auto bytesOf = [&](const hc::LocalNode& node) {
        const std::shared_ptr<const std::string> bytes = service->contents(*node.contentId);
        return bytes ? *bytes : std::string();
    };
    std::map<std::string, std::string> held;
    for (const hc::LocalNode& node : service->liveChildren("root")) {
        for (const hc::LocalNode& inner : service->liveChildren(node.id))
            held[node.name + "/" + inner.name] = bytesOf(inner);
        if (node.contentId) held[node.name] = bytesOf(node);
    }
    EXPECT_EQ(held["D1/c.bin"], "second version, longer");
    EXPECT_EQ(held["B.TXT"], "another file");
    drive->stop();
}

// A drive over the simulated service on a pool without workers, started
// again as a killed daemon starts: its queued tasks never run.
struct CrashingDrive {
    ScratchFolder data;
    std::shared_ptr<SimulationService> service;
    std::shared_ptr<hc::TaskPool> pool;
    std::shared_ptr<StreamingDrive> drive;
    std::unique_ptr<HalcyraVolume> volume;
    // The file layer of the drives; none is the real files as they are.
    std::shared_ptr<hc::FileSystem> files;

    void start() {
        if (volume) volume.reset();
        if (drive) drive->stop();
        drive.reset();
        pool = hc::TaskPool::withoutWorkers();
        auto mirror = std::make_shared<hc::DriveMirror>(data.path() / "drive.sqlite");
        if (service) {
            service->bind(mirror);
        } else {
            service = std::make_shared<SimulationService>(mirror);
        }
        drive = StreamingDrive::make(data.path(), {.mirror = mirror,
                                                   .cacheLimitBytes = 1'000'000'000,
                                                   .files = files,
                                                   .service = service,
                                                   .pool = pool,
                                                   .backgroundThread = false});
        drive->activate();
        volume = std::make_unique<HalcyraVolume>(drive, hc::VolumeOwner{}, 1);
    }
    // Runs every task and background pass until nothing is left.
    void drain() {
        for (int pass = 0; pass < 3; ++pass) {
            while (pool->runQueued(0)) {
            }
            drive->runBackgroundPass();
        }
    }
    // Drains, then expects `files` on the service and on the disk alike, and
    // stops the drive.
    void drainToTheEnd(const std::map<std::string, std::string>& files) {
        drain();
        EXPECT_EQ(held(), files);
        EXPECT_EQ(shown(), files);
        volume.reset();
        drive->stop();
    }
    // Runs the drive's tasks until its first call of the service named
    // `call`, during which `then` runs; false when no such call came.
    bool runUntilDuring(std::string_view call, const std::function<void()>& then) {
        bool ran = false;
        service->onCall = [&](std::string_view at) {
            if (at != call || ran) return;
            ran = true;
            then();
        };
        while (!ran && pool->runQueued(0)) {
        }
        service->onCall = nullptr;
        return ran;
    }
    // Replaces the whole content of `name` in the root and closes it.
    void save(const std::string& name, const std::string& bytes) {
        const uint64_t file = volume->createOrOpen(HalcyraVolume::rootInode, name, true).st_ino;
        volume->open(file, true, true);
        volume->write(file, 0, bytes);
        volume->release(file, true, true);
    }
    // Name and bytes of each live file of the service's root.
    std::map<std::string, std::string> held() const {
        std::map<std::string, std::string> files;
        for (const hc::LocalNode& node : service->liveChildren("root")) {
            const std::shared_ptr<const std::string> bytes =
                node.contentId ? service->contents(*node.contentId) : nullptr;
            files[node.name] = bytes ? *bytes : std::string();
        }
        return files;
    }
    // The live file of the service's root named `name`, if any.
    std::optional<hc::LocalNode> heldNode(const std::string& name) const {
        for (const hc::LocalNode& node : service->liveChildren("root"))
            if (node.name == name) return node;
        return std::nullopt;
    }
    // The service's root holds `theirs` at `name` and `ours` beside it as a
    // conflicted copy, and nothing else.
    void expectConflictedCopy(const std::string& name, const std::string& theirs,
                              const std::string& ours) const {
        const std::map<std::string, std::string> files = held();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files.count(name) ? files.at(name) : std::string("(none)"), theirs);
        const auto copy = std::find_if(files.begin(), files.end(), [](const auto& file) {
            return file.first.find(" (conflicted copy from ") != std::string::npos;
        });
        ASSERT_NE(copy, files.end());
        EXPECT_EQ(copy->second, ours);
    }
    // Another device writes `theirs` to `node` (at once, or during the first
    // service call named `during`) while the outbox drains; then the service
    // holds `theirs` at the node's name and `ours` beside it as a conflicted
    // copy. The volume and the drive stop after.
    void expectTheirsKeptWhileDraining(const hc::LocalNode& node, const std::string& theirs,
                                       const std::string& ours,
                                       const std::optional<std::string>& during) {
        bool rewritten = false;
        const auto rewrite = [&] {
            rewritten = true;
            service->remoteWrite(node.id, theirs);
        };
        if (!during) rewrite();
        service->onCall = [&](std::string_view call) {
            if (during && call == *during && !rewritten) rewrite();
        };
        drain();
        service->onCall = nullptr;
        ASSERT_TRUE(rewritten);
        expectConflictedCopy(node.name, theirs, ours);
        volume.reset();
        drive->stop();
    }
    // What the disk shows in its root: name and bytes.
    std::map<std::string, std::string> shown() {
        std::map<std::string, std::string> files;
        for (const hc::DriveEntry& entry : drive->entries(StreamingDrive::rootID)) {
            if (entry.attributes.isDirectory || entry.attributes.isLocalOnly) continue;
            const uint64_t file = entry.attributes.id;
            volume->open(file, true, false);
            const hc::Bytes bytes =
                volume->read(file, 0, static_cast<size_t>(entry.attributes.size));
            volume->release(file, true, false);
            files[entry.name] = std::string(bytes.begin(), bytes.end());
        }
        return files;
    }
};

// A new file whose snapshot an earlier run left is renamed while the outbox
// runner uploads that snapshot: the snapshot the rename takes follows it,
// so after a second crash it is the next version of the node the first one
// made, never a second new file beside it.
TEST(DriveSimulation, ASnapshotTakenDuringARecoveredUploadFollowsItAcrossACrash) {
    CrashingDrive crashing;
    std::shared_ptr<SimulationService>& service = crashing.service;
    std::shared_ptr<hc::TaskPool>& pool = crashing.pool;
    std::shared_ptr<StreamingDrive>& drive = crashing.drive;
    std::unique_ptr<HalcyraVolume>& volume = crashing.volume;
    const auto start = [&] { crashing.start(); };

    start();
    const uint64_t file = volume->createOrOpen(HalcyraVolume::rootInode, "a.txt", true).st_ino;
    volume->open(file, true, true);
    volume->write(file, 0, "acknowledged bytes");
    volume->release(file, true, true);
    start();  // the snapshot waits in the outbox

    bool renamed = false;
    service->onCall = [&](std::string_view call) {
        if (call != "upload.complete" || renamed) return;
        renamed = true;
        volume->rename(HalcyraVolume::rootInode, "a.txt", HalcyraVolume::rootInode, "A.txt",
                       HalcyraVolume::RenameMode::replace);
    };
    while (!renamed && pool->runQueued(0)) {
    }
    ASSERT_TRUE(renamed);
    service->onCall = nullptr;
    start();  // the rename's snapshot waits in the outbox

    crashing.drain();
    EXPECT_EQ(crashing.held(),
              (std::map<std::string, std::string>{{"A.txt", "acknowledged bytes"}}));
    volume.reset();
    drive->stop();
}

// A new file saved more than once, its snapshots all left by a crash: after
// the restart the first one makes the node and hands it to the second, and
// the drive stops again before the second's upload completes (after a
// rename, in one case). The next start shows the file as the disk last
// acknowledged it, and the service ends with exactly that.
TEST(DriveSimulation, AFileWhoseRestoredVersionsStopHalfwayIsShownAsLastAcknowledged) {
    struct Case {
        const char* what;
        std::vector<std::string> saves;
        // Done through the disk while the second snapshot uploads.
        std::function<void(CrashingDrive&)> meanwhile;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"renamed while the second version uploads",
         {"one", "two"},
         [](CrashingDrive& d) {
             d.volume->rename(HalcyraVolume::rootInode, "a.txt", HalcyraVolume::rootInode,
                              "b.txt", HalcyraVolume::RenameMode::replace);
         },
         {{"b.txt", "two"}}},
        {"a third save behind the second version",
         {"one", "two", "three"},
         [](CrashingDrive&) {},
         {{"a.txt", "three"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashingDrive crashing;
        crashing.start();
        for (const std::string& bytes : c.saves) crashing.save("a.txt", bytes);
        crashing.start();  // every snapshot waits in the outbox

        int completions = 0;
        crashing.service->onCall = [&](std::string_view call) {
            if (call != "upload.complete" || ++completions != 2) return;
            c.meanwhile(crashing);
            // The drive stops before the service completes this upload.
            throw std::runtime_error("stopped");
        };
        while (completions < 2 && crashing.pool->runQueued(0)) {
        }
        ASSERT_EQ(completions, 2);
        crashing.service->onCall = nullptr;
        crashing.start();

        EXPECT_EQ(crashing.shown(), c.expected);
        crashing.drainToTheEnd(c.expected);
    }
}

// A new file whose snapshot an earlier run left is saved again while the
// outbox runner uploads that snapshot: the new snapshot's own task leaves it
// to the runner, which uploads it as the next version of the node the first
// one makes, never as a second new file beside it.
TEST(DriveSimulation, ASaveDuringARecoveredUploadWaitsForItsPredecessor) {
    CrashingDrive crashing;
    crashing.start();
    crashing.save("a.txt", "one");
    crashing.start();  // the snapshot waits in the outbox

    bool savedAgain = false;
    crashing.service->onCall = [&](std::string_view call) {
        if (call != "upload" || savedAgain) return;
        savedAgain = true;
        crashing.save("a.txt", "two");
        // The new snapshot's task runs while the first upload is on its way.
        while (crashing.pool->runQueued(0)) {
        }
    };
    crashing.drain();
    ASSERT_TRUE(savedAgain);
    crashing.service->onCall = nullptr;
    crashing.drainToTheEnd({{"a.txt", "two"}});
}

// Runs `then` once, at the first listing of the outbox after a manifest
// left it: the moment an upload has handed its node on to the snapshots
// that follow it, before the file's item learns of that node.
class AfterAHandOn final : public stagingtest::ForwardingFileSystem {
  public:
    AfterAHandOn(fs::path outbox, std::function<void()> then)
        : outbox_(std::move(outbox)), then_(std::move(then)) {}

    bool remove(const fs::path& path) override {
        const bool removed = ForwardingFileSystem::remove(path);
        if (armed && path.parent_path() == outbox_ && path.extension() == ".json")
            handedOn_ = true;
        return removed;
    }
    std::vector<hc::DirectoryEntry> list(const fs::path& folder) override {
        if (handedOn_ && !ran && folder == outbox_) {
            ran = true;
            then_();
        }
        return ForwardingFileSystem::list(folder);
    }

    bool armed = false;
    bool ran = false;

  private:
    const fs::path outbox_;
    const std::function<void()> then_;
    bool handedOn_ = false;
};

// A file of the service, "a.txt" holding "one", whose edit "two" a crash
// left in the outbox; `atHandOn` runs once as the outbox runner's upload of
// that edit ends.
std::shared_ptr<AfterAHandOn> leaveAnEditForTheRunner(CrashingDrive& crashing,
                                                      std::function<void()> atHandOn) {
    auto files = std::make_shared<AfterAHandOn>(crashing.data.path() / "fs" / "outbox",
                                                std::move(atHandOn));
    crashing.files = files;
    crashing.start();
    crashing.save("a.txt", "one");
    crashing.drain();
    crashing.save("a.txt", "two");
    crashing.start();  // the edit waits in the outbox
    files->armed = true;
    return files;
}

// A file of the service whose edit an earlier run left in the outbox is
// saved again just as the outbox runner's upload of that edit ends: the new
// snapshot starts from the version that upload made, so after another crash
// it is the file's next version, never a conflicted copy of it.
TEST(DriveSimulation, ASaveAsARecoveredUploadEndsStartsFromTheVersionItMade) {
    CrashingDrive crashing;
    const std::shared_ptr<AfterAHandOn> files =
        leaveAnEditForTheRunner(crashing, [&] { crashing.save("a.txt", "three"); });
    while (!files->ran && crashing.pool->runQueued(0)) {
    }
    ASSERT_TRUE(files->ran);
    crashing.start();  // the new snapshot waits in the outbox

    crashing.drainToTheEnd({{"a.txt", "three"}});
}

// A file of the service whose edit an earlier run left in the outbox is
// read, and closed, just as the outbox runner's upload of that edit ends:
// the staging copy goes with its manifest, and none is written again for it.
TEST(DriveSimulation, AReadAsARecoveredUploadEndsLeavesNoStagingManifest) {
    CrashingDrive crashing;
    const std::shared_ptr<AfterAHandOn> files = leaveAnEditForTheRunner(crashing, [&] {
        const uint64_t file = crashing.volume->lookup(HalcyraVolume::rootInode, "a.txt").st_ino;
        crashing.volume->open(file, true, false);
        crashing.volume->release(file, true, false);
    });
    crashing.drain();
    ASSERT_TRUE(files->ran);
    EXPECT_EQ(crashing.held(), (std::map<std::string, std::string>{{"a.txt", "two"}}));
    std::vector<std::string> manifests;
    for (const auto& entry : fs::directory_iterator(crashing.data.path() / "fs" / "staging"))
        if (entry.path().extension() == ".json") manifests.push_back(entry.path().filename());
    EXPECT_TRUE(manifests.empty()) << ::testing::PrintToString(manifests);
    crashing.volume.reset();
    crashing.drive->stop();
}

// Runs `then` once, at the first truncation after it is armed.
class BeforeATruncation final : public stagingtest::ForwardingFileSystem {
  public:
    explicit BeforeATruncation(std::function<void()> then) : then_(std::move(then)) {}

    void truncate(int fd, std::int64_t length) override {
        if (armed && !ran) {
            ran = true;
            then_();
        }
        ForwardingFileSystem::truncate(fd, length);
    }

    bool armed = false;
    bool ran = false;

  private:
    const std::function<void()> then_;
};

// A closed file of the service truncated through its name while a reader
// lets it go: the copy the truncation goes into is not let go under it, so
// the name keeps the truncated bytes, on the disk and on the service.
TEST(DriveSimulation, ATruncationByNameKeepsItsCopyThroughAReadersClose) {
    CrashingDrive crashing;
    uint64_t file = 0;
    auto files = std::make_shared<BeforeATruncation>(
        [&] { crashing.volume->release(file, true, false); });
    crashing.files = files;
    crashing.start();
    crashing.save("a.txt", "0123456789");
    crashing.drain();

    file = crashing.volume->lookup(HalcyraVolume::rootInode, "a.txt").st_ino;
    crashing.volume->open(file, true, false);
    files->armed = true;
    crashing.volume->setAttributes(file, 4, std::nullopt);
    ASSERT_TRUE(files->ran);
    EXPECT_EQ(crashing.shown(), (std::map<std::string, std::string>{{"a.txt", "0123"}}));
    crashing.drainToTheEnd({{"a.txt", "0123"}});
}

// A new file renamed over a file of the service before its upload, and the
// drive stopped as a killed daemon stops: after the restart its snapshot is
// still a version from the content it replaced, so a version another device
// gives that file meanwhile (before the restart, or while the upload is on
// its way) stays at the name and this one goes beside it as a conflicted copy.
TEST(DriveSimulation, ARestoredFileSavedOverAServiceFileKeepsAnotherDevicesVersion) {
    struct Case {
        const char* what;
        // The service call during which the other device saves; none: before
        // the restart.
        std::optional<std::string> during;
    };
    const std::vector<Case> cases = {
        {"another device saves before the restart", std::nullopt},
        {"another device saves while the upload completes", "upload.complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashingDrive crashing;
        crashing.start();
        crashing.save("a.txt", "the service's version");
        crashing.drain();
        const std::optional<hc::LocalNode> node = crashing.heldNode("a.txt");
        ASSERT_TRUE(node);

        crashing.save("b.txt", "this disk's version");
        crashing.volume->rename(HalcyraVolume::rootInode, "b.txt", HalcyraVolume::rootInode,
                                "a.txt", HalcyraVolume::RenameMode::replace);
        crashing.start();  // the snapshot waits in the outbox

        crashing.expectTheirsKeptWhileDraining(*node, "another device's version",
                                               "this disk's version", c.during);
    }
}

// A new file saved again while its first upload completes, then moved to a
// name that stays on this computer (which withdraws that second snapshot)
// and back: the snapshot the move back takes follows the withdrawn one, so
// the node the upload makes is never handed on to it. Saved once more and
// stopped as a killed daemon stops: after the restart both snapshots are
// versions from the content that upload left, so a version another device
// gives the file meanwhile makes them a conflicted copy.
TEST(DriveSimulation, ASnapshotTakenBeforeItsFileHadANodeKeepsAnotherDevicesVersion) {
    CrashingDrive crashing;
    crashing.start();
    crashing.save("a.txt", "one");
    ASSERT_TRUE(crashing.runUntilDuring("upload.complete", [&] {
        crashing.save("a.txt", "two");
        crashing.volume->rename(HalcyraVolume::rootInode, "a.txt", HalcyraVolume::rootInode,
                                ".DS_Store", HalcyraVolume::RenameMode::replace);
        crashing.volume->rename(HalcyraVolume::rootInode, ".DS_Store", HalcyraVolume::rootInode,
                                "a.txt", HalcyraVolume::RenameMode::replace);
    }));
    crashing.save("a.txt", "three");
    crashing.start();  // both snapshots wait in the outbox

    const std::optional<hc::LocalNode> node = crashing.heldNode("a.txt");
    ASSERT_TRUE(node);
    crashing.expectTheirsKeptWhileDraining(*node, "another device's version", "three",
                                           "upload.complete");
}

// A new file renamed while its first upload runs, then moved to a name that
// stays on this computer and back: the snapshot the move back takes follows
// the withdrawn one, not that upload, yet the file takes the node the upload
// makes. Left by a crash, that snapshot is the node's next version, never a
// second file beside it.
TEST(DriveSimulation, ASnapshotOfAFileMovedBackDuringItsFirstUploadTakesItsNodeAcrossACrash) {
    CrashingDrive crashing;
    crashing.start();
    crashing.save("a.txt", "one");
    ASSERT_TRUE(crashing.runUntilDuring("upload.complete", [&] {
        for (const auto& [from, to] : {std::pair{"a.txt", "b.txt"}, std::pair{"b.txt", ".DS_Store"},
                                       std::pair{".DS_Store", "b.txt"}})
            crashing.volume->rename(HalcyraVolume::rootInode, from, HalcyraVolume::rootInode, to,
                                    HalcyraVolume::RenameMode::replace);
    }));
    crashing.start();  // the move back's snapshot waits in the outbox

    crashing.drainToTheEnd({{"b.txt", "one"}});
}

// The seeds that fail on today's drive (see knownFailures).
TEST(DriveSimulation, DISABLED_KnownFailingSeeds) {
    for (const KnownFailure& known : knownFailures) play(known.seed, known.crash);
}

}  // namespace
}  // namespace simtest
