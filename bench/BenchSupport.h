#pragma once

// Pieces the reading benchmarks share: sizes from the environment, a
// signed-in engine over a data folder, and the engine's download as the
// ceiling for cold reads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Support/Random.h"
#include "common/DevAccount.h"
#include "common/DevSession.h"

namespace benchsupport {

// The size in MiB that the variable `name` sets (at least 1), as bytes.
inline int64_t mebibytesFromEnvironment(const char* name, int64_t defaultMiB) {
    const char* mib = std::getenv(name);
    const int64_t n = mib != nullptr ? std::atoll(mib) : defaultMiB;
    return std::max<int64_t>(n, 1) * 1048576;
}

// A fresh account of the development service with a fresh master key, and
// an engine over the mirror "drive.sqlite" in `folder`.
struct SignedIn {
    hc::StoredSession session;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::Engine> engine;
};

inline SignedIn signIn(const std::string& baseURL, const std::filesystem::path& folder) {
    SignedIn out;
    const hctest::DevAccount account = hctest::signInWithCode(baseURL);
    out.session =
        hctest::sessionOf(account, baseURL, hc::base64URL(hc::randomBytes(32)), "Benchmark");
    out.mirror = std::make_shared<hc::DriveMirror>(folder / "drive.sqlite");
    out.engine = std::make_shared<hc::Engine>(out.session, out.mirror);
    return out;
}

// The engine's whole-file download of `node` into `target`, timed per
// iteration; reports MB/s of plaintext.
inline void downloadEach(benchmark::State& state, hc::Engine& engine, const hc::LocalNode& node,
                         const std::filesystem::path& target) {
    double total = 0;
    for (auto _ : state) {
        std::filesystem::remove(target);
        const auto t0 = std::chrono::steady_clock::now();
        engine.download(node, target);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += s;
        state.SetIterationTime(s);
    }
    std::filesystem::remove(target);
    state.counters["MB/s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(node.size) / 1e6 / total;
}

}  // namespace benchsupport
