/*
 * Writes log lines to syslog and makes outside text fit to appear in them. Every Logger line
 * passes through Logger::write, which holds one process-wide mutex while it logs and then calls
 * the observer. LogSwitch sits in front of a Logger and diverts lines to a sink while one is set.
 * The helpers at the end turn a caught exception, an identifier or a URL into loggable text.
 */
#include "Platform/Log.h"
#include "Platform/LogObserver.h"

#include <syslog.h>

#include <exception>
#include <mutex>
#include <utility>

#include "Support/Error.h"

namespace hc {

namespace {

std::mutex gLogMutex;
std::function<void(std::string_view)> gObserver;

int priorityOf(Logger::Level level) {
    switch (level) {
        case Logger::Level::debug:
            return LOG_DEBUG;
        case Logger::Level::info:
            return LOG_INFO;
        case Logger::Level::notice:
            return LOG_NOTICE;
        case Logger::Level::error:
            return LOG_ERR;
        case Logger::Level::fault:
            return LOG_CRIT;
    }
    return LOG_INFO;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(Level level, std::string_view message) const {
    // syslog keeps a pointer to the identity, so the call and openlog are serialised
    // and the identity string outlives them (it belongs to this logger).
    std::lock_guard<std::mutex> lock(gLogMutex);
    openlog(subsystem_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    // The precision bounds the read, since a string_view need not end in a null byte.
    syslog(priorityOf(level), "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()),
           message.data());
    closelog();
    if (gObserver) gObserver(subsystem_ + ": [" + category_ + "] " + std::string(message));
}

// Waits for a line being written, so once this returns the previous observer is not called again.
void setLogObserver(std::function<void(std::string_view line)> observer) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gObserver = std::move(observer);
}

void LogSwitch::set(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void LogSwitch::write(const std::string& line) const {
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the sink runs without the lock and may itself call set() or write(); a
        // line under way can still reach a sink just replaced.
        sink = sink_;
    }
    if (sink) return sink(line);
    system_.error(line);
}

void dropUnlessCancelled(const Logger& log, std::string_view what) {
    const std::exception_ptr error = std::current_exception();
    const ErrorKind kind = errorKind(error);
    if (kind == ErrorKind::cancelled) std::rethrow_exception(error);
    std::string text = "unknown failure";
    try {
        // Rethrown only to reach what(); the handlers below keep it from leaving.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        // Not a std::exception: logged as an unknown failure.
    }
    // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
    std::string line(what);
    line.append(": ").append(text).append(" (").append(toString(kind)).append(")");
    log.error(line);
}

std::string loggableId(std::string_view id) {
    constexpr std::size_t most = 64;
    std::string out;
    // Bytes from 0x80 up fail this test whether char is signed or not.
    for (char c : id.substr(0, most)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    if (id.size() > most) out += "...";
    return out;
}

std::string redactURL(std::string_view url) {
    auto cut = url.find_first_of("?#");
    std::string out(url.substr(0, cut));
    auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        auto hostStart = scheme + 3;
        auto pathStart = out.find('/', hostStart);
        auto at = out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
        if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
    }
    return out;
}

}  // namespace hc
