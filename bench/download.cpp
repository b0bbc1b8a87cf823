// Downloading a 1 GiB file from the development service with the engine,
// straight from storage and through the server, against a plain libcurl fetch
// of the same stored object.
//
// Every iteration first fetches the whole sealed object with one plain
// libcurl GET into a file (through the server's content call for the server
// road, through a signed storage URL for the direct road), then downloads the
// file with Engine::download into the same folder, which opens every piece
// and moves the result into place. Reported: MiB/s (the engine's download),
// plain_MiB/s (the plain fetch, the ceiling) and ratio = MiB/s / plain_MiB/s.
// The goal is a ratio of at least 0.8. The second argument is the lane count.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Direct/DirectTransport.h"
#include "Engine/SealedFiles.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Support/Clock.h"
#include "Support/Random.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/DevSession.h"
#include "common/HttpClient.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr double kMiB = 1048576.0;

struct Fixture {
    Fixture() : server() {
        ::setenv("HC_HOME", home.path().c_str(), 1);
        hctest::DevAccount account = hctest::signInWithCode(server.baseURL());
        token = account.token;
        hc::StoredSession session = hctest::sessionOf(
            account, server.baseURL(), hc::base64URL(hc::randomBytes(32)), "Benchmark");
        mirror = std::make_shared<hc::DriveMirror>(home.path() / "drive.sqlite");
        engine = std::make_shared<hc::Engine>(session, mirror);
        node = hctest::putSealedFile(*engine, "one-gibibyte.bin", kFileSize, [](int64_t i) {
            return hctest::patternPiece(1, i, kFileSize);
        });
    }

    hctest::TempDir home;
    hctest::TempDir out;
    hctest::DevServerProcess server;
    std::string token;
    std::shared_ptr<hc::DriveMirror> mirror;
    std::shared_ptr<hc::Engine> engine;
    hc::LocalNode node;
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// One plain GET of `url` into `path`; answers the bytes received.
int64_t plainFetch(const std::string& url, const std::string& bearer, const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    if (!bearer.empty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_off_t received = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::fclose(file);
    if (rc != CURLE_OK || status != 200) throw std::runtime_error("plain fetch failed");
    return static_cast<int64_t>(received);
}

void BM_Download(benchmark::State& state) {
    Fixture& f = fixture();
    const bool direct = state.range(0) == 1;
    f.engine->setOptions({.downloadLanes = static_cast<int>(state.range(1))});
    hc::DirectTransport::Options options;
    options.enabled = direct;
    options.log = [](const std::string&) {};
    f.engine->setDirect(hc::DirectTransport::make(std::move(options)));

    hctest::HttpClient http(f.server.baseURL(), f.token);
    const std::string contentPath = "v1/content/" + *f.node.contentId;
    const int64_t stored = hc::HCCrypto::encryptedSize(kFileSize);

    double plainSeconds = 0;
    double engineSeconds = 0;
    for (auto _ : state) {
        std::string url = f.server.baseURL() + contentPath;
        std::string bearer = f.token;
        if (direct) {
            url = http.get(contentPath + "/url").json()["url"].get<std::string>();
            bearer.clear();
        }
        // Both start without an old file to replace.
        fs::remove(f.out / "plain");
        fs::remove(f.out / "download");
        auto t0 = Clock::now();
        if (plainFetch(url, bearer, f.out / "plain") != stored) {
            state.SkipWithError("the plain fetch came back short");
            break;
        }
        auto t1 = Clock::now();
        f.engine->download(f.node, f.out / "download");
        auto t2 = Clock::now();
        if (static_cast<int64_t>(fs::file_size(f.out / "download")) != kFileSize) {
            state.SkipWithError("the download came back short");
            break;
        }
        const double plain = std::chrono::duration<double>(t1 - t0).count();
        const double mine = std::chrono::duration<double>(t2 - t1).count();
        plainSeconds += plain;
        engineSeconds += mine;
        state.SetIterationTime(mine);
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0 || engineSeconds == 0 || plainSeconds == 0) return;
    const double mibPerSecond = iterations * static_cast<double>(kFileSize) / kMiB / engineSeconds;
    const double plainMibPerSecond = iterations * static_cast<double>(stored) / kMiB / plainSeconds;
    state.counters["MiB/s"] = mibPerSecond;
    state.counters["plain_MiB/s"] = plainMibPerSecond;
    state.counters["ratio"] = mibPerSecond / plainMibPerSecond;
    state.SetLabel(direct ? "direct" : "through the server");
}

BENCHMARK(BM_Download)
    ->Args({0, 6})
    ->Args({1, 6})
    ->ArgNames({"direct", "lanes"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
