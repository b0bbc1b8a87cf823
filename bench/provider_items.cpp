// Building the items of one listing page of 500 files from a mirror on disk
// of 10,000 live files (a fifth of them kept on this computer, a tenth with
// a share link), in items per second.
//
// BM_PageWithContext reads the kept and shared sets once for the page, as the
// provider's listings do; BM_PagePerItem asks the mirror for each item's pin and
// link instead. The ceiling, BM_PageQuery, is reading the page's rows alone
// (the LIMIT/OFFSET query every listing runs), in the same run; read the
// ratio of each figure's items/s to page_query's.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "FileProviderSupport/HCItem.h"
#include "Mirror/DriveMirror.h"
#include "common/TestSupport.h"

namespace {

using hc::DriveMirror;
using hc::HCItem;
using hc::LocalNode;

constexpr int kFiles = 10000;
constexpr int64_t kPage = 500;

struct Fixture {
    hctest::TempDir dir;
    std::unique_ptr<DriveMirror> mirror;

    Fixture() {
        mirror = std::make_unique<DriveMirror>(dir.path() / "drive.sqlite");
        mirror->db()->transaction([&] {
            LocalNode root;
            root.id = "root";
            root.isFolder = true;
            root.name = "Halcyra";
            mirror->upsert(root);
            for (int i = 0; i < kFiles; ++i) {
                LocalNode n;
                n.id = "node-" + std::to_string(100000 + i);
                n.parentId = "root";
                n.name = "file " + std::to_string(i) + ".jpg";
                n.size = 1000 + i;
                n.contentId = "content-" + std::to_string(i);
                n.seq = i + 1;
                mirror->upsert(n);
                if (i % 5 == 0) mirror->setPinned(n.id, true);
                if (i % 10 == 0)
                    mirror->saveShare(
                        {"share-" + std::to_string(i), n.id, n.name, "link", 1, std::nullopt});
            }
        });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, int64_t items) {
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(items);
}

void BM_PageWithContext(benchmark::State& state) {
    Fixture& f = fixture();
    int64_t offset = 0, items = 0;
    for (auto _ : state) {
        const HCItem::Context context(*f.mirror);
        for (LocalNode& n : f.mirror->allLive(kPage, offset)) {
            HCItem item(std::move(n), *f.mirror, &context);
            benchmark::DoNotOptimize(item);
            ++items;
        }
        offset = (offset + kPage) % kFiles;
    }
    report(state, items);
}

void BM_PagePerItem(benchmark::State& state) {
    Fixture& f = fixture();
    int64_t offset = 0, items = 0;
    for (auto _ : state) {
        for (LocalNode& n : f.mirror->allLive(kPage, offset)) {
            HCItem item(std::move(n), *f.mirror);
            benchmark::DoNotOptimize(item);
            ++items;
        }
        offset = (offset + kPage) % kFiles;
    }
    report(state, items);
}

void BM_PageQuery(benchmark::State& state) {
    Fixture& f = fixture();
    int64_t offset = 0, items = 0;
    for (auto _ : state) {
        auto page = f.mirror->allLive(kPage, offset);
        benchmark::DoNotOptimize(page);
        items += static_cast<int64_t>(page.size());
        offset = (offset + kPage) % kFiles;
    }
    report(state, items);
}

BENCHMARK(BM_PageWithContext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagePerItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
