#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace hc {

// Writes to the system log (syslog, collected by journald). The subsystem is
// the log identity and the category leads the message, e.g.
// "app.halcyra.kit: [direct] falling back to the server".
// Tokens, keys and signed URLs must never be passed in; use redactURL() for URLs.
class Logger {
  public:
    enum class Level { debug, info, notice, error, fault };

    Logger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { write(Level::debug, message); }
    void info(std::string_view message) const { write(Level::info, message); }
    void notice(std::string_view message) const { write(Level::notice, message); }
    void error(std::string_view message) const { write(Level::error, message); }
    void fault(std::string_view message) const { write(Level::fault, message); }
    void write(Level level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

  private:
    std::string subsystem_;
    std::string category_;
};

// Where one component's log lines go: the system log (at error level) until
// a sink is set, which tests use to read the lines. Safe to set while lines
// are written from other threads.
class LogSwitch {
  public:
    using Sink = std::function<void(const std::string&)>;

    LogSwitch(std::string subsystem, std::string category)
        : system_(std::move(subsystem), std::move(category)) {}

    void set(Sink sink);
    void write(const std::string& line) const;

  private:
    Logger system_;
    mutable std::mutex mutex_;
    Sink sink_;  // guarded by mutex_
};

// For the catch (...) of best-effort work whose failure changes nothing for
// the caller: a cancellation goes on (rethrown); any other failure is logged
// as "<what>: <error text> (<kind>)" and dropped. Only call inside a catch.
void dropUnlessCancelled(const Logger& log, std::string_view what);

// An identifier that comes from outside (a node or content id from the
// service) as it may appear in a log line: at most 64 characters, every byte
// outside printable ASCII as "?", "..." after a cut.
std::string loggableId(std::string_view id);

// A URL as it may appear in a log line: query string and fragment removed
// (signed URLs carry their signature there), user information dropped.
std::string redactURL(std::string_view url);

}  // namespace hc
