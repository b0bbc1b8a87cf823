// Two writers applying change-feed pages to one database file at once: two
// processes (this program re-run as children), or two threads with their own
// connections or one shared connection. Both write the same nodes with
// interleaved sequence numbers and pages of fresh nodes; a reader watches
// that pages appear whole.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "MirrorTestUtil.h"
#include "Support/Base64URL.h"

using namespace mirrortest;
using namespace std::chrono_literals;
using hc::DriveMirror;
namespace fs = std::filesystem;

namespace {

constexpr int kPages = 30;
constexpr int kShared = 50;  // ids both writers write, per page
constexpr int kFresh = 50;   // new ids per page

// The seq writer `w` gives shared node `j` on page `p`: spread pseudo-randomly,
// odd for writer 1 and even for writer 0, so no two writes tie.
int64_t sharedSeq(int w, int p, int j) {
    return ((p * 7919 + j * 104729 + w * 15485863) % 1000) * 2 + w + 1;
}

std::string sharedName(int j, int64_t seq) {
    return "s" + std::to_string(j) + "@" + std::to_string(seq);
}

// Applies writer `w`'s pages; answers the number of nodes the pages listed.
size_t applyWorkload(DriveMirror& mirror, const hc::KeyRing& keys, int w) {
    size_t listed = 0;
    for (int p = 0; p < kPages; ++p) {
        std::vector<hc::RemoteNode> page;
        for (int j = 0; j < kShared; ++j) {
            int64_t seq = sharedSeq(w, p, j);
            page.push_back(remote(keys, "s" + std::to_string(j), "root", sharedName(j, seq), seq));
        }
        for (int k = 0; k < kFresh; ++k) {
            std::string id =
                "w" + std::to_string(w) + "-p" + std::to_string(p) + "-" + std::to_string(k);
            page.push_back(remote(keys, id, "root", id, 5000 + p));
        }
        listed += mirror.apply(page, keys).size();
    }
    return listed;
}

int64_t freshCount(DriveMirror& mirror) {
    return mirror.db()
        ->query("SELECT COUNT(*) FROM nodes WHERE id LIKE 'w%'", {},
                [](const hc::SQLiteDB::Row& r) { return r.integer(0); })
        .at(0);
}

// Every shared node holds the state of its highest seq, all fields of one
// write; every fresh node is there.
void expectConsistent(DriveMirror& mirror) {
    for (int j = 0; j < kShared; ++j) {
        int64_t want = 0;
        for (int w = 0; w < 2; ++w)
            for (int p = 0; p < kPages; ++p) want = std::max(want, sharedSeq(w, p, j));
        auto n = mirror.node("s" + std::to_string(j));
        ASSERT_TRUE(n) << j;
        EXPECT_EQ(n->seq, want) << j;
        EXPECT_EQ(n->name, sharedName(j, want)) << j;
        EXPECT_EQ(n->size, 100 + want) << j;
        EXPECT_EQ(n->version, want) << j;
        EXPECT_EQ(n->mtime, 1000 * want) << j;
    }
    EXPECT_EQ(freshCount(mirror), 2 * kPages * kFresh);
    EXPECT_EQ(mirror.liveCount(), kShared + 2 * kPages * kFresh);
}

// Reads through its own connection until `stop`: the fresh rows must always
// come in whole pages. Answers the number of reads made.
int watchPages(const fs::path& db, const std::atomic<bool>& stop, std::atomic<int>& torn) {
    DriveMirror reader(db);
    int reads = 0;
    do {
        if (freshCount(reader) % kFresh != 0) ++torn;
        ++reads;
    } while (!stop.load());
    return reads;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// ---- two processes ----

// The child's part: wait for the go file, then apply this writer's pages.
void runChildWriter() {
    const fs::path db = *env("HC_MIRROR_TEST_DB");
    const fs::path go = *env("HC_MIRROR_TEST_GO");
    const int w = std::stoi(*env("HC_MIRROR_TEST_WRITER"));
    auto keys = hc::KeyRing::fromMasterKeyText(env("HC_MIRROR_TEST_KEY"));
    ASSERT_TRUE(keys);
    DriveMirror mirror(db);
    std::cout << "> ready" << std::endl;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(go));
    std::cout << "> listed " << applyWorkload(mirror, *keys, w) << std::endl;
}

std::optional<std::string> childLine(hctest::ChildProcess& child) {
    while (auto line = child.readLine(60s)) {
        if (line->rfind("> ", 0) == 0) return line->substr(2);
    }
    return std::nullopt;
}

TEST(MirrorConcurrency, TwoProcessesApplyPagesToOneFile) {
    if (env("HC_MIRROR_TEST_ROLE") == "writer") {
        runChildWriter();
        return;
    }
    hctest::TempDir dir;
    const fs::path db = dir / "drive.sqlite";
    const fs::path go = dir / "go";
    hc::KeyRing keys(hc::HCCrypto::randomKey());
    DriveMirror mirror(db);
    mirror.apply({folder(keys, "root", std::nullopt, "root")}, keys);

    const std::string keyText = hc::base64URL(keys.masterKey().bytes());
    std::vector<std::unique_ptr<hctest::ChildProcess>> children;
    for (int w = 0; w < 2; ++w) {
        children.push_back(std::make_unique<hctest::ChildProcess>(
            std::vector<std::string>{
                hctest::selfExecutable(),
                "--gtest_filter=MirrorConcurrency.TwoProcessesApplyPagesToOneFile"},
            std::vector<std::string>{
                "HC_MIRROR_TEST_ROLE=writer", "HC_MIRROR_TEST_DB=" + db.string(),
                "HC_MIRROR_TEST_GO=" + go.string(), "HC_MIRROR_TEST_WRITER=" + std::to_string(w),
                "HC_MIRROR_TEST_KEY=" + keyText}));
    }
    for (auto& child : children) ASSERT_EQ(childLine(*child), "ready");

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    int reads = 0;
    std::thread watcher([&] { reads = watchPages(db, stop, torn); });
    hctest::writeFile(go, "go");
    for (auto& child : children) {
        EXPECT_EQ(childLine(*child), "listed " + std::to_string(kPages * (kShared + kFresh)));
        EXPECT_EQ(child->wait(60s), 0);
    }
    stop = true;
    watcher.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn.load(), 0);
    expectConsistent(mirror);
}

// ---- two threads ----

TEST(MirrorConcurrency, TwoConnectionsOrOneSharedApplyAtOnce) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "one shared connection" : "a connection each");
        hctest::TempDir dir;
        const fs::path db = dir / "drive.sqlite";
        hc::KeyRing keys(hc::HCCrypto::randomKey());
        auto first = std::make_shared<DriveMirror>(db);
        first->apply({folder(keys, "root", std::nullopt, "root")}, keys);
        auto second = shared ? first : std::make_shared<DriveMirror>(db);

        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        std::thread watcher([&] { watchPages(db, stop, torn); });
        size_t listed[2] = {0, 0};
        std::thread a([&] { listed[0] = applyWorkload(*first, keys, 0); });
        std::thread b([&] { listed[1] = applyWorkload(*second, keys, 1); });
        a.join();
        b.join();
        stop = true;
        watcher.join();
        EXPECT_EQ(listed[0], size_t{kPages * (kShared + kFresh)});
        EXPECT_EQ(listed[1], size_t{kPages * (kShared + kFresh)});
        EXPECT_EQ(torn.load(), 0);
        expectConsistent(*first);
        expectConsistent(*second);
    }
}

}  // namespace
