// Pulling a large tree from the development service into a fresh mirror, in
// nodes per second.
//
// Setup (not measured): the service on loopback, one account, 20,000 folders
// (200 folders of 100). Every iteration builds an engine over a new mirror
// file and runs Engine::sync(), which pages through the whole feed (1000
// nodes a page), opens every name and stores each page with its cursor in one
// transaction. As the ceiling, measured in the same iteration, the same
// pages (fetched once beforehand) are stored into another new mirror with
// DriveMirror::apply: the work of the mirror without the network and the
// engine. For scale, the iteration also fetches the whole feed without
// storing it: the service's and the network's share. Counters: nodes/s
// (sync), apply_nodes/s (the ceiling), feed_nodes/s (fetching only) and
// ratio = nodes/s / apply_nodes/s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "API/APIClient.h"
#include "Crypto/HCCrypto.h"
#include "Crypto/KeyRing.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Storage/HCPaths.h"
#include "Support/Base64URL.h"
#include "Support/Clock.h"
#include "Support/Task.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/DevSession.h"
#include "common/HttpClient.h"
#include "common/TestSupport.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kFolders = 200;
constexpr int kPerFolder = 100;
constexpr int kNodes = kFolders * (kPerFolder + 1);  // 20,200 folders

double seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Folders made with plain requests, one connection each, a few lanes at once.
std::vector<std::string> makeFolders(const std::string& baseURL, const std::string& token,
                                     const hc::KeyRing& keys, const std::string& parentId,
                                     const std::string& prefix, int count) {
    constexpr int kLanes = 4;
    hc::TaskGroup<std::vector<std::string>> group(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
        group.spawn([&, lane] {
            hctest::HttpClient http(baseURL, token);
            std::vector<std::string> ids;
            for (int i = lane; i < count; i += kLanes) {
                const std::string name = prefix + std::to_string(i);
                auto answer = http.post("v1/nodes", {{"parentId", parentId},
                                                     {"type", "folder"},
                                                     {"nameEnc", keys.encryptName(name)},
                                                     {"nameTag", keys.tag(parentId, name)},
                                                     {"mtime", hc::Clock::nowMs()}});
                if (answer.status != 200) throw std::runtime_error("create failed: " + answer.body);
                ids.push_back(answer.json().at("id").get<std::string>());
            }
            return ids;
        });
    }
    std::vector<std::string> all;
    while (auto ids = group.next()) all.insert(all.end(), ids->begin(), ids->end());
    return all;
}

struct Fixture {
    Fixture() {
        hc::HCPaths::setSharedOverride(data.path());
        account = hctest::signInWithCode(server.baseURL());
        session =
            hctest::sessionOf(account, server.baseURL(), hc::base64URL(masterKey.bytes()), "Bench");
        for (const std::string& top :
             makeFolders(server.baseURL(), account.token, keys, "root", "Top ", kFolders)) {
            makeFolders(server.baseURL(), account.token, keys, top, "Folder ", kPerFolder);
        }
        // The feed as pages, for the ceiling.
        auto client = hc::APIClient::make(server.baseURL(), account.token);
        int64_t cursor = 0;
        for (;;) {
            auto page = client->changes(cursor, hc::Engine::pageLimit);
            cursor = std::max(cursor, page.cursor);
            pages.push_back(std::move(page));
            if (!pages.back().more) break;
        }
    }

    hctest::TempDir data;
    hctest::DevServerProcess server;
    hctest::DevAccount account;
    hc::HCCrypto::SymmetricKey masterKey = hc::HCCrypto::randomKey();
    hc::KeyRing keys{masterKey};
    hc::StoredSession session;
    std::vector<hc::APIClient::Changes> pages;
};

void BM_SyncLargeTree(benchmark::State& state) {
    static Fixture* fixture = new Fixture();
    double ours = 0, ceiling = 0, feed = 0;
    for (auto _ : state) {
        hctest::TempDir dir;
        auto mirror = std::make_shared<hc::DriveMirror>(dir / "drive.sqlite");
        auto engine = std::make_shared<hc::Engine>(fixture->session, mirror);
        hc::DriveMirror ceilingMirror(dir / "ceiling.sqlite");

        auto t0 = SteadyClock::now();
        const int64_t applied = engine->sync();
        auto t1 = SteadyClock::now();
        for (const auto& page : fixture->pages) {
            ceilingMirror.apply(page.nodes, fixture->keys);
            ceilingMirror.setCursor(page.cursor);
        }
        auto t2 = SteadyClock::now();
        int64_t cursor = 0;
        for (bool more = true; more;) {
            auto page = engine->api()->changes(cursor, hc::Engine::pageLimit);
            cursor = std::max(cursor, page.cursor);
            more = page.more;
        }
        auto t3 = SteadyClock::now();
        ours += seconds(t1 - t0);
        ceiling += seconds(t2 - t1);
        feed += seconds(t3 - t2);
        state.SetIterationTime(seconds(t1 - t0));
        if (applied != kNodes + 1 || mirror->liveCount() != kNodes) {
            state.SkipWithError("the sync gave an unexpected result");
            break;
        }
    }
    const double nodes = static_cast<double>(state.iterations()) * (kNodes + 1);
    state.counters["nodes/s"] = nodes / ours;
    state.counters["apply_nodes/s"] = nodes / ceiling;
    state.counters["feed_nodes/s"] = nodes / feed;
    state.counters["ratio"] = ceiling / ours;
    state.SetItemsProcessed(static_cast<int64_t>(nodes));
}

BENCHMARK(BM_SyncLargeTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
