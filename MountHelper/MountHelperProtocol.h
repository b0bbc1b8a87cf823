#pragma once

// The mount helper's protocol, shared by the helper and the application.
//
// The helper listens on a Unix stream socket (socketPath; systemd's
// halcyra-mount-helper.socket). One request per connection: the client
// writes one JSON object on one line and reads one JSON object back, after
// which the helper closes the connection.
//
//   request:  {"call":"version"} | {"call":"prepareMountPoint"} |
//             {"call":"mount"}   | {"call":"unmount","force":true|false}
//   answer:   {"reply":null}     success (version answers {"reply":"1"})
//             {"reply":"<text>"} a finished message for the user
//
// The helper acts for the uid the kernel reports for the connection
// (SO_PEERCRED), never for one named in a request; other members of a
// request are ignored. A request longer than maxRequestBytes, or one that
// doesn't arrive within the helper's read time-out, is dropped unanswered.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hc::MountHelperProtocol {

inline constexpr std::string_view version = "1";
inline constexpr std::string_view socketPath = "/run/halcyra-mount-helper.sock";
inline constexpr size_t maxRequestBytes = 4096;

enum class Call { version, prepareMountPoint, mount, unmount };

struct Request {
    Call call = Call::version;
    bool force = false;  // unmount only

    bool operator==(const Request&) const = default;
};

// One line each, newline included.
std::string encodeRequest(const Request& request);
std::string encodeAnswer(const std::optional<std::string>& reply);

// nullopt for anything but a well-formed request of a known call.
std::optional<Request> decodeRequest(std::string_view line);

struct Answer {
    bool answered = false;             // false: no well-formed answer came
    std::optional<std::string> reply;  // the helper's reply when answered
    std::string error;                 // why not, when not answered
};

// Makes one call on the helper at `path` and waits at most `timeout` for the
// answer. Blocks the calling thread; never throws.
Answer call(const std::string& path, const Request& request, std::chrono::milliseconds timeout);

}  // namespace hc::MountHelperProtocol
