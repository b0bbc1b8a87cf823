/*
 * Drives the /test/ routes of the service: it scripts faults, releases held requests and reads or
 * searches the request log. A call builds a short-lived HttpClient for its one request, so the
 * object keeps no state but the base URL. The answer then goes through expectStatus, which expects
 * 200 where a body is read or faults are posted and 204 for clearing and releasing. The two find
 * methods share search, which turns the JSON matches into ReceivedMatch values.
 */
#include "common/DevServerControl.h"

#include <stdexcept>

#include "common/HttpClient.h"

namespace hctest {

namespace {

// Demands the exact status, so 200 in place of 204 throws too. A failed transfer arrives as status
// 0 with curl's error text as the body, and both end up in the message.
void expectStatus(const HttpResponse& r, long status, const std::string& what) {
    if (r.status != status) {
        throw std::runtime_error(what + " failed: " + std::to_string(r.status) + " " + r.body);
    }
}

}  // namespace

// Leaves out what isn't set. An optional counts as set whatever it holds, so dropAfter = 0 is
// sent, while delayMs = 0 and an empty error or message are not.
nlohmann::json ScriptedFault::toJson() const {
    nlohmann::json j = {{"path", path}, {"times", times}};
    if (method) j["method"] = *method;
    if (status) j["status"] = *status;
    if (!error.empty()) j["error"] = error;
    if (!message.empty()) j["message"] = message;
    if (reason) j["reason"] = *reason;
    if (existingId) j["existingId"] = *existingId;
    if (delayMs > 0) j["delayMs"] = delayMs;
    if (hold) j["hold"] = *hold;
    if (dropAfter) j["dropAfter"] = *dropAfter;
    if (shortBy) j["shortBy"] = *shortBy;
    if (ignoreRange) j["ignoreRange"] = true;
    if (!omitHeaders.empty()) j["omitHeaders"] = omitHeaders;
    return j;
}

DevServerControl::DevServerControl(std::string baseURL) : baseURL_(std::move(baseURL)) {}

void DevServerControl::script(const ScriptedFault& fault) {
    script(std::vector<ScriptedFault>{fault});
}

// The list goes out in one post and keeps the order of the vector, which is the order the faults
// are used in.
void DevServerControl::script(const std::vector<ScriptedFault>& faults) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : faults) list.push_back(f.toJson());
    expectStatus(HttpClient(baseURL_).post("test/faults", {{"faults", list}}), 200,
                 "scripting faults");
}

nlohmann::json DevServerControl::pendingFaults() const {
    auto r = HttpClient(baseURL_).get("test/faults");
    expectStatus(r, 200, "listing faults");
    return r.json()["faults"];
}

void DevServerControl::clearFaults() const {
    expectStatus(HttpClient(baseURL_).del("test/faults"), 204, "clearing faults");
}

void DevServerControl::release(const std::string& hold) const {
    expectStatus(HttpClient(baseURL_).post("test/holds/release", {{"hold", hold}}), 204,
                 "releasing a hold");
}

std::vector<ReceivedMatch> DevServerControl::search(const nlohmann::json& body) const {
    auto r = HttpClient(baseURL_).post("test/requests/search", body);
    expectStatus(r, 200, "searching the request log");
    auto j = r.json();
    // An answer without "complete" counts as incomplete, so an empty result is returned only when
    // the service vouches for the whole log.
    if (!j.value("complete", false)) {
        throw std::runtime_error("the request log dropped old bodies; a search can't be complete");
    }
    std::vector<ReceivedMatch> out;
    for (const auto& m : j["matches"]) {
        out.push_back({m["seq"].get<int64_t>(), m["method"].get<std::string>(),
                       m["path"].get<std::string>(), m["in"].get<std::string>(),
                       m["form"].get<std::string>()});
    }
    return out;
}

std::vector<ReceivedMatch> DevServerControl::findBytes(const std::string& bytes) const {
    if (bytes.empty()) throw std::runtime_error("findBytes needs at least one byte");
    // JSON strings must be UTF-8, so arbitrary bytes travel as base64url; findText sends its text
    // unencoded.
    return search({{"bytes", base64url(bytes)}});
}

std::vector<ReceivedMatch> DevServerControl::findText(const std::string& text) const {
    if (text.empty()) throw std::runtime_error("findText needs at least one character");
    return search({{"text", text}});
}

nlohmann::json DevServerControl::requests() const {
    auto r = HttpClient(baseURL_).get("test/requests");
    expectStatus(r, 200, "listing requests");
    return r.json()["requests"];
}

void DevServerControl::clearRequests() const {
    expectStatus(HttpClient(baseURL_).del("test/requests"), 204, "clearing the request log");
}

}  // namespace hctest
