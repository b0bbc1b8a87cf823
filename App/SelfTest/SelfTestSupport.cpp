/*
 * Reports results, ends the process, polls for awaited states and prepares sample files for the
 * self test. A wait that cannot succeed goes through fail and finish, so control never comes back
 * to the script. The sample writers throw instead, which leaves the caller to decide how the run
 * ends.
 */
#include "SelfTest/SelfTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace hc::app::AppSelfTest {

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void fail(const std::string& what) {
    say("  FAILED  " + what);
    finish(1);
}

void waitFor(const std::string& label, std::chrono::seconds timeout,
             const std::function<bool()>& condition, const GiveUp& giveUp) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<std::string> reason;
        // Both questions are put in one hop, so giveUp is asked only right after the condition was
        // found false. The reason is carried back, and fail then runs on the script's thread.
        const bool done = onMain([&] {
            if (condition()) return true;
            if (giveUp) reason = giveUp();
            return false;
        });
        if (done) return;
        if (reason) fail(label + ": " + *reason);
        if (std::chrono::steady_clock::now() > deadline) {
            fail("timed out waiting for: " + label);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void writeZeros(const std::filesystem::path& file, int64_t bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::vector<char> block(1 << 20, 0);
    // Written in blocks of 1 MiB: 2,621,440 bytes go out as two full blocks and one of 524,288.
    // Zero bytes leave an empty file, and a failed write stops the loop.
    for (int64_t left = bytes; left > 0 && out;) {
        const auto n = static_cast<std::streamsize>(
            std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        out.write(block.data(), n);
        left -= n;
    }
    // Closing flushes what is still buffered, so a write error that shows up only then is seen by
    // the test below.
    out.close();
    if (!out) throw std::runtime_error("can't write " + file.string());
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("can't write " + file.string());
}

void backdate(const std::filesystem::path& item, int64_t secondsAgo) {
    timespec then{};
    clock_gettime(CLOCK_REALTIME, &then);
    then.tv_sec -= static_cast<time_t>(secondsAgo);
    const timespec times[2] = {then, then};  // access, modification
    if (utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), "can't back-date " + item.string());
    }
}

}  // namespace hc::app::AppSelfTest
