// A pool worker that used the library's cryptography and ends late in the
// process's exit, after the handlers registered once the library first used
// OpenSSL (as a worker whose idle time runs out then, or one joined by an
// object destroyed at exit), leaves none of OpenSSL's per-thread state
// behind: the leak check of a sanitizer build finds nothing in a child
// process that does so.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "Crypto/HCCrypto.h"
#include "Support/Random.h"
#include "Support/Task.h"
#include "common/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVar = "HC_CRYPTO_THREAD_EXIT_CHILD";

}  // namespace

// Runs only when re-started by the test below.
TEST(ThreadExitChild, Role) {
    if (!std::getenv(kRoleVar)) GTEST_SKIP() << "runs only as a child process";
    // Registered before the library's first use of OpenSSL, so it runs after
    // every handler that use registers: the worker ends after those.
    std::atexit([] { hc::TaskPools::stop(); });
    std::promise<hc::Bytes> sealed;
    hc::TaskPool::shared().post([&sealed] {
        const hc::HCCrypto::SymmetricKey key = hc::HCCrypto::randomKey();
        sealed.set_value(hc::HCCrypto::seal(hc::randomBytes(64), key, "exit"));
    });
    EXPECT_FALSE(sealed.get_future().get().empty());
}

TEST(ThreadExit, AWorkerEndingDuringExitLeavesNoOpenSSLStateBehind) {
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the leak check of a sanitizer build tells";
#endif
    // The leak report goes to standard error.
    hctest::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1",
                                hctest::selfExecutable(), "--gtest_filter=ThreadExitChild.Role"},
                               {std::string(kRoleVar) + "=1", "ASAN_OPTIONS=detect_leaks=1"});
    const std::string output = child.readAll(60s);
    EXPECT_EQ(child.wait(30s), 0) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
}
