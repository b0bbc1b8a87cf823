// A real halcyrafs killed (SIGKILL) while acknowledged work still waits for
// the service, one row per case: every acknowledged file is at its name with
// its bytes right after the restart, with the service unreachable and with
// it back, and once the outbox drained the service holds each at its name,
// with no conflicted or numbered copy of this disk's own edits and nothing
// extra.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "MountFixture.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"

namespace fstest {
namespace {

using namespace std::chrono_literals;

// Writes `bytes` at `offset` into `path` through one descriptor; with
// `fsync`, syncs it before the close (or instead of it, with keepOpen).
struct Writer {
    int fd = -1;
    Writer(const fs::path& path, int flags) : fd(::open(path.c_str(), flags, 0644)) {
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    }
    void write(const std::string& bytes, off_t offset = 0) {
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
    }
    void fsync() { EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno); }
    void close() {
        EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        fd = -1;
    }
};

void saveFile(const fs::path& path, const std::string& bytes) {
    Writer w(path, O_WRONLY | O_CREAT | O_TRUNC);
    w.write(bytes);
    w.close();
}

class CrashTable : public MountedDriveSuite {
  protected:
    // The data folder's session, pointing at `serverURL`: a port nothing
    // listens on stands for the service being unreachable.
    void pointAt(const fs::path& dataFolder, const std::string& serverURL) {
        hc::StoredSession session = shared_->account.session(baseURL());
        session.serverURL = serverURL;
        hc::HCPaths::setSharedOverride(dataFolder);
        hc::SessionStore::save(session);
        hc::HCPaths::setSharedOverride(shared_->uploader->dir.path());
    }

    // What the service holds at `folder`/`name`, read by the other device.
    std::optional<std::string> onService(const hc::LocalNode& folder, const std::string& name) {
        hc::Engine& engine = *uploaderEngine();
        for (const hc::LocalNode& node : uploaderMirror()->children(folder.id)) {
            if (node.name != name || node.isFolder) continue;
            const fs::path file = shared_->uploader->dir / ("read-" + node.id);
            try {
                engine.download(node, file);
            } catch (const std::exception&) {
                return std::nullopt;  // replaced since the last sync: asked again
            }
            return hctest::readFile(file);
        }
        return std::nullopt;
    }
    // Whether the outbox and the staging folder of `dataFolder` end up
    // without a manifest, once the uploads are over.
    static bool drained(const fs::path& dataFolder) {
        return hctest::waitUntil([&] {
            for (const char* folder : {"fs/outbox", "fs/staging"})
                for (const auto& entry : fs::directory_iterator(dataFolder / folder))
                    if (entry.path().extension() == ".json") return false;
            return true;
        });
    }
    std::set<std::string> namesOnService(const hc::LocalNode& folder) {
        std::set<std::string> names;
        for (const hc::LocalNode& node : uploaderMirror()->children(folder.id))
            names.insert(node.name);
        return names;
    }
};

// A port of loopback that refuses connections.
constexpr const char* unreachable = "http://127.0.0.1:9/";

TEST_F(CrashTable, AcknowledgedFilesStayAtTheirNamesAcrossAKill) {
    struct Row {
        const char* what;
        // Files on the service before the first start: name, bytes.
        std::map<std::string, std::string> remote;
        // What the disk acknowledges while the service is unreachable; the
        // daemon is killed right after, with the descriptors left in `open`
        // still open.
        std::function<void(const fs::path& folder, std::vector<Writer>& open)> before;
        // Every file the folder must hold afterwards, on the disk and on
        // the service, and nothing else.
        std::map<std::string, std::string> expected;
    };
    const std::vector<Row> rows = {
        {"an uploaded file edited to B, then to C, each closed",
         {{"f.bin", "version A"}},
         [](const fs::path& at, std::vector<Writer>&) {
             saveFile(at / "f.bin", "version B");
             saveFile(at / "f.bin", "version C!");
         },
         {{"f.bin", "version C!"}}},
        {"a new file saved three times",
         {},
         [](const fs::path& at, std::vector<Writer>&) {
             saveFile(at / "new.bin", "one");
             saveFile(at / "new.bin", "two, longer");
             saveFile(at / "new.bin", "three");
         },
         {{"new.bin", "three"}}},
        {"an uploaded file overwritten and fsynced again and again, never closed",
         {{"o.bin", "original"}},
         [](const fs::path& at, std::vector<Writer>& open) {
             Writer& w = open.emplace_back(at / "o.bin", O_WRONLY | O_TRUNC);
             for (int i = 0; i < 5; ++i) {
                 w.write("round " + std::to_string(i));
                 w.fsync();
             }
         },
         {{"o.bin", "round 4"}}},
        {"a new file closed and then renamed",
         {},
         [](const fs::path& at, std::vector<Writer>&) {
             saveFile(at / "g.bin", "renamed bytes");
             ASSERT_EQ(::rename((at / "g.bin").c_str(), (at / "h.bin").c_str()), 0)
                 << std::strerror(errno);
         },
         {{"h.bin", "renamed bytes"}}},
        {"a file copied in just before the kill",
         {},
         [](const fs::path& at, std::vector<Writer>&) { saveFile(at / "copy.bin", patternBytes(300 * 1024, 7)); },
         {{"copy.bin", patternBytes(300 * 1024, 7)}}},
        {"an in-place edit of an uploaded file, fsynced",
         {{"e.bin", "0123456789"}},
         [](const fs::path& at, std::vector<Writer>& open) {
             Writer& w = open.emplace_back(at / "e.bin", O_WRONLY);
             w.write("XY", 2);
             w.fsync();
         },
         {{"e.bin", "01XY456789"}}},
        {"a new file renamed over another new file",
         {},
         [](const fs::path& at, std::vector<Writer>&) {
             saveFile(at / "p.bin", "first file");
             saveFile(at / "q.bin", "second file");
             ASSERT_EQ(::rename((at / "q.bin").c_str(), (at / "p.bin").c_str()), 0)
                 << std::strerror(errno);
         },
         {{"p.bin", "second file"}}},
        {"a new file removed after its close",
         {},
         [](const fs::path& at, std::vector<Writer>&) {
             saveFile(at / "gone.bin", "short-lived");
             saveFile(at / "kept.bin", "kept");
             ASSERT_EQ(::unlink((at / "gone.bin").c_str()), 0) << std::strerror(errno);
         },
         {{"kept.bin", "kept"}}},
    };

    // Each row in a folder of its own, made on the service with the row's
    // files before the first start.
    std::vector<hc::LocalNode> folders;
    for (size_t i = 0; i < rows.size(); ++i) {
        folders.push_back(uploaderEngine()->createFolder("root", "crash-" + std::to_string(i)));
        for (const auto& [name, bytes] : rows[i].remote) upload(folders.back().id, name, bytes);
    }

    hctest::TempDir data;
    signIn(data.path());
    {
        // The first start learns the tree.
        Mount first(data.path());
        ASSERT_TRUE(first.waitMounted());
        for (size_t i = 0; i < rows.size(); ++i) {
            for (const auto& [name, bytes] : rows[i].remote)
                ASSERT_TRUE(hctest::waitUntil([&] {
                    return hctest::readFile(first / folders[i].name / name) == bytes;
                })) << name;
        }
        ASSERT_TRUE(first.unmount());
    }

    // The service unreachable: everything waits in the staging copies and
    // the outbox when the daemon is killed.
    pointAt(data.path(), unreachable);
    {
        Mount offline(data.path());
        ASSERT_TRUE(offline.waitMounted());
        std::vector<Writer> open;
        open.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].what);
            rows[i].before(offline / folders[i].name, open);
        }
        offline.kill();
        // Closed only now, on a dead mount: nothing more is acknowledged.
        for (Writer& w : open) ::close(w.fd);
    }

    // Right after the restart, with the service unreachable and with it
    // back: each name shows the acknowledged bytes.
    const auto checkDisk = [&](const Mount& m) {
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].what);
            const fs::path folder = m / folders[i].name;
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder))
                names.insert(entry.path().filename().string());
            std::set<std::string> want;
            for (const auto& [name, bytes] : rows[i].expected) {
                want.insert(name);
                EXPECT_EQ(hctest::readFile(folder / name), bytes) << name;
            }
            EXPECT_EQ(names, want);
        }
    };
    {
        SCOPED_TRACE("restarted with the service unreachable");
        Mount again(data.path());
        ASSERT_TRUE(again.waitMounted());
        checkDisk(again);
        again.kill();
    }
    pointAt(data.path(), baseURL());
    Mount back(data.path());
    ASSERT_TRUE(back.waitMounted());
    {
        SCOPED_TRACE("restarted with the service reachable");
        checkDisk(back);
    }

    // Once drained, the service holds each file at its name and nothing else.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        std::set<std::string> want;
        for (const auto& [name, bytes] : rows[i].expected) want.insert(name);
        EXPECT_TRUE(hctest::waitUntil(
            [&] {
                uploaderEngine()->sync();
                if (namesOnService(folders[i]) != want) return false;
                for (const auto& [name, bytes] : rows[i].expected)
                    if (onService(folders[i], name) != bytes) return false;
                return true;
            },
            90s))
            << "the service holds " << ::testing::PrintToString(namesOnService(folders[i]));
    }
    EXPECT_TRUE(drained(data.path())) << "leftovers in the outbox or staging";
    checkDisk(back);
}

// Kills at moments a seed chooses, in the middle of a mixed workload whose
// uploads are on their way: after every restart each acknowledged file is at
// its name with its bytes, and once drained the service holds exactly them.
// HC_RANDOM_SEED=n replays seed n.
class SeededKills : public CrashTable, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SeededKills, KeepEveryAcknowledgedOperation) {
    const uint32_t seed = GetParam();
    std::mt19937 random(seed);
    const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.txt", "d.txt", "big.bin"};

    const hc::LocalNode folder =
        uploaderEngine()->createFolder("root", "seeded-kills-" + std::to_string(seed));
    hctest::TempDir data;
    signIn(data.path());
    // What the disk acknowledged: name, bytes.
    std::map<std::string, std::string> model;
    // Every step taken, for the trace of a failure (a printed vector would
    // be cut short).
    std::string story;
    const auto tell = [&](const std::string& step) { story += step + "; "; };
    const auto checkDisk = [&](const Mount& m) {
        const fs::path at = m / folder.name;
        std::set<std::string> listed, want;
        for (const auto& entry : fs::directory_iterator(at))
            listed.insert(entry.path().filename().string());
        for (const auto& [name, bytes] : model) {
            want.insert(name);
            const std::string read = hctest::readFile(at / name);
            EXPECT_TRUE(read == bytes) << name << ": " << read.size() << " bytes read, "
                                       << bytes.size() << " acknowledged";
        }
        EXPECT_EQ(listed, want);
    };

    for (int round = 1; round <= 20 && !HasFailure(); ++round) {
        Mount m(data.path());
        ASSERT_TRUE(m.waitMounted());
        ASSERT_TRUE(hctest::waitUntil([&] { return fs::is_directory(m / folder.name); }));
        {
            SCOPED_TRACE(story);
            checkDisk(m);
        }
        const fs::path at = m / folder.name;
        for (size_t n = 1 + below(6); n > 0; --n) {
            const std::string name = names[below(names.size())];
            const fs::path path = at / name;
            switch (below(5)) {
                case 0: {  // a small file saved, or a large copy
                    const size_t size = name == "big.bin" ? (1 + below(4)) * 1024 * 1024
                                                          : 1 + below(64 * 1024);
                    const std::string bytes = patternBytes(size, random());
                    saveFile(path, bytes);
                    model[name] = bytes;
                    tell("save " + name + " " + std::to_string(size));
                    break;
                }
                case 1: {  // overwritten in place and fsynced
                    if (!model.count(name)) break;
                    const std::string bytes = patternBytes(1 + below(4096), random());
                    Writer w(path, O_WRONLY);
                    w.write(bytes);
                    w.fsync();
                    w.close();
                    std::string& held = model[name];
                    if (held.size() < bytes.size()) held.resize(bytes.size());
                    held.replace(0, bytes.size(), bytes);
                    tell("overwrite " + name);
                    break;
                }
                case 2: {  // renamed, maybe over another file
                    if (!model.count(name)) break;
                    const std::string to = names[below(names.size())];
                    if (to == name) break;
                    ASSERT_EQ(::rename(path.c_str(), (at / to).c_str()), 0) << std::strerror(errno);
                    model[to] = model[name];
                    model.erase(name);
                    tell("rename " + name + " " + to);
                    break;
                }
                case 3: {  // truncated
                    if (!model.count(name)) break;
                    const size_t size = below(model[name].size() + 100);
                    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0)
                        << std::strerror(errno);
                    model[name].resize(size);
                    tell("truncate " + name + " " + std::to_string(size));
                    break;
                }
                default: {  // removed
                    if (!model.count(name)) break;
                    ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
                    model.erase(name);
                    tell("unlink " + name);
                    break;
                }
            }
        }
        // Uploads are on their way: the kill lands somewhere among them.
        m.kill();
        tell("kill " + std::to_string(round));
    }
    {
        SCOPED_TRACE(story);
        Mount last(data.path());
        ASSERT_TRUE(last.waitMounted());
        checkDisk(last);
        std::set<std::string> want;
        for (const auto& [name, bytes] : model) want.insert(name);
        EXPECT_TRUE(hctest::waitUntil(
            [&] {
                uploaderEngine()->sync();
                if (namesOnService(folder) != want) return false;
                for (const auto& [name, bytes] : model)
                    if (onService(folder, name) != bytes) return false;
                return true;
            },
            120s))
            << "the service holds " << ::testing::PrintToString(namesOnService(folder));
        EXPECT_TRUE(drained(data.path())) << "leftovers in the outbox or staging";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededKills, ::testing::ValuesIn(seedsToPlay({1, 2, 3, 46})),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace fstest
