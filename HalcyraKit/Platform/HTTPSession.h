#pragma once

// The HTTP transport under the REST client: libcurl, blocking, one call per
// request.
//
// A session keeps a small pool of libcurl handles for each host (scheme, host
// and port). A handle keeps its connection open after a request, so the next
// request to that host reuses it; at most `maxConnectionsPerHost` handles of
// one host are busy at once and further requests wait for one to come free.
//
// Only http and https are spoken, also when a redirect points elsewhere.
// Redirects are followed only to https, or to http on this computer (the
// rule for base addresses, isSecureOrLoopback); any other target fails the
// request before it is asked for anything, as an answer from it could not be
// trusted: plain http to another computer as
// TransportError::Code::plainHTTPElsewhere, another scheme as
// unsupportedURL, and a target that can't be read the way libcurl reads it
// (spaces and characters that need encoding allowed) as badURL. Which answer
// is a redirect is decided by its status as libcurl itself read it, so a
// status line written oddly ("HTTP/1.1  302") is judged like any other. An
// "Authorization" field set on the request goes only to the host, port and
// scheme the request was made for, never to the target of a redirect
// elsewhere.
//
// A request is cancelled when the stop token current on the calling thread
// (Support/Task.h) is stopped, also while it waits for a free connection.
// Every failure of the transfer is a TransportError (Platform/TransportError.h).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/Base64URL.h"

namespace hc {

// Header fields in the order they were set. Names compare without regard to case.
class HTTPHeaders {
  public:
    // Sets `name` to `value`, replacing every field of that name.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // The value of the first field named `name`.
    std::optional<std::string> get(std::string_view name) const;
    // Appends a field without replacing (answers may repeat a name).
    void add(std::string_view name, std::string_view value);
    void clear() { fields_.clear(); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body made while it is sent.
struct HTTPBodySource {
    std::uint64_t size = 0;
    // Writes the body's bytes from `offset` on into `into` and answers how
    // many it wrote: at least one while bytes remain, never more than `into`
    // holds. Runs on the thread inside perform(), and is asked again from an
    // earlier offset when the body must go out anew. An exception it throws
    // ends the transfer and comes out of perform() unchanged.
    std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)> read;
};

struct HTTPRequest {
    std::string url;
    std::string method = "GET";
    HTTPHeaders headers;
    std::optional<Bytes> body;
    // A body the caller owns and keeps alive until perform() returns; it is
    // sent from where it lies, without a copy. Takes the place of `body` when set.
    std::optional<std::span<const std::uint8_t>> borrowedBody;
    // A body made while it is sent; takes the place of both above when set.
    std::optional<HTTPBodySource> bodySource;
    // The request fails as timed out when no data moves for this long (and
    // when connecting takes this long). Whole seconds; rounded up.
    std::chrono::milliseconds timeout{60000};
    // When set, at most this many bytes of a successful answer's body are
    // kept; the transfer is stopped as soon as more arrive and the answer is
    // returned cut at this length. Error answers (400 and above) keep up to
    // `errorBodyLimit` bytes instead.
    std::optional<std::size_t> maxBodyBytes;
};

struct HTTPResponse {
    long status = 0;             // 0 when the answer carried no HTTP status
    HTTPHeaders headers;         // of the final answer (after redirects)
    std::string finalURL;        // where the final answer came from
    bool truncated = false;      // the body was cut at HTTPRequest::maxBodyBytes
    long connectionsOpened = 0;  // new connections this request had to open (0: reused)
};

class HTTPSession {
  public:
    struct Configuration {
        // The whole request, redirects included, fails as timed out after this.
        std::chrono::milliseconds resourceTimeout{3600 * 1000};
        std::size_t maxConnectionsPerHost = 6;
        long maxRedirects = 16;
    };

    // Largest error body kept for a request with maxBodyBytes.
    static constexpr std::size_t errorBodyLimit = 64 * 1024;

    HTTPSession();
    explicit HTTPSession(Configuration configuration);
    ~HTTPSession();
    HTTPSession(const HTTPSession&) = delete;
    HTTPSession& operator=(const HTTPSession&) = delete;

    const Configuration& configuration() const { return configuration_; }

    // Sends the request once and answers the final answer with its body,
    // whatever its status. Throws TransportError when the transfer fails or
    // is cancelled, or when the URL is not a valid http(s) URL.
    std::pair<HTTPResponse, Bytes> perform(const HTTPRequest& request);

  private:
    struct HostPool {
        std::vector<void*> idle;  // CURL* ready for reuse
        std::size_t busy = 0;
    };

    void* checkOut(const std::string& hostKey);
    void checkIn(const std::string& hostKey, void* handle, bool keep);

    Configuration configuration_;
    mutable std::mutex mutex_;
    std::condition_variable_any freed_;
    std::map<std::string, HostPool> hosts_;
};

// The parts of an http(s) URL, as libcurl reads it.
struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6
    int port = 0;        // the explicit port, or the scheme's default
    std::string path;    // as written, "/" when empty
};

// Parses an absolute URL; nullopt when it is not one or its scheme is not
// http or https.
std::optional<URLParts> parseHTTPURL(const std::string& url);

// 127.0.0.0/8 and ::1 (also as an IPv4-mapped address), and the names that
// libcurl answers with those itself: "localhost" and names ending in
// ".localhost", in any case. A name with a trailing dot ("localhost.") is
// looked up like any other and is no loopback host. `host` as parseHTTPURL
// gives it (percent-encoding already decoded).
bool isLoopbackHost(std::string_view host);

// https, or http to a loopback host: what a base address, a signed URL and
// every redirect target must be.
bool isSecureOrLoopback(const URLParts& parts);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percentEncode(std::string_view text);

// The usual reason phrase of an HTTP status ("Internal Server Error" for 500);
// a generic phrase by class for codes without one.
std::string httpStatusPhrase(long status);

}  // namespace hc
