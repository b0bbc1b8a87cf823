// Piece sealing and opening against raw AES-256-GCM through OpenSSL, and name
// tags per second.
//
// Each piece benchmark alternates, within every iteration, one raw OpenSSL
// AES-256-GCM operation on a 1 MiB buffer (context reused, key and nonce set
// per buffer) with one operation of the cipher on a 1 MiB piece, and reports
// both throughputs and their ratio: MB/s (the cipher), raw_MB/s (the ceiling)
// and ratio = MB/s / raw_MB/s. The goal is a ratio of at least 0.95.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Crypto/KeyRing.h"
#include "Support/Random.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace hc::HCCrypto;

// Both sides of each piece benchmark work on this many bytes, and report() multiplies it by the
// iteration count. It also fits the int length that EVP_CipherUpdate takes.
constexpr std::size_t kPiece = 1048576;

// Binds AES-256-GCM to one context in the constructor, so seal() and open() pay only for key and
// nonce setup plus the data pass. Any setup failure aborts, so both methods can rely on a non-null
// ctx_.
class RawGcm {
  public:
    RawGcm() : ctx_(EVP_CIPHER_CTX_new()) {
        if (ctx_ == nullptr ||
            EVP_CipherInit_ex2(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, 1, nullptr) != 1) {
            std::abort();
        }
    }
    ~RawGcm() { EVP_CIPHER_CTX_free(ctx_); }

    void seal(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
              std::size_t n, std::uint8_t* out, std::uint8_t* tag) {
        int len = 0;
        // The null cipher argument keeps the algorithm chosen in the constructor. The order
        // matters: Final completes the tag, so GET_TAG can only come after it.
        if (EVP_CipherInit_ex2(ctx_, nullptr, key, iv, 1, nullptr) != 1 ||
            EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1 ||
            EVP_CipherFinal_ex(ctx_, out + len, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
            std::abort();
        }
    }

    // Answers false if a step fails or the tag does not match. Update writes plaintext to `out`
    // before Final checks the tag, so `out` counts only when this returns true.
    bool open(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
              std::size_t n, const std::uint8_t* tag, std::uint8_t* out) {
        int len = 0;
        return EVP_CipherInit_ex2(ctx_, nullptr, key, iv, 0, nullptr) == 1 &&
               EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16,
                                   const_cast<std::uint8_t*>(tag)) == 1 &&
               EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
    }

  private:
    EVP_CIPHER_CTX* ctx_;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// `ours` and `raw` are seconds summed over all iterations. MB here means 1e6 bytes: 1000
// iterations are 1,048,576,000 bytes, so 0.5 s gives about 2097 MB/s.
void report(benchmark::State& state, double ours, double raw) {
    const double bytes = static_cast<double>(kPiece) * static_cast<double>(state.iterations());
    state.counters["MB/s"] = bytes / ours / 1e6;
    state.counters["raw_MB/s"] = bytes / raw / 1e6;
    // The byte counts cancel, leaving time over time: raw 0.475 s against ours 0.5 s gives 0.95.
    state.counters["ratio"] = raw / ours;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// `buffer` writes into storage allocated before the loop; `value` gets a new hc::Bytes per call,
// so its timing includes creating and freeing the result.
enum class Mode { buffer, value };

void BM_SealPiece(benchmark::State& state, Mode mode) {
    const SymmetricKey key = randomKey();
    const hc::Bytes plain = hc::randomBytes(kPiece);
    // The extra 16 bytes hold the GCM tag, which the raw side stores right behind the ciphertext.
    hc::Bytes out(kPiece + 16), rawOut(kPiece + 16);
    RawGcm raw;
    const std::uint8_t iv[12] = {};
    double ours = 0, ceiling = 0;
    std::int64_t index = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        raw.seal(key.data(), iv, plain.data(), kPiece, rawOut.data(), rawOut.data() + kPiece);
        // Makes the compiler treat the output as observed, so the writes are not dropped or moved
        // past the next clock read.
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        if (mode == Mode::buffer) {
            encryptPiece(plain, index, false, key, out);
        } else {
            // `sealed` is destroyed at the end of this block, before t2 is taken.
            hc::Bytes sealed = encryptPiece(plain, index, false, key);
            benchmark::DoNotOptimize(sealed.data());
        }
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        ceiling += seconds(t1 - t0);
        ours += seconds(t2 - t1);
        // Only the cipher's share becomes benchmark time; the raw operation shows up in the
        // counters alone.
        state.SetIterationTime(seconds(t2 - t1));
        ++index;
    }
    report(state, ours, ceiling);
}

void BM_OpenPiece(benchmark::State& state, Mode mode) {
    const SymmetricKey key = randomKey();
    const hc::Bytes plain = hc::randomBytes(kPiece);
    // Sealed once, outside the timing; the loop must open it with the same index 7, flag and key.
    const hc::Bytes sealed = encryptPiece(plain, 7, false, key);
    const std::uint8_t iv[12] = {};
    RawGcm raw;
    hc::Bytes rawSealed(kPiece + 16), rawOut(kPiece), out(kPiece);
    raw.seal(key.data(), iv, plain.data(), kPiece, rawSealed.data(), rawSealed.data() + kPiece);
    RawGcm rawOpen;
    double ours = 0, ceiling = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!rawOpen.open(key.data(), iv, rawSealed.data(), kPiece, rawSealed.data() + kPiece,
                          rawOut.data())) {
            state.SkipWithError("raw open failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        if (mode == Mode::buffer) {
            decryptPiece(sealed, 7, false, key, out);
        } else {
            hc::Bytes opened = decryptPiece(sealed, 7, false, key);
            benchmark::DoNotOptimize(opened.data());
        }
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        ceiling += seconds(t1 - t0);
        ours += seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
    }
    report(state, ours, ceiling);
}

// MinTime counts only the manual time, so the raw work makes the real run about twice as long.
BENCHMARK_CAPTURE(BM_SealPiece, into_buffer, Mode::buffer)->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SealPiece, returning_bytes, Mode::value)->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_OpenPiece, into_buffer, Mode::buffer)->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_OpenPiece, returning_bytes, Mode::value)->UseManualTime()->MinTime(1.0);

// Name tags: ASCII names take a fast path; others go through ICU.
void BM_NameTag(benchmark::State& state, bool ascii) {
    hc::KeyRing ring(randomKey());
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        // The non-ASCII names mix a decomposed e plus U+0301 with precomposed U+00E9, so both
        // forms are covered.
        names.push_back(ascii ? "Report " + std::to_string(i) + ".PDF"
                              : "Cafe\xCC\x81 r\xC3\xA9sum\xC3\xA9 " + std::to_string(i) + ".txt");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.tag("0F3A5B2C-1111-4222-8333-444455556666", names[i]));
        i = (i + 1) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_NameTag, ascii, true);
BENCHMARK_CAPTURE(BM_NameTag, non_ascii, false);

// Opening a page of the change feed: 1000 sealed names.
void BM_DecryptNames(benchmark::State& state) {
    hc::KeyRing ring(randomKey());
    std::vector<std::string> sealed;
    for (int i = 0; i < 1000; ++i)
        sealed.push_back(ring.encryptName("Document " + std::to_string(i)));
    for (auto _ : state) {
        for (const auto& s : sealed) benchmark::DoNotOptimize(ring.decryptName(s));
    }
    // One iteration opens the whole page, so 50 iterations count as 50,000 names. The factor must
    // match the number of names sealed above.
    state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_DecryptNames);

}  // namespace

BENCHMARK_MAIN();
