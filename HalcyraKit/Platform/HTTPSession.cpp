/*
 * Performs HTTP requests synchronously over libcurl and turns its answers and error codes into a
 * response with a body, or a thrown TransportError. A request is first checked, then waits for a
 * free slot of its scheme, host and port, and borrows a libcurl handle whose open connections can
 * be reused. While the transfer runs, C callbacks fill one Transfer record on the caller's stack.
 * The handle goes back to the pool before that record is judged, so failures also free the slot.
 * The pools are the state shared between threads, guarded by one mutex and one condition variable.
 * The URL helpers at the end use the same parser as requests and redirects, so they agree on what
 * an address means.
 */
#include "Platform/HTTPSession.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <stop_token>

#include "Platform/TransportError.h"
#include "Support/OpenSSLSetup.h"
#include "Support/Task.h"

namespace hc {

namespace {

// The sizes are compared first, so strncasecmp stays inside both views, which need not end in a
// null character.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a view into the same characters, so it lives no longer than its argument. A string of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The end also loses CR and LF, because libcurl hands over a header line with its line ending:
    // " 42\r\n" becomes "42".
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Called by the session constructor and by parseHTTPURL, since an address may be parsed before a
// session exists. Later calls pass straight through, and threads that arrive during the first call
// wait until it is done.
void globalInit() {
    static std::once_flag once;
    // libcurl sets up OpenSSL too: the library's own set-up comes first.
    std::call_once(once, [] {
        setUpOpenSSL();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Owns one libcurl URL handle. The handle is null when memory ran out, so users check it before
// setting anything.
struct CurlURL {
    CURLU* handle = curl_url();
    ~CurlURL() { curl_url_cleanup(handle); }
    // Copies one component out and frees libcurl's own string. A component the URL doesn't have
    // comes back as nullopt, which lets callers choose their own default.
    std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(handle, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Parses `url`; throws TransportError for anything that is not an absolute
// http(s) URL.
URLParts requireHTTPURL(const std::string& url) {
    CurlURL u;
    if (!u.handle) throw TransportError(TransportError::Code::unknown, "out of memory");
    // With no flags set, libcurl neither guesses a scheme nor accepts a relative address. A scheme
    // its parser rejects therefore ends here as badURL, while one it can parse but that isn't
    // http(s) ends below as unsupportedURL.
    if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw TransportError(TransportError::Code::badURL);
    URLParts parts;
    parts.scheme = u.part(CURLUPART_SCHEME).value_or("");
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (parts.scheme != "http" && parts.scheme != "https")
        throw TransportError(TransportError::Code::unsupportedURL);
    auto host = u.part(CURLUPART_HOST);
    if (!host || host->empty()) throw TransportError(TransportError::Code::badURL);
    parts.host = *host;
    // libcurl keeps the brackets of an IPv6 host. They are dropped so that parts.host is the bare
    // address: "[::1]" becomes "::1".
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    // The default-port flag fills in the scheme's port when the URL names none, so an https URL
    // without a port and one with 443 get the same number, and in perform() the same pool.
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    try {
        parts.port = port ? std::stoi(*port) : 0;
    } catch (...) {
        throw TransportError(TransportError::Code::badURL);
    }
    parts.path = u.part(CURLUPART_PATH).value_or("/");
    if (parts.path.empty()) parts.path = "/";
    return parts;
}

// Groups libcurl's codes into the kinds of TransportError; a code not listed stays unknown. The
// text is libcurl's general phrase, followed by the detail from the error buffer if there is one.
TransportError mapCurlError(CURLcode rc, const char* detail) {
    using C = TransportError::Code;
    C code = C::unknown;
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            code = C::cannotFindHost;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            code = C::dnsLookupFailed;
            break;
        case CURLE_COULDNT_CONNECT:
            code = C::cannotConnectToHost;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            code = C::timedOut;
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            code = C::networkConnectionLost;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            code = C::cancelled;
            break;
        case CURLE_URL_MALFORMAT:
            code = C::badURL;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            code = C::unsupportedURL;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            code = C::httpTooManyRedirects;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            code = C::secureConnectionFailed;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3:
            code = C::badServerResponse;
            break;
        default:
            break;
    }
    std::string text = curl_easy_strerror(rc);
    if (detail && *detail) text += std::string(": ") + detail;
    return TransportError(code, text);
}

// A request body beyond kLargeBody is read in steps of kLargeBodyBuffer.
constexpr std::uint64_t kLargeBody = 1024 * 1024;
// A long, because curl_easy_setopt is variadic and reads this option's argument as exactly that
// type.
constexpr long kLargeBodyBuffer = 1024 * 1024;

// The most a Content-Length field makes us set aside before the bytes arrive.
constexpr unsigned long long kMaxReserve = 64ull * 1024 * 1024;

// What the callbacks of one transfer share. perform() keeps it on its stack and passes its address
// to libcurl. The callbacks run inside curl_easy_perform on the same thread, so its fields need no
// lock.
struct Transfer {
    const HTTPRequest* request = nullptr;
    CURL* curl = nullptr;
    std::stop_token token;
    HTTPResponse response;
    Bytes body;
    // Set by onProgress when it ended the transfer because a stop was requested; perform() then
    // reports cancelled.
    bool stopped = false;
    // Set by onBody when the body reached its limit. It tells this deliberate stop from other
    // write errors, so perform() returns a truncated answer instead of throwing.
    bool cut = false;
    std::uint64_t readAt = 0;          // the next byte of a body source to send
    std::exception_ptr sourceFailure;  // what the body source threw
    std::optional<TransportError> refusedRedirect;  // why a redirect was not followed

    // The number of body bytes to keep. It depends on the status, so it holds only once the status
    // is known: an error answer gets at least errorBodyLimit, so that its explanation survives
    // even when the caller asked for 0 bytes. Without maxBodyBytes there is no limit.
    std::size_t limit() const {
        if (!request->maxBodyBytes) return std::numeric_limits<std::size_t>::max();
        if (response.status >= 400)
            return std::max(*request->maxBodyBytes, HTTPSession::errorBodyLimit);
        return *request->maxBodyBytes;
    }
};

// The flags libcurl reads a redirect's target with: a target it would follow
// is read the same way here, spaces and other characters that need encoding
// included.
constexpr unsigned kRedirectURLFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// Why a redirect from the transfer's current URL to `location` may not be
// followed; none when it may. Its target must be https, or http to this
// computer. A target that can't be read is refused too, as libcurl might
// still read it another way.
std::optional<TransportError> redirectRefusal(CURL* curl, std::string_view location) {
    using C = TransportError::Code;
    const auto unreadable = [] {
        return TransportError(C::badURL, "a redirect to an address that can't be read");
    };
    char* current = nullptr;
    // During a header callback the effective URL is that of the request being answered, so a chain
    // of redirects is judged hop by hop, each against its own base.
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current)
        return unreadable();
    CurlURL u;
    if (!u.handle) return TransportError(C::unknown, "out of memory");
    // libcurl needs a null-terminated string, which a view into the header line is not.
    const std::string target(location);
    // Setting a second URL on a handle that already holds one resolves it against the first. From
    // the path /x/y, a Location of "../z" gives /z on the same host, and keeps the scheme too.
    if (curl_url_set(u.handle, CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(u.handle, CURLUPART_URL, target.c_str(), kRedirectURLFlags) != CURLUE_OK)
        return unreadable();
    std::optional<std::string> scheme = u.part(CURLUPART_SCHEME);
    if (!scheme) return unreadable();
    std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (*scheme != "http" && *scheme != "https")
        return TransportError(C::unsupportedURL, "a redirect to another scheme");
    // The resolved address is written out and parsed again by parseHTTPURL, so that the host has
    // the form isLoopbackHost is given elsewhere, without IPv6 brackets.
    const std::optional<std::string> resolved = u.part(CURLUPART_URL);
    const std::optional<URLParts> parts = resolved ? parseHTTPURL(*resolved) : std::nullopt;
    if (!parts) return unreadable();
    if (!isSecureOrLoopback(*parts))
        return TransportError(C::plainHTTPElsewhere, "a redirect to plain http off this computer");
    return std::nullopt;
}

// Called by libcurl once for each header line, status lines and the closing blank line included.
// Returning anything but the line's length makes libcurl end the transfer with a write error.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // The status of the answer these lines belong to, as libcurl read it from
    // the status line: the very number by which it decides to follow a
    // Location, however oddly that line was written.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Stored before the fields are looked at, because limit() and the redirect test below both
    // depend on it.
    t->response.status = status;
    if (line.size() >= 5 && equalsIgnoringCase(line.substr(0, 5), "HTTP/")) {
        // A new answer begins (after a redirect or an interim 1xx answer).
        t->response.headers.clear();
        return n;
    }
    // The first colon splits the field, so a value may contain more of them. Lines without a
    // colon, such as the blank line that ends the headers, are accepted and ignored.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        const auto name = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        t->response.headers.add(name, value);
        // Any 3xx status counts as not final here, so its Location is checked and its
        // Content-Length reserves nothing.
        const bool final = t->response.status < 300 || t->response.status >= 400;
        if (!final && equalsIgnoringCase(name, "Location")) {
            // The reason is kept in the Transfer because libcurl itself would report only a write
            // error. perform() throws the stored reason instead.
            t->refusedRedirect = redirectRefusal(t->curl, value);
            // Stopped before anything is asked of the target.
            if (t->refusedRedirect) return 0;
        }
        if (final && equalsIgnoringCase(name, "Content-Length")) {
            // Room for the announced body up front, never beyond what will be kept (the
            // body of a redirect that is followed is never kept).
            try {
                // The smallest of three numbers wins. With 5000000 bytes announced and a limit of
                // 1000, 1000 are reserved; with no limit, an announcement of 1 GiB reserves 64 MiB
                // and the vector grows from there as bytes arrive.
                const auto announced = std::stoull(std::string(value));
                t->body.reserve(static_cast<size_t>(
                    std::min<unsigned long long>({announced, t->limit(), kMaxReserve})));
            } catch (const std::exception&) {
                // A malformed or huge length reserves nothing; the body still arrives.
            }
        }
    }
    return n;
}

// Appends a piece of the body, up to limit(). With a limit of 10 and 8 bytes held, a piece of 5
// leaves room for 2: those 2 are kept and the transfer is cut. A piece that fits exactly is taken
// whole and does not count as cut.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const size_t limit = t->limit();
    // The inner min keeps the subtraction from wrapping around to a huge room, should the body
    // ever hold more than the limit.
    const size_t room = limit - std::min(limit, t->body.size());
    // As the body's own type: bytes of another type are converted one by one,
    // bytes of the same type are copied as a block.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (n > room) {
        // More than the caller asked for: keep what fits and stop the transfer here
        // instead of reading the rest of the answer.
        t->body.insert(t->body.end(), bytes, bytes + room);
        t->cut = true;
        return 0;
    }
    t->body.insert(t->body.end(), bytes, bytes + n);
    return n;
}

// Feeds libcurl from the request's body source, starting at readAt. With a size of 10, readAt at 8
// and a buffer of 16, the source is asked for 2 bytes; the next call returns 0, which tells
// libcurl that the body is complete.
size_t onRead(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const HTTPBodySource& source = *t->request->bodySource;
    if (t->readAt >= source.size) return 0;
    const auto room =
        static_cast<size_t>(std::min<std::uint64_t>(size * count, source.size - t->readAt));
    try {
        const size_t n =
            source.read(t->readAt, std::span(reinterpret_cast<std::uint8_t*>(data), room));
        // A count of 0 before the end would look to libcurl like a finished body, and a count
        // above the room would make it send bytes that were never written.
        if (n == 0 || n > room)
            throw std::logic_error("a request body source wrote no bytes or more than asked");
        t->readAt += n;
        return n;
    } catch (...) {
        // An exception must not unwind through libcurl's C code. It is kept here and the transfer
        // aborted; perform() rethrows the original once the handle is back in the pool.
        t->sourceFailure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl rewinds a body it must send again (a redirect, a connection lost
// before the answer).
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // Only absolute positions are accepted. An offset equal to the size is allowed, and the next
    // onRead then reports the end.
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > t->request->bodySource->size)
        return CURL_SEEKFUNC_CANTSEEK;
    t->readAt = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this regularly, also while no data moves, which lets a stop request end a stalled
// transfer. A nonzero return aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->token.stop_requested()) {
        t->stopped = true;
        return 1;
    }
    return 0;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// Owns the header lines of a request. libcurl keeps only the pointer, so the list has to outlive
// curl_easy_perform.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list alone. The result goes
        // through a separate variable so that the destructor can still free that list.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw TransportError(TransportError::Code::unknown, "out of memory");
        list = next;
    }
};

}  // namespace

// ---- HTTPHeaders ----------------------------------------------------------------

void HTTPHeaders::set(std::string_view name, std::string_view value) {
    // All fields of this name go, in any letter case, and one new field is added at the end.
    // Replacing a field therefore also moves it behind the others.
    remove(name);
    add(name, value);
}

void HTTPHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
}

// Returns the first match. Later fields of the same name are reachable only through fields().
std::optional<std::string> HTTPHeaders::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoringCase(f.first, name)) return f.second;
    return std::nullopt;
}

// Keeps fields of the same name that are already there, since an answer may repeat a field.
void HTTPHeaders::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

// ---- HTTPSession ----------------------------------------------------------------

HTTPSession::HTTPSession() : HTTPSession(Configuration{}) {}

HTTPSession::HTTPSession(Configuration configuration) : configuration_(configuration) {
    // With a limit of 0 the condition in checkOut could never become true, and each request would
    // wait until it was cancelled.
    if (configuration_.maxConnectionsPerHost == 0) configuration_.maxConnectionsPerHost = 1;
    globalInit();
}

// Frees the idle handles, and their connections with them. A handle in use is not in the pool, so
// no perform() may still be running when the session is destroyed.
HTTPSession::~HTTPSession() {
    for (auto& [key, pool] : hosts_)
        for (void* h : pool.idle) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Waits until the host has a free slot, then takes a handle and counts it as busy. Each successful
// call needs exactly one checkIn with the same key, or the slot is lost for the life of the
// session.
void* HTTPSession::checkOut(const std::string& hostKey) {
    std::unique_lock lock(mutex_);
    std::stop_token token = currentStopToken();
    // The wait also wakes when the calling task is stopped, and gives false only if there is still
    // no free slot at that moment.
    const bool free = freed_.wait(
        lock, token, [&] { return hosts_[hostKey].busy < configuration_.maxConnectionsPerHost; });
    if (!free) throw TransportError(TransportError::Code::cancelled);
    HostPool& pool = hosts_[hostKey];
    void* handle = nullptr;
    if (!pool.idle.empty()) {
        handle = pool.idle.back();
        pool.idle.pop_back();
        // The reset drops the options of the previous request, among them pointers to a Transfer,
        // an error buffer and a header list that no longer exist. Open connections and the DNS
        // cache stay with the handle, which is the point of pooling it.
        curl_easy_reset(static_cast<CURL*>(handle));
    } else {
        handle = curl_easy_init();
        if (!handle) throw TransportError(TransportError::Code::unknown, "out of memory");
    }
    // Counted only after a handle is in hand, so a failed curl_easy_init leaves the slot free.
    ++pool.busy;
    return handle;
}

void HTTPSession::checkIn(const std::string& hostKey, void* handle, bool keep) {
    {
        std::lock_guard lock(mutex_);
        HostPool& pool = hosts_[hostKey];
        --pool.busy;
        if (keep) {
            pool.idle.push_back(handle);
            handle = nullptr;
        }
    }
    // A handle that isn't kept is closed after the lock is released, so that closing its
    // connections doesn't hold up other threads.
    if (handle) curl_easy_cleanup(static_cast<CURL*>(handle));
    // Waiters of all hosts share one condition variable. Waking just one could pick a thread that
    // waits for another host and leave the right one asleep.
    freed_.notify_all();
}

// Blocks the calling thread until the answer is complete, cut at its limit, or failed. An HTTP
// error status is not a failure: it comes back in the response. Besides TransportError, whatever
// the body source threw can come out of here.
std::pair<HTTPResponse, Bytes> HTTPSession::perform(const HTTPRequest& request) {
    const URLParts parts = requireHTTPURL(request.url);
    // The slot is counted for the host of the first URL; a redirect to another host stays on the
    // same handle and slot.
    const std::string hostKey =
        parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);

    // Header fields are checked before anything is sent: a line break would let a
    // value add fields or requests of its own.
    if (hasLineBreak(request.method))
        throw TransportError(TransportError::Code::badURL, "line break in the method");
    HeaderList headers;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers.fields()) {
        if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
            name.find(':') != std::string::npos)
            throw TransportError(TransportError::Code::badURL, "malformed header field");
        if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
        // "Name;" is libcurl's way of sending a field with an empty value.
        headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise add a form content type to bodies that have none
    // and hold bodies back for a "100 Continue".
    if (!hasContentType) headers.append("Content-Type:");
    // In libcurl's header list a name with a bare colon suppresses the field libcurl would add
    // itself, unlike the semicolon form above, which sends the field empty.
    headers.append("Expect:");

    Transfer transfer;
    transfer.request = &request;
    transfer.token = currentStopToken();
    // checkOut alone would not notice an earlier stop request when a slot is free, because its
    // wait succeeds at once in that case.
    if (transfer.token.stop_requested()) throw TransportError(TransportError::Code::cancelled);

    void* raw = checkOut(hostKey);
    CURL* curl = static_cast<CURL*>(raw);
    transfer.curl = curl;
    CURLcode rc = CURLE_OK;
    char errorText[CURL_ERROR_SIZE] = {0};
    try {
        // The low-speed option takes whole seconds, so the milliseconds are rounded up: 1500 gives
        // 2499 / 1000 = 2. The minimum is 1, as 0 would switch the check off.
        const long idleSeconds =
            std::max<long>(1, static_cast<long>((request.timeout.count() + 999) / 1000));
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, configuration_.maxRedirects);
        // Credentials are not passed on when a redirect leads to another host.
        curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
        // Without this, libcurl may use signals for timeouts, which doesn't work in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // An answer without a status line comes back with status 0 (no HTTP answer)
        // instead of failing as an unknown protocol.
        curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<int64_t>(1, request.timeout.count())));
        // Fewer than 1 byte per second for idleSeconds ends the transfer. The request's timeout
        // thus limits connecting and silence, while resourceTimeout limits the transfer as a
        // whole.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(configuration_.resourceTimeout.count()));
        // libcurl calls the progress function only when this is 0; without it a stop request would
        // go unnoticed during the transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

        static const char empty[] = "";
        const std::string& method = request.method;
        // A body source comes first, then borrowedBody, then body. libcurl doesn't copy the bytes
        // of the last two, so borrowed memory must stay valid until perform() returns.
        std::optional<std::span<const std::uint8_t>> body = request.borrowedBody;
        if (!body && request.body) body = std::span<const std::uint8_t>(*request.body);
        if (request.bodySource) {
            // POST without POSTFIELDS makes libcurl fetch the body through onRead. For another
            // method, such as PUT, the request is still handled as a POST and only the method word
            // is replaced.
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.bodySource->size));
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
            // Larger reads of a large body: fewer calls and fewer, fuller writes.
            if (request.bodySource->size > kLargeBody)
                curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kLargeBodyBuffer);
            if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
            // The size was given explicitly, so the body may contain zero bytes. An empty body
            // needs a real pointer, since null would make libcurl turn to its read function.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                             body->empty() ? empty : reinterpret_cast<const char*>(body->data()));
            if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            // A HEAD answer announces a length but has no body; without NOBODY libcurl would wait
            // for one.
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, empty);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        rc = curl_easy_perform(curl);

        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Keeps the status onHeader stored if libcurl has none to report.
        if (status > 0) transfer.response.status = status;
        char* effective = nullptr;
        // The string belongs to the handle, so it is copied before checkIn, after which another
        // thread may reset that handle.
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            transfer.response.finalURL = effective;
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        transfer.response.connectionsOpened = connects;
    } catch (...) {
        // Anything thrown after checkOut still gives the slot back.
        checkIn(hostKey, raw, true);
        throw;
    }
    checkIn(hostKey, raw, true);

    // The stored reasons come before rc, because for both of these libcurl knows only that a
    // callback stopped it.
    if (transfer.sourceFailure) std::rethrow_exception(transfer.sourceFailure);
    if (transfer.refusedRedirect) throw *transfer.refusedRedirect;
    if (rc == CURLE_WRITE_ERROR && transfer.cut) {
        transfer.response.truncated = true;
    } else if (rc != CURLE_OK) {
        if (transfer.stopped ||
            (rc == CURLE_ABORTED_BY_CALLBACK && transfer.token.stop_requested()))
            throw TransportError(TransportError::Code::cancelled);
        throw mapCurlError(rc, errorText);
    }
    return {std::move(transfer.response), std::move(transfer.body)};
}

// ---- URL helpers ----------------------------------------------------------------

std::optional<URLParts> parseHTTPURL(const std::string& url) {
    // Needed here because this function can be the first use of libcurl in the process.
    globalInit();
    try {
        return requireHTTPURL(url);
    } catch (const TransportError&) {
        return std::nullopt;
    }
}

// Accepts a bare host or a bracketed IPv6 address. Works on the text alone and never asks a
// resolver, so any other name that happens to point to this computer gives false.
bool isLoopbackHost(std::string_view host) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Names count only where libcurl answers them itself, without asking the
    // resolver (which /etc/hosts or DNS may point anywhere): "localhost" and
    // every name ending in ".localhost", in any case of ASCII letters. With a
    // trailing dot they go to the resolver like any other name.
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    constexpr std::string_view suffix = ".localhost";
    // The suffix includes its dot, so "a.localhost" matches and "notlocalhost" does not.
    if (h == "localhost" || h.ends_with(suffix)) return true;
    in_addr v4{};
    // The whole 127 block counts, not just one address. In host byte order the first number is the
    // top byte: 0x7F000001 >> 24 is 127.
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // An IPv4 address written as IPv6 holds its four bytes at positions 12 to 15, so byte 12
        // is the one tested against 127.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

// https is accepted for any host, plain http only for this computer. redirectRefusal applies this
// rule to each redirect.
bool isSecureOrLoopback(const URLParts& parts) {
    return parts.scheme == "https" || isLoopbackHost(parts.host);
}

// Encodes byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". A slash is encoded too, so this
// suits a single path segment or query value, not a whole path.
std::string percentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would be invalid for isalnum and would give a negative
    // index into the hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Gives a phrase for any number, so callers need no fallback of their own.
std::string httpStatusPhrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 511:
            return "Network Authentication Required";
        default:
            break;
    }
    // Codes without a phrase fall back to their class: 418 gives "Client Error". A status of 0,
    // left when there was no status line, or one from 600 up gives "Unknown Status".
    if (status >= 100 && status < 200) return "Informational";
    if (status >= 200 && status < 300) return "Success";
    if (status >= 300 && status < 400) return "Redirection";
    if (status >= 400 && status < 500) return "Client Error";
    if (status >= 500 && status < 600) return "Server Error";
    return "Unknown Status";
}

}  // namespace hc
