/*
 * Decides per server whether transfers go straight to storage, and caches one signed download URL
 * per content item. Four maps under lock_ hold the state: two of deadlines keyed by server, and
 * one of URLs and one of running fetches keyed by server and content id. A reader asks
 * readsAllowed, then contentURL; markUnsupported, pauseReads and forgetContentURL feed failures
 * back. Deadlines run out by comparison with the clock, without a timer. lock_ is not held during
 * a network call, a wait for a fetch or a log call.
 */
#include "Direct/DirectTransport.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "API/APIClient.h"
#include "API/APIError.h"
#include "Platform/HTTPSession.h"
#include "Platform/Log.h"
#include "Support/Clock.h"

namespace hc {

namespace {

const Logger& directLogger() {
    static const Logger logger(DirectTransport::logSubsystem, DirectTransport::logCategory);
    return logger;
}

constexpr const char* kOffForAnHour = "; using the server for content for the next hour";

// A key without an entry counts as not later. The comparison is strict, so at the deadline itself
// the server is usable again; run-out entries stay in the table and have no effect.
bool isLater(const std::map<std::string, DirectTransport::TimePoint>& table, const std::string& key,
             DirectTransport::TimePoint now) {
    auto it = table.find(key);
    return it != table.end() && it->second > now;
}

}  // namespace

// The sink and the clock are called without a check elsewhere, so an empty one must be replaced
// here: calling an empty std::function throws.
DirectTransport::DirectTransport(Options options)
    : session_(options.session ? std::move(options.session) : makeSession()),
      enabled_(options.enabled ? *options.enabled : enabledByEnvironment()),
      log_(std::move(options.log)),
      now_(std::move(options.now)) {
    if (!log_) log_ = [](const std::string& line) { directLogger().notice(line); };
    if (!now_) now_ = [] { return SystemClock::now(); };
}

DirectTransport::~DirectTransport() = default;

std::shared_ptr<DirectTransport> DirectTransport::make(Options options) {
    return std::make_shared<DirectTransport>(std::move(options));
}

std::shared_ptr<DirectTransport> DirectTransport::shared() {
    // A function-local static is made once, thread-safely; it lives until exit.
    static const std::shared_ptr<DirectTransport> instance = make();
    return instance;
}

std::shared_ptr<HTTPSession> DirectTransport::makeSession() {
    HTTPSession::Configuration configuration;
    configuration.resourceTimeout = std::chrono::seconds(1800);
    configuration.maxConnectionsPerHost = 16;
    return std::make_shared<HTTPSession>(configuration);
}

// Only the exact text "0" turns transfers off; HC_DIRECT=false leaves them on. The null test must
// come first, since a string_view can't be made from a null pointer.
bool DirectTransport::enabledByEnvironment() {
    const char* value = std::getenv("HC_DIRECT");
    return !(value && std::string_view(value) == "0");
}

DirectTransport::TimePoint DirectTransport::now() const {
    return now_();
}

void DirectTransport::log(const std::string& line) const {
    log_(redactURLs(line));
}

// ---- per-server switches ------------------------------------------------------------

std::string DirectTransport::serverKey(const APIClient& api) {
    return api.baseURL();
}

bool DirectTransport::isSupported(const APIClient& api) const {
    if (!enabled_) return false;
    const auto key = serverKey(api);
    // The clock may be a caller's function, so it runs before lock_ is taken: the mutex is not
    // recursive, and a clock calling back into the transport would deadlock.
    const auto t = now();
    std::lock_guard guard(lock_);
    return !isLater(unsupportedUntil_, key, t);
}

void DirectTransport::markUnsupported(const APIClient& api,
                                      const std::optional<std::string>& reason) {
    const auto key = serverKey(api);
    const auto t = now();
    bool wasOff = false;
    {
        // Reading the old deadline and writing the new one under one lock lets just one of several
        // threads failing together see the server as on, and so log the line. A second call 30
        // minutes after the first moves the end to 90 minutes after the first.
        std::lock_guard guard(lock_);
        wasOff = isLater(unsupportedUntil_, key, t);
        unsupportedUntil_[key] = t + unsupportedRecheck;
    }
    if (!wasOff) log((reason ? *reason : key + " has no direct transfers") + kOffForAnHour);
}

bool DirectTransport::readsAllowed(const APIClient& api) const {
    // isSupported takes lock_ itself, so it has to finish before the guard below is made.
    if (!isSupported(api)) return false;
    const auto key = serverKey(api);
    const auto t = now();
    std::lock_guard guard(lock_);
    return !isLater(readsPausedUntil_, key, t);
}

// Works like markUnsupported but on a table of its own, so isSupported still holds for the server
// while its reads are paused.
void DirectTransport::pauseReads(const APIClient& api, const std::string& reason) {
    const auto key = serverKey(api);
    const auto t = now();
    bool wasPaused = false;
    {
        std::lock_guard guard(lock_);
        wasPaused = isLater(readsPausedUntil_, key, t);
        readsPausedUntil_[key] = t + readPause;
    }
    if (!wasPaused) {
        log("Reading through the server for " + std::to_string(readPause.count()) +
            " s: storage couldn't be reached (" + reason + ")");
    }
}

// The stored deadline is returned even when it has passed, so a value alone doesn't mean that the
// server is off now.
std::optional<DirectTransport::TimePoint> DirectTransport::unsupportedUntil(
    const APIClient& api) const {
    std::lock_guard guard(lock_);
    auto it = unsupportedUntil_.find(serverKey(api));
    if (it == unsupportedUntil_.end()) return std::nullopt;
    return it->second;
}

std::optional<DirectTransport::TimePoint> DirectTransport::readsPausedUntil(
    const APIClient& api) const {
    std::lock_guard guard(lock_);
    auto it = readsPausedUntil_.find(serverKey(api));
    if (it == readsPausedUntil_.end()) return std::nullopt;
    return it->second;
}

// ---- signed URLs ----------------------------------------------------------------------

DirectTransport::TimePoint DirectTransport::validUntil(int64_t expiresAt, TimePoint now) {
    const int64_t nowMs = Clock::ms(now);
    int64_t differenceMs = 0;
    double lifetime = 0;  // seconds
    // A difference that overflows leaves the lifetime at 0, which the next check turns into one
    // hour.
    if (!__builtin_sub_overflow(expiresAt, nowMs, &differenceMs))
        lifetime = static_cast<double>(differenceMs) / 1000.0;
    // A missing, past or implausibly distant expiry is taken as one hour.
    if (lifetime <= 0 || lifetime > 7200) lifetime = 3600;
    const auto kept =
        std::chrono::duration_cast<SystemClock::duration>(std::chrono::duration<double>(lifetime));
    // A URL with 900 s left is kept for 840 s. With 45 s left the result lies 15 s in the past:
    // the fetch that got the URL still returns it, but the cache won't serve it again.
    return now + kept - expiryMargin;
}

bool DirectTransport::isUsableURL(const std::string& url) {
    auto parts = parseHTTPURL(url);
    if (!parts) return false;
    return isSecureOrLoopback(*parts);
}

std::string DirectTransport::contentKey(const APIClient& api, const std::string& contentId) {
    return serverKey(api) + "|" + contentId;
}

// Answers from the cache, joins the running fetch for this key, or starts one. Lookup and
// registration happen under one lock, which is what keeps two callers from both starting a fetch.
std::optional<std::string> DirectTransport::contentURL(APIClient& api,
                                                       const std::string& contentId) {
    const auto key = contentKey(api, contentId);
    std::shared_ptr<URLFetch> fetch;
    {
        const auto t = now();
        std::lock_guard guard(lock_);
        auto cached = contentURLs_.find(key);
        if (cached != contentURLs_.end() && cached->second.validUntil > t)
            return cached->second.url;
        auto running = urlFetches_.find(key);
        if (running != urlFetches_.end()) {
            fetch = running->second;
        } else {
            fetch = std::make_shared<URLFetch>();
            // The fetch is not cancelled with the caller: it runs under a token
            // of its own, and every caller waits for its end.
            StopTokenScope detached{std::stop_token{}};
            // The task holds this and api by plain reference. That works because the caller that
            // starts it waits below for its end, so that wait must not be cut short.
            fetch->task = spawn(
                [this, &api, contentId, key, fetch] { runURLFetch(api, contentId, key, fetch); });
            // The task removes its entry under lock_, which is still held here, so it can't try to
            // remove the entry before it has been added.
            urlFetches_[key] = fetch;
        }
    }
    // Waiting ignores the caller's cancellation; the caller checks it afterwards.
    fetch->task.wait();
    // Read without the lock: the task writes error and url before it ends, and the wait is over.
    // Every waiter of a failed fetch gets the same exception.
    if (fetch->error) std::rethrow_exception(fetch->error);
    return fetch->url;
}

void DirectTransport::runURLFetch(APIClient& api, const std::string& contentId,
                                  const std::string& key, const std::shared_ptr<URLFetch>& fetch) {
    // Takes the fetch off the table so that later callers no longer join it; the comparison leaves
    // an entry alone that belongs to another fetch.
    auto finish = [&] {
        std::lock_guard guard(lock_);
        auto it = urlFetches_.find(key);
        if (it != urlFetches_.end() && it->second == fetch) urlFetches_.erase(it);
    };
    APIClient::ContentURL answer;
    try {
        answer = api.contentURL(contentId);
    } catch (...) {
        fetch->error = std::current_exception();
        finish();
        return;
    }
    // With url left empty the waiters get nothing. Neither this outcome nor an error is cached, so
    // the next call asks the service again.
    if (!isUsableURL(answer.url)) {
        finish();
        return;
    }
    // The URL is cached before finish removes the running fetch. In the other order a caller
    // arriving in between would find neither and start a second fetch.
    storeContentURL(api, contentId, answer.url, validUntil(answer.expiresAt));
    fetch->url = std::move(answer.url);
    finish();
}

void DirectTransport::storeContentURL(const APIClient& api, const std::string& contentId,
                                      std::string url, TimePoint validUntil) {
    const auto key = contentKey(api, contentId);
    const auto t = now();
    std::lock_guard guard(lock_);
    // Only expired entries go, so the cache can grow past the threshold while its URLs are still
    // valid. Below it, expired ones stay until they are replaced or forgotten.
    if (contentURLs_.size() > contentURLPruneThreshold) {
        std::erase_if(contentURLs_,
                      [t](const auto& entry) { return entry.second.validUntil <= t; });
    }
    contentURLs_[key] = CachedURL{std::move(url), validUntil};
}

void DirectTransport::forgetContentURL(const APIClient& api, const std::string& contentId,
                                       const std::optional<std::string>& ifStill) {
    const auto key = contentKey(api, contentId);
    std::lock_guard guard(lock_);
    auto it = contentURLs_.find(key);
    if (it == contentURLs_.end()) return;
    if (!ifStill || it->second.url == *ifStill) contentURLs_.erase(it);
}

std::size_t DirectTransport::cachedContentURLCount() const {
    std::lock_guard guard(lock_);
    return contentURLs_.size();
}

// ---- helpers --------------------------------------------------------------------------

std::string DirectTransport::bareETag(std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    // As an example, W/"abc" comes out as abc.
    if (tag.size() > 1 && tag.front() == '"' && tag.back() == '"') {
        tag.remove_prefix(1);
        tag.remove_suffix(1);
    }
    return std::string(tag);
}

bool DirectTransport::isCancellation(const std::exception& error) {
    return errorKind(error) == ErrorKind::cancelled;
}

bool DirectTransport::isCancellation(const std::exception_ptr& error) {
    return errorKind(error) == ErrorKind::cancelled;
}

// Copies the text piece by piece: what precedes a URL unchanged, then the URL through redactURL,
// then on from its end.
std::string DirectTransport::redactURLs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t found = std::string_view::npos;
        // Both schemes are searched from pos and the nearer hit wins; taking the first scheme's
        // hit alone would copy an earlier https URL out uncut.
        for (std::string_view scheme : {"http://", "https://"}) {
            // Schemes are matched without regard to case.
            for (std::size_t i = pos; i + scheme.size() <= text.size(); ++i) {
                bool same = true;
                for (std::size_t k = 0; k < scheme.size() && same; ++k)
                    same = std::tolower(static_cast<unsigned char>(text[i + k])) == scheme[k];
                if (same) {
                    found = std::min(found, i);
                    break;
                }
            }
        }
        if (found == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, found - pos));
        // A URL runs to the next blank, quote or closing bracket.
        std::size_t end = found;
        while (end < text.size()) {
            const char c = text[end];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' ||
                c == ')' || c == '>' || c == ']')
                break;
            ++end;
        }
        out.append(redactURL(text.substr(found, end - found)));
        // A scheme holds none of the end characters, so end lies beyond found and each pass moves
        // forward.
        pos = end;
    }
    return out;
}

}  // namespace hc
