#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hctest {

// One scripted answer of a development service started with --test-mode
// (DevServerOptions::extraArgs = {"--test-mode"}). It applies to the next
// `times` requests whose method (any when unset) and decoded path (matched as
// a whole by the ECMAScript pattern `path`) match; faults are used in the
// order they were scripted.
struct ScriptedFault {
    std::string path;  // e.g. "/v1/uploads/[^/]+/complete" or "/storage/parts/.*"
    std::optional<std::string> method;
    int times = 1;

    // Answer this error status (400 to 599) with the error body
    // {"error", "message", "reason", "existingId"} instead of running the route.
    std::optional<int> status;
    std::string error;    // default "scripted_fault"
    std::string message;  // default: a fixed text
    std::optional<std::string> reason;
    std::optional<std::string> existingId;
    // Wait before handling the request.
    int64_t delayMs = 0;
    // Then hold the request until release(hold) or clearFaults(); it is in
    // requests() while held.
    std::optional<std::string> hold;
    // Send this many bytes of the body, then drop the connection (the headers
    // promise more, so the client sees a transfer error).
    std::optional<int64_t> dropAfter;
    // Leave this many bytes out of the body; Content-Length fits the shorter
    // body, Content-Range still describes the whole range.
    std::optional<int64_t> shortBy;
    // Content routes (v1/content/{id} and signed storage reads) answer 200
    // with the whole object whatever Range asks.
    bool ignoreRange = false;
    // Response headers left out, e.g. {"ETag"}.
    std::vector<std::string> omitHeaders;

    nlohmann::json toJson() const;
};

// Where something was found in what the service received.
struct ReceivedMatch {
    int64_t seq = 0;  // order of the request
    std::string method;
    std::string path;
    std::string in;    // "target", "header" or "body"
    std::string form;  // "raw", "hex", "base64" or "base64url"
};

// The /test/ controls of a development service in test mode, over plain libcurl.
// Every call throws std::runtime_error when the service refuses it.
class DevServerControl {
  public:
    explicit DevServerControl(std::string baseURL);

    void script(const ScriptedFault& fault);
    void script(const std::vector<ScriptedFault>& faults);
    // Faults not used up yet, as the service lists them.
    nlohmann::json pendingFaults() const;
    // Clearing also lets every held request go on.
    void clearFaults() const;
    // Lets the requests held under `name` go on, and those held under it later.
    void release(const std::string& hold) const;

    // Every place where `bytes` occur in the requests received so far
    // (targets, headers, bodies), raw, in hex, or in base64 or base64url at
    // any alignment. Throws when the service had to drop old bodies, so that
    // an empty answer always means "never received".
    std::vector<ReceivedMatch> findBytes(const std::string& bytes) const;
    // The same for a text as it is.
    std::vector<ReceivedMatch> findText(const std::string& text) const;
    // The requests received so far: seq, method, target, status, headers
    // (Authorization redacted), bodySize.
    nlohmann::json requests() const;
    void clearRequests() const;

  private:
    std::vector<ReceivedMatch> search(const nlohmann::json& body) const;
    std::string baseURL_;
};

}  // namespace hctest
