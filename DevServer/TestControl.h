#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "JsonBody.h"

namespace hcdev {

// One scripted answer for the next requests of a route (test mode only).
struct Fault {
    std::optional<std::string> method;  // any method when absent
    std::string pathPattern;            // matched against the whole decoded path
    std::regex path;
    int64_t remaining = 1;

    // Answer this status with an error body instead of running the route.
    std::optional<int> status;
    std::string error;
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::string> existingId;
    // Wait this long before handling the request.
    int64_t delayMs = 0;
    // Hold the request until the test releases this hold by name (or the
    // faults are cleared), after the delay; the request is logged first.
    std::optional<std::string> hold;
    // Send this many bytes of the body, then drop the connection.
    std::optional<int64_t> dropAfter;
    // Leave this many bytes out of the body, with headers that still describe it whole.
    std::optional<int64_t> shortBy;
    // Content routes answer the whole object with 200 whatever Range asks.
    bool ignoreRange = false;
    // Response headers left out (e.g. "ETag").
    std::vector<std::string> omitHeaders;

    nlohmann::json toJson() const;
};

// One request as the service received it.
struct LoggedRequest {
    int64_t seq = 0;
    std::string method;
    std::string target;                                       // as sent, still percent-encoded
    std::string path;                                         // decoded
    std::vector<std::pair<std::string, std::string>> params;  // decoded query items
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status = 0;
};

// The test controls: scripted faults and a searchable log of every request
// received. Exists only when the service runs with --test-mode.
class TestControl {
  public:
    // Faults.
    nlohmann::json addFaults(const std::string& body);
    nlohmann::json faults();
    void clearFaults();
    // Lets every request held under `name` go on, now and from now on
    // (until the faults are cleared).
    void release(const std::string& name);

    // The log.
    nlohmann::json requests();
    void clearRequests();
    // {"bytes": base64url} finds the bytes raw, in hex and in base64 or
    // base64url at any alignment; {"text": "..."} finds the text as it is.
    nlohmann::json search(const JsonBody& body);

    // Called around every request by the routing hooks.
    void beginRequest(const httplib::Request& req);
    void endRequest(const httplib::Request& req, httplib::Response& res);
    // Body bytes that a streaming route read itself.
    void appendBody(const char* data, std::size_t len);

    // The fault chosen for the request this thread is handling, if any.
    static const Fault* currentFault();

  private:
    std::optional<Fault> take(const std::string& method, const std::string& path);

    std::mutex mutex_;
    std::condition_variable holdsChanged_;
    std::set<std::string> released_;
    // Moves on when the faults are cleared: every held request goes on.
    int64_t holdEpoch_ = 0;
    std::deque<Fault> faults_;
    std::deque<std::shared_ptr<LoggedRequest>> log_;
    int64_t nextSeq_ = 1;
    int64_t bodyBytes_ = 0;
    bool complete_ = true;
};

// Drops the connection or shortens the body as the current fault asks; run
// after the route has made its answer.
void applyAnswerFault(const Fault& fault, httplib::Response& res);

}  // namespace hcdev
