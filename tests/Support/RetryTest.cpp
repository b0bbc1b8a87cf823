/*
 * Exercises a retry loop with attempts that fail to a script, and checks how often it tries, how
 * long it waits and which error comes out. The failures carry a status, which a predicate sorts
 * into transient or final. The first two tests hand in a function that records the waits instead
 * of sleeping, so they finish quickly. The last two leave it out and use the real sleep, one to
 * cancel it from another thread and one to time it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/Retry.h"
#include "Support/Task.h"

using namespace std::chrono_literals;

namespace {

// A failure with an HTTP-like status, classified the way the network layer classifies its own.
struct StatusError : std::runtime_error {
    StatusError(int s, const std::string& text) : std::runtime_error(text), status(s) {}
    int status;
};

// An exception of another type makes the cast give null and counts as final. Status 0, 429 and
// everything from 500 up are transient, so 499 is the highest final status the table tries.
bool transientStatus(const std::exception& e) {
    auto* s = dynamic_cast<const StatusError*>(&e);
    return s && (s->status == 0 || s->status == 429 || s->status > 499);
}

struct RetryCase {
    const char* label;
    std::vector<int> failures;  // status of each failing attempt before success; -1: cancellation
    bool succeedsAfter;         // whether the attempt after the listed failures succeeds
    int expectedAttempts;
    std::vector<std::chrono::milliseconds> expectedWaits;
    int expectedStatus;  // status of the error that passes on; 0 when it succeeds
};

}  // namespace

TEST(Retry, RetriesOnlyTransientFailuresWithGrowingWaits) {
    // At most four attempts are made, with three waits that double from 500 ms. In the case with
    // 500, 502, 504 and 599 the fourth failure is still transient, but it gets no wait and its 599
    // is what the caller sees.
    const RetryCase cases[] = {
        {"success at once", {}, true, 1, {}, 0},
        {"two network drops", {0, 503}, true, 3, {500ms, 1000ms}, 0},
        {"rate limited three times", {429, 429, 429}, true, 4, {500ms, 1000ms, 2000ms}, 0},
        {"transient four times", {500, 502, 504, 599}, false, 4, {500ms, 1000ms, 2000ms}, 599},
        {"client error at once", {404}, false, 1, {}, 404},
        {"conflict is not retried", {409}, false, 1, {}, 409},
        {"transient then permanent", {503, 400}, false, 2, {500ms}, 400},
        {"status 499 is permanent", {499}, false, 1, {}, 499},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int attempts = 0;
        std::vector<std::chrono::milliseconds> waits;
        // Attempt k throws the k-th listed status. With {503, 400} the first attempt throws 503,
        // the second 400, and a third would run past the list.
        auto body = [&]() -> std::string {
            ++attempts;
            if (static_cast<std::size_t>(attempts) <= c.failures.size()) {
                int status = c.failures[static_cast<std::size_t>(attempts - 1)];
                throw StatusError(status, "attempt " + std::to_string(attempts));
            }
            // This type is not caught below, so a needless extra attempt fails the test instead of
            // passing for an expected error.
            if (!c.succeedsAfter) throw std::logic_error("ran past the listed failures");
            return "ok after " + std::to_string(attempts);
        };
        auto recordWait = [&](std::chrono::milliseconds w) { waits.push_back(w); };
        try {
            std::string result = hc::withRetries(body, transientStatus, recordWait);
            // A case that should have failed but returned a value is caught here, since its
            // expected status is not 0.
            EXPECT_EQ(c.expectedStatus, 0);
            EXPECT_EQ(result, "ok after " + std::to_string(c.expectedAttempts));
        } catch (const StatusError& e) {
            EXPECT_EQ(e.status, c.expectedStatus);
            // The last attempt's own error passes on unchanged.
            EXPECT_EQ(std::string(e.what()), "attempt " + std::to_string(attempts));
        }
        EXPECT_EQ(attempts, c.expectedAttempts);
        EXPECT_EQ(waits, c.expectedWaits);
    }
}

TEST(Retry, CancellationAndUnknownFailuresPassOnAtOnce) {
    int attempts = 0;
    std::vector<std::chrono::milliseconds> waits;
    // Calling everything transient shows that cancellation passes on because of the loop's own
    // rule and not because of the predicate.
    auto everythingTransient = [](const std::exception&) { return true; };
    auto recordWait = [&](std::chrono::milliseconds w) { waits.push_back(w); };

    EXPECT_THROW(hc::withRetries(
                     [&]() -> int {
                         ++attempts;
                         throw hc::CancellationError();
                     },
                     everythingTransient, recordWait),
                 hc::CancellationError);
    EXPECT_EQ(attempts, 1);

    attempts = 0;
    EXPECT_THROW(hc::withRetries(
                     [&] {
                         ++attempts;
                         throw 7;  // not a std::exception: nothing can call it transient
                     },
                     everythingTransient, recordWait),
                 int);
    EXPECT_EQ(attempts, 1);

    attempts = 0;
    // An empty predicate means no failure is transient, so even a 503 ends the loop after one
    // attempt.
    EXPECT_THROW(hc::withRetries(
                     [&] {
                         ++attempts;
                         throw StatusError(503, "no test given");
                     },
                     hc::TransientTest{}, recordWait),
                 StatusError);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(waits.empty());
}

TEST(Retry, RealWaitIsCancellable) {
    // With the default sleep, a cancellation during the first 0.5 s wait ends the loop at once.
    std::atomic<int> attempts{0};
    auto task = hc::spawn([&] {
        hc::withRetries(
            [&] {
                ++attempts;
                throw StatusError(503, "unavailable");
            },
            transientStatus);
    });
    while (attempts.load() == 0) std::this_thread::yield();
    // The count is at least 1 here, so the first attempt has begun and the cancellation meets the
    // retry loop rather than a task that never started.
    task.cancel();
    EXPECT_THROW(task.get(), hc::CancellationError);
    // Uncancelled it would make all four attempts and throw the 503.
    EXPECT_LT(attempts.load(), 4);
}

TEST(Retry, DefaultWaitsReallyWait) {
    int attempts = 0;
    auto start = std::chrono::steady_clock::now();
    // The first attempt fails and the second succeeds, so exactly one wait of 500 ms lies between
    // them.
    int value = hc::withRetries(
        [&] {
            if (++attempts < 2) throw StatusError(0, "dropped");
            return 5;
        },
        transientStatus);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(attempts, 2);
    // Only the lower limit is checked, because a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}
