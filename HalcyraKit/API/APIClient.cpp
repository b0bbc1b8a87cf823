/*
 * Turns a method, a path and a query into an HTTP request, sends it once and sorts the answer into
 * a returned response or a thrown error. The constructor checks the base address and keeps either
 * its origin and path or an AddressError, which surfaces when a request is built. makeRequest and
 * sendJSON meet in makeRequestAt, which expects segments that are already encoded, as splitPath
 * and idSegment produce them. The token is the only member that changes after construction, so it
 * alone sits behind the mutex.
 */
#include "API/APIClient.h"

#include <cctype>

namespace hc {

namespace {

// Characters that stand in a path segment as they are (RFC 3986 pchar without "%").
bool isPathChar(unsigned char c) {
    // The unsigned parameter matters: std::isalnum is undefined for negative values other than
    // EOF, which a plain char holding a UTF-8 byte could give.
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':  // sub-delims
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

// Works byte by byte, so a UTF-8 character yields one triplet for each of its bytes: "é" (C3 A9)
// becomes "%C3%A9". "%" itself becomes "%25", so text that is already encoded would be encoded
// twice.
std::string encodePathSegment(std::string_view segment) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if (isPathChar(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High four bits first, then the low four: a space, 0x20, gives '2' and '0'.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Keeps absent and wrong apart: a missing or null member leaves `bad` alone, a value of another
// type raises it. The flag is never lowered here, so one variable can collect the outcome of
// several calls.
std::optional<std::string> errorMember(const nlohmann::json& object, const char* key, bool& bad) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// ---- AddressError -------------------------------------------------------------

AddressError::AddressError(Reason reason) : Error(text(reason)), reason_(reason) {}

// Being static, it can supply the base class's message in the constructor before reason_ has a
// value.
const char* AddressError::text(Reason reason) {
    switch (reason) {
        case Reason::invalidAddress:
            return "The server address isn't valid. Check it and try again.";
        case Reason::insecureAddress:
            return "The server address must start with https:// unless the server runs on this "
                   "computer.";
        case Reason::invalidIdentifier:
            return "The server sent an identifier that can't be used in an address.";
    }
    // Reached only by a value outside the enumeration.
    return "The server address isn't valid.";
}

// ---- ErrorBody ----------------------------------------------------------------

std::optional<APIClient::ErrorBody> APIClient::ErrorBody::parse(
    std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, which the next line tests.
    const auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    bool bad = false;
    ErrorBody body;
    body.error = errorMember(value, "error", bad);
    body.message = errorMember(value, "message", bad);
    body.existingId = errorMember(value, "existingId", bad);
    body.reason = errorMember(value, "reason", bad);
    // One mistyped member drops the whole body: {"error": "x", "message": 5} gives nothing, and
    // send() then falls back to the status for both code and message.
    if (bad) return std::nullopt;
    return body;
}

// ---- construction -------------------------------------------------------------

APIClient::APIClient(std::string baseURL, std::optional<std::string> token,
                     std::shared_ptr<HTTPSession> session)
    : baseURL_(std::move(baseURL)),
      session_(session ? std::move(session) : std::make_shared<HTTPSession>()),
      token_(std::move(token)) {
    // Reads the member, because the parameter of nearly the same name has been moved from.
    auto parts = parseHTTPURL(baseURL_);
    if (!parts) {
        baseError_ = AddressError(AddressError::Reason::invalidAddress);
        return;
    }
    // Plain http only to this computer: a token must not cross a network in clear.
    if (!isSecureOrLoopback(*parts)) {
        baseError_ = AddressError(AddressError::Reason::insecureAddress);
        return;
    }
    // A colon inside the host means an IPv6 literal, which needs brackets so that its colons can't
    // be taken for the port separator: host "::1" and port 8080 give "[::1]:8080".
    const std::string host =
        parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    origin_ = parts->scheme + "://" + host + ":" + std::to_string(parts->port);
    // Trailing slashes go because makeRequestAt puts a "/" before each segment: "/api/" becomes
    // "/api" and then "/api/v1", while "/" becomes empty.
    basePath_ = parts->path;
    while (!basePath_.empty() && basePath_.back() == '/') basePath_.pop_back();
}

std::shared_ptr<APIClient> APIClient::make(std::string baseURL, std::optional<std::string> token,
                                           std::shared_ptr<HTTPSession> session) {
    return std::make_shared<APIClient>(std::move(baseURL), std::move(token), std::move(session));
}

// Returns a copy made under the lock, so the caller's value stays valid when another thread calls
// setToken.
std::optional<std::string> APIClient::token() const {
    std::lock_guard lock(tokenMutex_);
    return token_;
}

// Requests that are already built keep the token they were given; only later ones carry the new
// one.
void APIClient::setToken(std::optional<std::string> token) {
    std::lock_guard lock(tokenMutex_);
    token_ = std::move(token);
}

// ---- building requests ----------------------------------------------------------

std::string APIClient::idSegment(std::string_view id) {
    // Encoding can't defuse "." and "..", whose characters stand as they are: URL normalisation
    // would resolve "v1/devices/.." to a different path. An empty identifier would address the
    // collection instead of one entry.
    if (id.empty() || id == "." || id == "..")
        throw AddressError(AddressError::Reason::invalidIdentifier);
    return percentEncode(id);
}

// Splits before encoding, since encoding would turn the separators into "%2F". Empty pieces are
// kept: "v1/me" gives two segments, but "/v1/me" gives three, the first one empty, and so a
// doubled slash in the URL.
APIClient::Segments APIClient::splitPath(const std::string& path) {
    Segments segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        segments.push_back(encodePathSegment(std::string_view(path).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

APIClient::Request APIClient::makeRequest(const std::string& method, const std::string& path,
                                          const Query& query, std::optional<Bytes> body,
                                          std::optional<std::string> contentType,
                                          const Headers& headers) const {
    return makeRequestAt(method, splitPath(path), query, std::move(body), std::move(contentType),
                         headers);
}

APIClient::Request APIClient::makeRequestAt(const std::string& method, const Segments& segments,
                                            const Query& query, std::optional<Bytes> body,
                                            std::optional<std::string> contentType,
                                            const Headers& headers) const {
    // Guards the dereference of origin_ below: the constructor sets either origin_ or baseError_.
    if (baseError_) throw *baseError_;

    std::string url = *origin_ + basePath_;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        url += '/';
        url += segments[i];
    }
    // std::map keeps the names in byte order, which is their order by code point.
    bool first = true;
    // An empty query adds nothing, not even "?"; {since: 10, limit: 5} becomes
    // "?limit=5&since=10".
    for (const auto& [name, value] : query) {
        url += first ? '?' : '&';
        first = false;
        url += percentEncode(name);
        url += '=';
        url += percentEncode(value);
    }

    Request request;
    request.url = std::move(url);
    request.method = method;
    request.timeout = requestTimeout;
    // token() is called once, so the test and the use see the same value even if setToken runs in
    // between.
    if (auto t = token()) request.headers.set("Authorization", "Bearer " + *t);
    // A body that is present but empty still counts as a body. Without one, contentType is
    // ignored.
    if (body) {
        request.body = std::move(body);
        if (contentType) request.headers.set("Content-Type", *contentType);
    }
    for (const auto& [name, value] : headers) request.headers.set(name, value);
    return request;
}

// ---- sending ------------------------------------------------------------------

APIClient::Response APIClient::send(const Request& request) const {
    std::pair<HTTPResponse, Bytes> answer;
    try {
        answer = session_->perform(request);
    } catch (const TransportError& error) {
        if (error.isOfflineCondition()) throw NetworkError::offline(NetworkError::unreachableText);
        throw;
    }
    auto& [response, data] = answer;
    // Must precede the next test, which a status of zero or below would pass as a success.
    if (response.status <= 0) throw APIError::noResponse();
    // Both names refer into `answer`, so its parts are moved out without a copy. Redirect statuses
    // that get this far, such as 304, are returned and not thrown.
    if (response.status < 400) return Response{std::move(data), std::move(response)};

    const auto body = ErrorBody::parse(data);
    // Code and message fall back separately: a 503 with {"error": "busy"} throws code "busy" with
    // the status phrase as its message, while a 502 with an HTML page throws "http_502".
    std::string code =
        body && body->error ? *body->error : "http_" + std::to_string(response.status);
    std::string message =
        body && body->message ? *body->message : httpStatusPhrase(response.status);
    throw APIError(response.status, std::move(code), std::move(message),
                   body ? body->existingId : std::nullopt, body ? body->reason : std::nullopt);
}

APIClient::Response APIClient::sendJSON(const std::string& method, const Segments& segments,
                                        const Query& query,
                                        const std::optional<AnyEncodable>& body) const {
    std::optional<Bytes> bytes;
    if (body) {
        // Encoded before anything is built, so a value that can't be written sends nothing.
        nlohmann::json value;
        body->encode(value);
        // dump() throws on a string that isn't valid UTF-8, so such a value stops the call here.
        const std::string text = value.dump();
        bytes = Bytes(text.begin(), text.end());
    }
    // Tied to `bytes`, so the content type is given exactly when there is a body.
    const std::optional<std::string> contentType =
        bytes ? std::optional<std::string>("application/json") : std::nullopt;
    return send(makeRequestAt(method, segments, query, std::move(bytes), contentType, {}));
}

}  // namespace hc
