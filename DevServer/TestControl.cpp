/*
 * Applies scripted faults to the answers of an HTTP service and keeps a log of its requests that
 * tests can list and search. beginRequest logs a request, takes the first matching fault and sits
 * out its delay or hold; appendBody collects body bytes; endRequest records the status and spoils
 * the answer. The three are tied together by a thread-local scope, so they must run on the same
 * thread for one request. mutex_ guards the faults, the holds and the log. Paths under /test/ are
 * neither logged nor given faults.
 */
#include "TestControl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ApiError.h"
#include "Util.h"

namespace hcdev {

namespace {

// Bodies kept in the log; past this the oldest bodies are dropped and
// searches say that they are no longer complete.
constexpr int64_t kMaxLoggedBodyBytes = int64_t{512} * 1024 * 1024;
// Past this number whole entries go, oldest first, while the body limit above only empties bodies.
constexpr std::size_t kMaxLoggedRequests = 100000;
// Bounds both the delay a fault may ask for and the time a hold can last.
constexpr int64_t kMaxDelayMs = 120000;

// What the current thread knows about its request. The control pointer tells instances apart,
// since they share this variable. The fault is a copy, so clearing the list doesn't pull it away
// from a running request.
struct Scope {
    TestControl* control = nullptr;
    std::shared_ptr<LoggedRequest> entry;
    std::optional<Fault> fault;
};
thread_local Scope tlScope;

bool isControlPath(const std::string& path) {
    // rfind at position 0 is a prefix test: /test/faults matches, /test without the final slash
    // doesn't.
    return path.rfind("/test/", 0) == 0;
}

std::string toStd(std::string url) {
    for (char& c : url) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    return url;
}

std::string upperHex(std::string h) {
    // toupper is undefined for negative values, hence the unsigned char.
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return h;
}

// The forms in which bytes may travel: raw, hex, and the base64 characters
// that depend on nothing but these bytes, at each of the three alignments.
std::vector<std::pair<std::string, std::string>> formsOf(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> forms = {
        {"raw", bytes}, {"hex", hex(bytes)}, {"hex", upperHex(hex(bytes))}};
    const int64_t n = static_cast<int64_t>(bytes.size());
    // k zero bytes stand for the bytes that may come before the sought ones. Base64 works in
    // groups of three bytes, so offsets 0, 1 and 2 cover all positions.
    for (int64_t k = 0; k < 3; ++k) {
        std::string enc = base64url(std::string(static_cast<std::size_t>(k), '\0') + bytes);
        // First and last character made up wholly of the sought bits, 6 bits each. For k = 1 and n
        // = 4 the bytes fill bits 8 to 39: first = 13 / 6 = 2 and last = 40 / 6 - 1 = 5, so
        // characters 2 to 5 are kept. Character 1 mixes in bits of the byte before and is left
        // out.
        int64_t first = (8 * k + 5) / 6;
        int64_t last = (8 * (k + n)) / 6 - 1;
        // Shorter pieces would turn up by chance in unrelated text.
        if (last - first + 1 < 4) continue;
        std::string core = enc.substr(first, last - first + 1);
        forms.emplace_back("base64url", core);
        forms.emplace_back("base64", toStd(core));
    }
    return forms;
}

// Returns -1 when the member is absent, so that callers can tell this from a given 0.
int64_t optNonNegative(const JsonBody& b, const char* name) {
    auto v = b.optI64(name);
    if (v && *v < 0) throw badRequest(std::string("The member \"") + name + "\" is negative.");
    return v.value_or(-1);
}

// Turns one scripted fault into its checked form, or throws a bad request that names the member at
// fault.
Fault parseFault(const nlohmann::json& j) {
    if (!j.is_object()) throw badRequest("Each fault must be an object.");
    // Written out and parsed again so that the typed readers of JsonBody can be used on a nested
    // object.
    auto b = JsonBody::parse(j.dump());
    Fault f;
    f.method = b.optStr("method");
    f.pathPattern = b.str("path");
    try {
        f.path = std::regex(f.pathPattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        throw badRequest("The member \"path\" is not a valid pattern.");
    }
    f.remaining = b.optI64("times").value_or(1);
    if (f.remaining < 1) throw badRequest("The member \"times\" must be at least 1.");
    if (auto status = b.optI64("status")) {
        if (*status < 400 || *status > 599) {
            throw badRequest("The member \"status\" must be an error status (400 to 599).");
        }
        f.status = static_cast<int>(*status);
    }
    // The default error name is given only when a status is set; without one, no error answer is
    // being scripted.
    f.error = b.optStr("error").value_or(f.status ? "scripted_fault" : "");
    f.message = b.optStr("message").value_or("A scripted fault of the development service.");
    f.reason = b.optStr("reason");
    f.existingId = b.optStr("existingId");
    f.delayMs = std::max<int64_t>(0, optNonNegative(b, "delayMs"));
    if (f.delayMs > kMaxDelayMs) throw badRequest("The member \"delayMs\" is too large.");
    f.hold = b.optStr("hold");
    if (f.hold && f.hold->empty()) throw badRequest("The member \"hold\" is empty.");
    // 0 is a valid value here: the connection ends before the first byte of the body.
    if (int64_t v = optNonNegative(b, "dropAfter"); v >= 0) f.dropAfter = v;
    if (auto v = b.optI64("shortBy")) {
        if (*v < 1) throw badRequest("The member \"shortBy\" must be at least 1.");
        f.shortBy = *v;
    }
    f.ignoreRange = b.optBool("ignoreRange").value_or(false);
    if (b.has("omitHeaders")) {
        for (const auto& h : b.array("omitHeaders")) {
            if (!h.is_string()) throw badRequest("The member \"omitHeaders\" must hold names.");
            f.omitHeaders.push_back(h.get<std::string>());
        }
    }
    // Members that only describe an error, such as reason or existingId, are not an effect by
    // themselves.
    if (!f.status && f.delayMs == 0 && !f.hold && !f.dropAfter && !f.shortBy && !f.ignoreRange &&
        f.omitHeaders.empty()) {
        throw badRequest("A fault needs at least one effect.");
    }
    // applyAnswerFault carries out only one of the two, so asking for both is refused here.
    if (f.dropAfter && f.shortBy) {
        throw badRequest("A fault either drops the connection or shortens the body.");
    }
    return f;
}

void setContentLength(httplib::Response& res, std::size_t length) {
    // The headers are a multimap and set_header adds to it, so the old value has to go first or
    // two lengths would be sent.
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(length));
}

}  // namespace

// Uses the member names that parseFault reads, but times shows how many uses are left and not how
// many were asked for.
nlohmann::json Fault::toJson() const {
    nlohmann::json j = {{"path", pathPattern}, {"times", remaining}};
    if (method) j["method"] = *method;
    if (status) {
        j["status"] = *status;
        j["error"] = error;
        j["message"] = message;
    }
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

// Accepts either a list under faults or a single fault as the whole body. All are parsed before
// the first is stored, so one bad entry means that none is added.
nlohmann::json TestControl::addFaults(const std::string& text) {
    auto body = JsonBody::parse(text);
    std::vector<Fault> added;
    if (body.has("faults")) {
        for (const auto& f : body.array("faults")) added.push_back(parseFault(f));
    } else {
        added.push_back(parseFault(nlohmann::json::parse(text.empty() ? "{}" : text)));
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& f : added) faults_.push_back(std::move(f));
    }
    // Called after the guard is gone: faults() locks mutex_ itself, and a std::mutex must not be
    // locked twice by one thread.
    return faults();
}

nlohmann::json TestControl::faults() {
    std::lock_guard<std::mutex> g(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : faults_) list.push_back(f.toJson());
    return {{"faults", list}};
}

void TestControl::clearFaults() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        faults_.clear();
        released_.clear();
        // Requests waiting in a hold watch this number. Their names are no longer in the released
        // set, so the new epoch is what lets them go.
        ++holdEpoch_;
    }
    holdsChanged_.notify_all();
}

void TestControl::release(const std::string& name) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The name stays released until clearFaults. A release that comes before the request
        // reaches its hold is therefore not lost, and later holds of that name don't wait.
        released_.insert(name);
    }
    holdsChanged_.notify_all();
}

// Faults are tried in the order they were added and the first match is used up by one, so a fault
// with times 2 serves two requests. The pattern must match the whole path, not just a piece of it.
std::optional<Fault> TestControl::take(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method && *it->method != method) continue;
        if (!std::regex_match(path, it->path)) continue;
        // Copied before the count goes down, because the last use erases the entry.
        Fault f = *it;
        if (--it->remaining == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

// Points into the thread's scope, so it is valid only on this thread and until endRequest. Neither
// beginRequest nor endRequest acts on status or ignoreRange; they can be read from here.
const Fault* TestControl::currentFault() {
    return tlScope.fault ? &*tlScope.fault : nullptr;
}

void TestControl::beginRequest(const httplib::Request& req) {
    // Threads serve many requests; this clears what a request that didn't get to endRequest may
    // have left.
    tlScope = Scope{};
    if (isControlPath(req.path)) return;
    auto entry = std::make_shared<LoggedRequest>();
    entry->method = req.method;
    entry->target = req.target;
    entry->path = req.path;
    for (const auto& [k, v] : req.params) entry->params.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) entry->headers.emplace_back(k, v);
    {
        std::lock_guard<std::mutex> g(mutex_);
        entry->seq = nextSeq_++;
        // Logged before any delay or hold, so a test can see in the log that a held request has
        // arrived.
        log_.push_back(entry);
        while (log_.size() > kMaxLoggedRequests) {
            bodyBytes_ -= static_cast<int64_t>(log_.front()->body.size());
            log_.pop_front();
            complete_ = false;
        }
    }
    tlScope.control = this;
    tlScope.entry = std::move(entry);
    // take() locks mutex_ itself, so the block above must have ended.
    tlScope.fault = take(req.method, req.path);
    if (tlScope.fault && tlScope.fault->delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tlScope.fault->delayMs));
    }
    if (tlScope.fault && tlScope.fault->hold) {
        // Bounded like a delay, so that a test that never releases cannot
        // keep a request of the service for ever.
        std::unique_lock<std::mutex> g(mutex_);
        // Remembered before waiting, so that a clearFaults during the wait shows as a changed
        // number. wait_for gives up the mutex while it sleeps, which lets release and clearFaults
        // in.
        const int64_t epoch = holdEpoch_;
        const std::string& name = *tlScope.fault->hold;
        holdsChanged_.wait_for(g, std::chrono::milliseconds(kMaxDelayMs), [&] {
            return released_.count(name) > 0 || holdEpoch_ != epoch;
        });
    }
}

void TestControl::appendBody(const char* data, std::size_t len) {
    // Requests under /test/ have no entry, so their bodies are not kept.
    if (tlScope.control != this || !tlScope.entry) return;
    std::lock_guard<std::mutex> g(mutex_);
    tlScope.entry->body.append(data, len);
    bodyBytes_ += static_cast<int64_t>(len);
    // Over the limit, bodies go from the oldest request on.
    for (auto it = log_.begin(); bodyBytes_ > kMaxLoggedBodyBytes && it != log_.end(); ++it) {
        if ((*it)->body.empty()) continue;
        bodyBytes_ -= static_cast<int64_t>((*it)->body.size());
        // Swapping with an empty string gives the memory back; clear() may keep it allocated. The
        // entry itself stays in the log, and the loop can get as far as the body now being
        // received.
        std::string().swap((*it)->body);
        complete_ = false;
    }
}

void TestControl::endRequest(const httplib::Request& req, httplib::Response& res) {
    if (tlScope.control == this && tlScope.entry) {
        // Adds a body that the server read into the request as a whole. appendBody takes mutex_,
        // so it must run before the block below.
        if (!req.body.empty()) appendBody(req.body.data(), req.body.size());
        {
            std::lock_guard<std::mutex> g(mutex_);
            tlScope.entry->status = res.status;
        }
        // Applied after the status was logged; it changes only headers and body.
        if (tlScope.fault) applyAnswerFault(*tlScope.fault, res);
    }
    tlScope = Scope{};
}

nlohmann::json TestControl::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : log_) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : e->headers) {
            // The log answers where things are, never a credential.
            bool secret = k == "Authorization" || k == "authorization";
            // A header sent more than once shows only its last value here, while search goes
            // through each of them.
            headers[k] = secret ? "(redacted)" : v;
        }
        list.push_back({{"seq", e->seq},
                        {"method", e->method},
                        {"target", e->target},
                        {"status", e->status},
                        {"headers", headers},
                        {"bodySize", e->body.size()}});
    }
    return {{"requests", list}, {"complete", complete_}};
}

void TestControl::clearRequests() {
    std::lock_guard<std::mutex> g(mutex_);
    log_.clear();
    // Entry count and body total start from zero and the log is complete again, but nextSeq_ runs
    // on, so numbers from before the clearing are not given out twice.
    bodyBytes_ = 0;
    complete_ = true;
}

// Reports where a value appeared in the logged requests. Given as bytes it is sought in all forms
// of formsOf; given as text, only as it stands.
nlohmann::json TestControl::search(const JsonBody& body) {
    std::vector<std::pair<std::string, std::string>> forms;
    if (auto bytes = body.optStr("bytes")) {
        auto raw = fromBase64url(*bytes);
        if (!raw || raw->empty()) throw badRequest("The member \"bytes\" must be base64url.");
        forms = formsOf(*raw);
    } else {
        std::string text = body.str("text");
        if (text.empty()) throw badRequest("The member \"text\" is empty.");
        forms = {{"raw", text}};
    }
    std::lock_guard<std::mutex> g(mutex_);
    nlohmann::json matches = nlohmann::json::array();
    for (const auto& e : log_) {
        // The target as it was sent and the parsed path are both searched, so one occurrence in
        // the path can be reported twice.
        std::vector<std::pair<const char*, std::string>> places = {{"target", e->target},
                                                                   {"target", e->path}};
        for (const auto& [k, v] : e->params) places.emplace_back("target", k + "=" + v);
        // Includes the headers that requests() hides; the answer names only the place and the
        // form, not the value found.
        for (const auto& [k, v] : e->headers) places.emplace_back("header", k + ": " + v);
        for (const auto& [where, text] : places) {
            for (const auto& [form, needle] : forms) {
                if (text.find(needle) != std::string::npos) {
                    matches.push_back({{"seq", e->seq},
                                       {"method", e->method},
                                       {"path", e->path},
                                       {"in", where},
                                       {"form", form}});
                }
            }
        }
        for (const auto& [form, needle] : forms) {
            // Searched where it lies instead of being copied into places, since bodies can be
            // large.
            if (e->body.find(needle) != std::string::npos) {
                matches.push_back({{"seq", e->seq},
                                   {"method", e->method},
                                   {"path", e->path},
                                   {"in", "body"},
                                   {"form", form}});
            }
        }
    }
    // When complete is false, an empty list of matches doesn't prove that the value was not sent.
    return {{"matches", matches},
            {"searched", static_cast<int64_t>(log_.size())},
            {"complete", complete_}};
}

// Handles both kinds of answer: a body held in res.body, and one produced by a content provider as
// it is sent.
void applyAnswerFault(const Fault& fault, httplib::Response& res) {
    for (const auto& h : fault.omitHeaders) res.headers.erase(h);
    if (fault.shortBy) {
        auto cut = static_cast<std::size_t>(*fault.shortBy);
        if (!res.body.empty() || !res.content_provider_) {
            // The length is corrected along with the body, so the answer looks whole to HTTP and
            // is only too short. Cutting 3 from 10 bytes leaves 7; cutting 20 leaves none.
            res.body.resize(res.body.size() - std::min(cut, res.body.size()));
            setContentLength(res, res.body.size());
        } else {
            res.content_length_ -= std::min(cut, res.content_length_);
            // With nothing left to send, the provider is dropped and the answer has an empty body.
            if (res.content_length_ == 0) res.content_provider_ = nullptr;
            setContentLength(res, res.content_length_);
        }
    } else if (fault.dropAfter) {
        // The headers promise more than is sent; the connection ends after `cut` bytes.
        auto cut = static_cast<std::size_t>(*fault.dropAfter);
        if (!res.body.empty() || !res.content_provider_) {
            auto body = std::make_shared<std::string>(std::move(res.body));
            res.body.clear();
            // At least one byte more than the cut is promised, so the answer is always left
            // unfinished. For 100 bytes and a cut of 40, 100 are promised and 40 sent; for 5 bytes
            // and a cut of 40, 41 are promised and 5 sent.
            std::size_t promised = std::max(body->size(), cut + 1);
            std::size_t limit = std::min(body->size(), cut);
            res.content_length_ = promised;
            // The provider runs after this function has returned, so it shares ownership of the
            // body that was moved out of the response.
            res.content_provider_ = [body, limit](std::size_t offset, std::size_t length,
                                                  httplib::DataSink& sink) {
                // Returning false makes the server give up on the answer before the promised
                // length is reached.
                if (offset >= limit) return false;
                return sink.write(body->data() + offset, std::min(length, limit - offset));
            };
            setContentLength(res, promised);
        } else {
            // The original provider is kept in a copy and asked for no byte past the limit.
            // Content-Length is left as it was and so still announces the whole.
            auto inner = res.content_provider_;
            std::size_t limit = std::min(res.content_length_, cut);
            res.content_provider_ = [inner, limit](std::size_t offset, std::size_t length,
                                                   httplib::DataSink& sink) {
                if (offset >= limit) return false;
                return inner(offset, std::min(length, limit - offset), sink);
            };
        }
    }
}

}  // namespace hcdev
