#pragma once

// Direct transfers to and from storage through signed URLs.
//
// The service can hand out short-lived signed URLs through which ranges of a
// file's sealed content are read, and upload parts written, straight at
// storage. DirectTransport is the process-wide switch and cache for those
// transfers:
//  - per server (the API client's base URL), whether direct transfers are used
//    at all (`isSupported`) and whether direct reads are paused (`readsAllowed`);
//  - per content item, the signed download URL with a local expiry, fetched at
//    most once at a time however many readers ask;
//  - the HTTP session used for every storage request (never for REST calls)
//    and the sink of the "direct" log lines.
//
// The bytes are the sealed content whichever way they travel, so falling back
// to the server is always safe. Everything here lives in memory only.
//
// Signed URLs are used only with https, or plain http to this computer; any
// other URL counts as no URL and the transfer goes through the server. Log
// lines never carry a URL's query string.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Task.h"

namespace hc {

class APIClient;
class HTTPSession;

class DirectTransport : public std::enable_shared_from_this<DirectTransport> {
  public:
    using SystemClock = std::chrono::system_clock;
    using TimePoint = SystemClock::time_point;
    using LogSink = std::function<void(const std::string&)>;
    using Now = std::function<TimePoint()>;

    // How long a server stays without direct transfers after markUnsupported.
    static constexpr std::chrono::seconds unsupportedRecheck{3600};
    // How long direct reads stay paused after pauseReads.
    static constexpr std::chrono::seconds readPause{300};
    // Taken off a signed URL's remaining lifetime.
    static constexpr std::chrono::seconds expiryMargin{60};
    // Above this many cached download URLs, a store first drops the expired ones.
    static constexpr std::size_t contentURLPruneThreshold = 4096;
    // Log identity of direct transfers.
    static constexpr const char* logSubsystem = "app.halcyra.kit";
    static constexpr const char* logCategory = "direct";

    // Construction. Every member is optional:
    //  - session: the HTTP session for storage requests; default makeSession();
    //  - enabled: whether direct transfers are allowed at all; default: false
    //    exactly when the environment variable HC_DIRECT is "0";
    //  - log: where log lines go; default the system log (subsystem
    //    "app.halcyra.kit", category "direct");
    //  - now: the clock for expiries, pauses and turn-offs; default the system
    //    clock.
    struct Options {
        std::shared_ptr<HTTPSession> session;
        std::optional<bool> enabled;
        LogSink log;
        Now now;
    };

    explicit DirectTransport(Options options = {});
    ~DirectTransport();
    DirectTransport(const DirectTransport&) = delete;
    DirectTransport& operator=(const DirectTransport&) = delete;

    static std::shared_ptr<DirectTransport> make(Options options = {});

    // The process-wide transport, made on first use with default options
    // (so HC_DIRECT is read then, once).
    static std::shared_ptr<DirectTransport> shared();

    // The session for storage requests: 16 connections per host, a 30 s idle
    // time-out per request (set on each request) and 1800 s for a whole transfer.
    static std::shared_ptr<HTTPSession> makeSession();

    // True when the environment turns direct transfers on: anything but HC_DIRECT=0.
    static bool enabledByEnvironment();

    HTTPSession& session() const { return *session_; }
    const std::shared_ptr<HTTPSession>& sessionPtr() const { return session_; }
    bool enabled() const { return enabled_; }
    TimePoint now() const;

    // Writes one line through the sink, with any URL in it cut before its
    // query string.
    void log(const std::string& line) const;

    // ---- per-server switches ----

    // The key of a server: its base URL as given to the client.
    static std::string serverKey(const APIClient& api);

    // `enabled` holds and the server is not turned off now.
    bool isSupported(const APIClient& api) const;
    // Turns direct transfers to the server off for an hour; logs one line when
    // they were on: the reason (or "<server> has no direct transfers"), then
    // "; using the server for content for the next hour". A call while off
    // moves the deadline and logs nothing.
    void markUnsupported(const APIClient& api, const std::optional<std::string>& reason);
    // isSupported and direct reads not paused.
    bool readsAllowed(const APIClient& api) const;
    // Pauses direct reads from the server for 300 s (uploads go on); logs one
    // line when they were not paused.
    void pauseReads(const APIClient& api, const std::string& reason);

    // Until when the server is off, or its reads paused (absent: never was).
    std::optional<TimePoint> unsupportedUntil(const APIClient& api) const;
    std::optional<TimePoint> readsPausedUntil(const APIClient& api) const;

    // ---- signed URLs ----

    // The local point in time until which a URL expiring at `expiresAt` (ms
    // since 1970) is used: now + its lifetime - 60 s, a lifetime outside
    // (0, 7200] s counting as one hour.
    static TimePoint validUntil(int64_t expiresAt, TimePoint now);
    TimePoint validUntil(int64_t expiresAt) const { return validUntil(expiresAt, now()); }

    // Whether a signed URL may be used: an absolute https URL, or http to a
    // loopback host.
    static bool isUsableURL(const std::string& url);

    // A signed download URL for the content, cached or fetched. Concurrent
    // callers for one content share one fetch and its result (URL, nothing or
    // error). The fetch runs on its own: cancelling a caller cancels neither
    // it nor the other callers. Nothing when the service's URL can't be used.
    // Throws the error of APIClient::contentURL.
    std::optional<std::string> contentURL(APIClient& api, const std::string& contentId);
    void storeContentURL(const APIClient& api, const std::string& contentId, std::string url,
                         TimePoint validUntil);
    // Removes the cached URL of the content when no URL is given or the cached
    // one equals `ifStill`; a newer cached URL stays.
    void forgetContentURL(const APIClient& api, const std::string& contentId,
                          const std::optional<std::string>& ifStill);
    std::size_t cachedContentURLCount() const;

    // ---- helpers ----

    // An entity tag without decoration: blanks and tabs trimmed, a leading
    // "W/" removed, then one pair of surrounding double quotes.
    static std::string bareETag(std::string_view tag);
    // The task-cancellation error, or a transfer error with the cancelled code.
    static bool isCancellation(const std::exception& error);
    static bool isCancellation(const std::exception_ptr& error);

    // Every http(s) URL in `text` cut before its query string and fragment.
    static std::string redactURLs(std::string_view text);

  private:
    struct CachedURL {
        std::string url;
        TimePoint validUntil;
    };
    struct URLFetch {
        Task<void> task;
        std::optional<std::string> url;
        std::exception_ptr error;
    };

    static std::string contentKey(const APIClient& api, const std::string& contentId);
    void runURLFetch(APIClient& api, const std::string& contentId, const std::string& key,
                     const std::shared_ptr<URLFetch>& fetch);

    std::shared_ptr<HTTPSession> session_;
    bool enabled_;
    LogSink log_;
    Now now_;

    mutable std::mutex lock_;
    std::map<std::string, TimePoint> unsupportedUntil_;
    std::map<std::string, TimePoint> readsPausedUntil_;
    std::map<std::string, CachedURL> contentURLs_;
    std::map<std::string, std::shared_ptr<URLFetch>> urlFetches_;
};

}  // namespace hc
