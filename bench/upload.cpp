// Uploading a 1 GiB file in fast mode with 8 lanes to the development service
// on loopback, beside plain libcurl PUTs of the same parts (same sizes, same
// lanes, bytes ready in memory: no reading, no sealing) in the same run.
// Reports MiB/s of each, their ratio and the process's peak resident memory
// after the engine's upload.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Direct/DirectTransport.h"
#include "Engine/Engine.h"
#include "Session/SettingsStore.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/HttpClient.h"

namespace {

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr double kMiB = 1048576.0;

std::filesystem::path gHome;
hctest::DevServerProcess* gServer = nullptr;
hctest::DevAccount gAccount;
double gEngineMiBs = 0;
double gEngineSendMiBs = 0;

double peakRssMiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The peak resident memory since the last reset (VmHWM), and the reset.
double residentPeakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
    }
    return 0;
}
void resetResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// state.range(0): 1 sends parts straight to storage, 0 through the server.
void BM_EngineUpload(benchmark::State& state) {
    const bool direct = state.range(0) == 1;
    hc::StoredSession session;
    session.serverURL = gServer->baseURL();
    session.token = gAccount.token;
    session.accountId = gAccount.accountId;
    session.masterKey = hc::base64URL(hc::randomBytes(32));
    auto mirror = std::make_shared<hc::DriveMirror>(gHome / "drive.sqlite");
    auto engine = std::make_shared<hc::Engine>(session, mirror);
    hc::DirectTransport::Options options;
    options.enabled = direct;
    options.log = [](const std::string&) {};
    engine->setDirect(hc::DirectTransport::make(options));
    hc::Engine::uploadLanes = 8;

    // A sparse file: the sealing and sending are what is measured.
    auto file = gHome / "big.bin";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, kFileSize) != 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    ::close(fd);

    resetResidentPeak();
    int round = 0;
    double seconds = 0;
    double sendingSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto allSent = t0;
        engine->upload(file, "root",
                       (direct ? "direct-" : "server-") + std::to_string(++round) + ".bin",
                       std::nullopt, false, false, std::nullopt, std::nullopt, {},
                       [&](const hc::Engine::UploadProgress& p) {
                           if (p.sent == p.total) allSent = std::chrono::steady_clock::now();
                       });
        auto t1 = std::chrono::steady_clock::now();
        seconds += std::chrono::duration<double>(t1 - t0).count();
        sendingSeconds += std::chrono::duration<double>(allSent - t0).count();
    }
    std::filesystem::remove(file);
    const double n = static_cast<double>(state.iterations());
    if (direct) {
        gEngineMiBs = n * kFileSize / kMiB / seconds;
        gEngineSendMiBs = n * kFileSize / kMiB / sendingSeconds;
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["MiB/s"] = n * kFileSize / kMiB / seconds;
    // Until the last part was in, before the service joined the parts.
    state.counters["send_MiB/s"] = n * kFileSize / kMiB / sendingSeconds;
    state.counters["peak_rss_MiB"] = residentPeakMiB();
    state.counters["maxrss_MiB"] = peakRssMiB();
    state.counters["rss_goal_MiB"] = 96 + 64;
}
BENCHMARK(BM_EngineUpload)
    ->ArgName("direct")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Plain PUTs of the same parts through libcurl, from one buffer in memory.
struct Body {
    const char* data;
    std::size_t size;
    std::size_t at = 0;
};

std::size_t readBody(char* out, std::size_t size, std::size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    std::size_t take = std::min(size * n, b->size - b->at);
    std::memcpy(out, b->data + b->at, take);
    b->at += take;
    return take;
}

std::size_t dropAnswer(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

// state.range(0): 1 also asks the service to join the parts, as the engine's
// upload does at its end.
void BM_PlainCurlPut(benchmark::State& state) {
    const bool complete = state.range(0) == 1;
    hctest::HttpClient http(gServer->baseURL(), gAccount.token);
    const int64_t parts = hc::HCCrypto::partCount(kFileSize);
    const int64_t partBytes = hc::HCCrypto::partSize;
    std::vector<char> buffer(static_cast<std::size_t>(partBytes), 'x');
    const std::string auth = "Authorization: Bearer " + gAccount.token;

    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start =
            http.post("v1/uploads", {{"parentId", "root"},
                                     {"nameEnc", hctest::base64url(std::string(40, 'n'))},
                                     {"nameTag", hc::base64URL(hc::randomBytes(16))},
                                     {"size", kFileSize},
                                     {"pieceSize", 1048576},
                                     {"wrappedKey", hctest::base64url(std::string(60, 'k'))},
                                     {"mtime", 1}});
        const std::string uploadId = start.json().value("uploadId", "");
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<int64_t> next{1};
        std::atomic<bool> failed{false};
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < 8; ++lane) {
            lanes.emplace_back([&] {
                CURL* curl = curl_easy_init();
                curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
                headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
                for (int64_t n = next++; n <= parts; n = next++) {
                    Body body{buffer.data(), static_cast<std::size_t>(partBytes)};
                    std::string url = gServer->baseURL() + "v1/uploads/" + uploadId + "/parts/" +
                                      std::to_string(n);
                    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
                    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
                    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
                    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                                     static_cast<curl_off_t>(partBytes));
                    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropAnswer);
                    long status = 0;
                    if (curl_easy_perform(curl) != CURLE_OK) failed = true;
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                    if (status != 200) failed = true;
                }
                curl_slist_free_all(headers);
                curl_easy_cleanup(curl);
            });
        }
        for (auto& t : lanes) t.join();
        if (complete) {
            auto done = http.post("v1/uploads/" + uploadId + "/complete", nlohmann::json::object());
            if (done.status != 200) failed = true;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (!complete) http.del("v1/uploads/" + uploadId);
        if (failed) state.SkipWithError("a plain PUT failed");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(kFileSize) / kMiB,
                                                 benchmark::Counter::kIsIterationInvariantRate);
    const double plainMiBs = static_cast<double>(state.iterations()) * kFileSize / kMiB / seconds;
    // The engine's rate (direct road) over this ceiling (goal: at least 0.8):
    // the whole upload against PUTs and completion, the sending phase against
    // the PUTs alone.
    state.counters["engine_ratio"] = (complete ? gEngineMiBs : gEngineSendMiBs) / plainMiBs;
}
BENCHMARK(BM_PlainCurlPut)
    ->ArgName("complete")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The data folder and fast mode before any thread starts.
    char tmpl[] = "/tmp/hc-bench-upload-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    gHome = tmpl;
    ::setenv("HC_HOME", tmpl, 1);
    curl_global_init(CURL_GLOBAL_ALL);
    hc::DriveSettings settings;
    settings.uploadSpeed = hc::DriveSettings::UploadSpeed::fast;
    hc::SettingsStore::save(settings);

    hctest::DevServerOptions options;
    options.dataDir = gHome / "service";
    std::filesystem::create_directories(options.dataDir);
    options.extraArgs = {"--quota", std::to_string(int64_t{1} << 40)};
    auto server = std::make_unique<hctest::DevServerProcess>(options);
    gServer = server.get();
    gAccount = hctest::signInWithCode(server->baseURL());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    server.reset();
    std::filesystem::remove_all(gHome);
    return 0;
}
