// Uploading a 1 GiB file in fast mode with 8 lanes to the development service
// on loopback, beside plain libcurl PUTs of the same parts (same sizes, same
// lanes, bytes ready in memory: no reading, no sealing) in the same run.
//
// Each round runs the engine's upload and then the plain PUTs, each after the
// file system has written out what the round before left, so neither pays for
// the other's disk writes. Figures are medians over the rounds:
//   engine_send_MiB/s  the engine until the last part was in (file to storage)
//   plain_put_MiB/s    the plain PUTs of the same parts
//   send_ratio         engine_send over plain_put (goal: at least 0.8)
//   engine_MiB/s       the whole upload: session, parts, completion, mirror
//   plain_MiB/s        the plain PUTs and the service joining the parts
//   whole_ratio        engine over plain
//   peak_rss_MiB       the process's peak resident memory during the engine's
//                      uploads (goal: under 96 MiB of parts plus 64 MiB)

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "common/DevSession.h"
#include "common/HttpClient.h"

namespace {

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int kLanes = 8;
constexpr double kMiB = 1048576.0;

std::filesystem::path gHome;
hctest::DevServerProcess* gServer = nullptr;
hctest::DevAccount gAccount;

using Seconds = std::chrono::duration<double>;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

// Writes out what the service stored so far, outside the timed phases.
void settleDisk() {
    int fd = ::open(gHome.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// ---- the plain PUTs ----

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

struct PlainTimes {
    double put = 0;    // seconds of the PUTs
    double whole = 0;  // seconds of the PUTs and the completion
    bool ok = true;
};

// One upload session, its parts PUT by kLanes threads from one buffer, then
// completed. Only the PUTs and the completion are timed.
PlainTimes plainUpload(const std::vector<char>& buffer) {
    hctest::HttpClient http(gServer->baseURL(), gAccount.token);
    const int64_t parts = hc::HCCrypto::partCount(kFileSize);
    const auto partBytes = static_cast<curl_off_t>(hc::HCCrypto::partSize);
    const std::string auth = "Authorization: Bearer " + gAccount.token;
    auto start = http.post("v1/uploads", {{"parentId", "root"},
                                          {"nameEnc", hctest::base64url(std::string(40, 'n'))},
                                          {"nameTag", hc::base64URL(hc::randomBytes(16))},
                                          {"size", kFileSize},
                                          {"pieceSize", 1048576},
                                          {"wrappedKey", hctest::base64url(std::string(60, 'k'))},
                                          {"mtime", 1}});
    const std::string uploadId = start.json().value("uploadId", "");
    settleDisk();

    PlainTimes times;
    std::atomic<bool> failed{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<int64_t> next{1};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&] {
            CURL* curl = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
            headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
            for (int64_t n = next++; n <= parts; n = next++) {
                Body body{buffer.data(), static_cast<std::size_t>(partBytes)};
                std::string url =
                    gServer->baseURL() + "v1/uploads/" + uploadId + "/parts/" + std::to_string(n);
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
                curl_easy_setopt(curl, CURLOPT_READDATA, &body);
                curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, partBytes);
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
    const auto t1 = std::chrono::steady_clock::now();
    auto done = http.post("v1/uploads/" + uploadId + "/complete", nlohmann::json::object());
    const auto t2 = std::chrono::steady_clock::now();
    times.put = Seconds(t1 - t0).count();
    times.whole = Seconds(t2 - t0).count();
    times.ok = !failed && done.status == 200;
    return times;
}

// ---- the engine's upload beside them ----

// state.range(0): 1 sends parts straight to storage, 0 through the server.
void BM_Upload(benchmark::State& state) {
    const bool direct = state.range(0) == 1;
    hc::StoredSession session = hctest::sessionOf(gAccount, gServer->baseURL(),
                                                  hc::base64URL(hc::randomBytes(32)), "Benchmark");
    auto mirror = std::make_shared<hc::DriveMirror>(gHome / "drive.sqlite");
    auto engine = std::make_shared<hc::Engine>(session, mirror, nullptr,
                                               hc::Engine::Options{.uploadLanes = kLanes});
    hc::DirectTransport::Options options;
    options.enabled = direct;
    options.log = [](const std::string&) {};
    engine->setDirect(hc::DirectTransport::make(options));

    // A sparse file: the reading, sealing and sending are what is measured.
    auto file = gHome / "big.bin";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, kFileSize) != 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    ::close(fd);
    const std::vector<char> plainBuffer(static_cast<std::size_t>(hc::HCCrypto::partSize), 'x');

    std::vector<double> engineSend, engineWhole, plainPut, plainWhole;
    double peak = 0;
    int round = 0;
    for (auto _ : state) {
        settleDisk();
        resetResidentPeak();
        const auto t0 = std::chrono::steady_clock::now();
        auto allSent = t0;
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = (direct ? "direct-" : "server-") + std::to_string(++round) + ".bin",
                        .progress = [&](const hc::Engine::UploadProgress& p) {
                            if (p.sent == p.total) allSent = std::chrono::steady_clock::now();
                        }});
        const auto t1 = std::chrono::steady_clock::now();
        peak = std::max(peak, residentPeakMiB());
        engineSend.push_back(Seconds(allSent - t0).count());
        engineWhole.push_back(Seconds(t1 - t0).count());

        PlainTimes plain = plainUpload(plainBuffer);
        if (!plain.ok) {
            state.SkipWithError("a plain PUT failed");
            break;
        }
        plainPut.push_back(plain.put);
        plainWhole.push_back(plain.whole);
    }
    std::filesystem::remove(file);

    const double mib = kFileSize / kMiB;
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["engine_send_MiB/s"] = mib / median(engineSend);
    state.counters["plain_put_MiB/s"] = mib / median(plainPut);
    state.counters["send_ratio"] = median(plainPut) / median(engineSend);
    state.counters["engine_MiB/s"] = mib / median(engineWhole);
    state.counters["plain_MiB/s"] = mib / median(plainWhole);
    state.counters["whole_ratio"] = median(plainWhole) / median(engineWhole);
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_goal_MiB"] = 96 + 64;
}
BENCHMARK(BM_Upload)
    ->ArgName("direct")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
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
