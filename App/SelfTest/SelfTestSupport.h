#pragma once

// The self test's tools: report lines and ending the process, blocking hops
// to the main thread, the polling waits, and the sample files it writes.

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace hc::app::AppSelfTest {

// Prints one line on standard output and flushes it, so that a watcher sees
// each line as it comes.
void say(const std::string& line);

// Flushes standard output and error and ends the process at once: no
// destructor and no event loop runs after the last line.
[[noreturn]] void finish(int code);

// "  FAILED  <what>", exit code 1.
[[noreturn]] void fail(const std::string& what);

// Runs `fn` on the main thread and waits for it; answers its value, and
// throws on this thread what it threw there. Never call it on the main thread.
template <class F>
std::invoke_result_t<F&> onMain(F&& fn) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                try {
                    result.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Runs `fn` here; when it throws, the run ends with "  FAILED  <what>: " and
// the reason. For the steps that are no check but cannot go on without.
template <class F>
std::invoke_result_t<F&> attempt(const std::string& what, F&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        fail(what + ": " + e.what());
    } catch (...) {
        fail(what);
    }
}

// What makes a wait give up before its time-out: a text when the awaited
// state can no longer come (a controller showing an error); evaluated on the
// main thread.
using GiveUp = std::function<std::optional<std::string>()>;

// Looks at `condition` on the main thread every 0.2 s until it holds. Past
// the deadline (now + `timeout`) a look that fails ends the run with
// "  FAILED  timed out waiting for: <label>"; when `giveUp` answers a text,
// with "  FAILED  <label>: <text>". The condition is always looked at once
// more after the deadline has passed.
void waitFor(const std::string& label, std::chrono::seconds timeout,
             const std::function<bool()>& condition, const GiveUp& giveUp = {});

// ---- samples ----

// Writes `bytes` zero bytes to `file` (replacing it). Throws on failure.
void writeZeros(const std::filesystem::path& file, int64_t bytes);
// Writes `text` to `file` (replacing it). Throws on failure.
void writeText(const std::filesystem::path& file, const std::string& text);
// Sets both the access and the modification time of `item` (a symbolic link
// itself, never its target) to `secondsAgo` before now; last use is the
// access time on Linux, so both must go back. Throws on failure.
void backdate(const std::filesystem::path& item, int64_t secondsAgo);

}  // namespace hc::app::AppSelfTest
