/*
 * Sends single HTTP requests with libcurl and collects status, headers and body in an
 * HttpResponse. The verb methods end in request(), which sets up a fresh curl handle, runs it and
 * frees it, so no connection or setting carries over. The curl callbacks append to the response
 * while the transfer runs. A failed transfer is reported in the response, not thrown. base64url
 * stands apart as an encoder for callers that put bytes into JSON.
 */
#include "common/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace hctest {

namespace {

// Runs curl's process-wide setup once, even when several threads build their first client
// together.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// May run several times for one body, so it appends. Returning any other count than was given
// would make curl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Gets one header line at a time, without a terminating zero. "ETag: x" is stored as "etag" with
// the value "x"; a status line has no name to store but clears what an earlier answer left.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new answer (after 100 Continue)
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        (*headers)[name] = value;
    }
    return size * count;
}

}  // namespace

// Parses without exceptions: a body that isn't JSON, an empty one included, gives a discarded
// value for which is_object() is false.
nlohmann::json HttpResponse::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

// Lowers the name to match the stored keys. A missing header and an empty one both give an empty
// string.
std::string HttpResponse::header(const std::string& name) const {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)), token_(std::move(token)) {
    globalInit();
}

HttpResponse HttpClient::request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body,
                                 const std::vector<std::string>& headers) const {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string url = path.rfind("http://", 0) == 0 ? path : baseURL_ + path;
    HttpResponse res;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    if (!token_.empty())
        list = curl_slist_append(list, ("Authorization: Bearer " + token_).c_str());
    // A name with no value removes the header curl would add by itself, so larger bodies don't
    // wait for a 100 Continue.
    list = curl_slist_append(list, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Keeps proxy settings in the environment from diverting requests meant for a local service.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without this curl would wait for the body that a HEAD answer announces but never sends.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (body) {
        // curl keeps this pointer without copying, so body must outlive the transfer. The explicit
        // size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &res.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &res.headers);
    CURLcode rc = curl_easy_perform(curl);
    // An answer such as 404 or 500 also counts as CURLE_OK; the other branch is for transfers that
    // broke, with status 0 and curl's text in place of any partial body.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
    } else {
        res.status = 0;
        res.body = curl_easy_strerror(rc);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return res;
}

HttpResponse HttpClient::get(const std::string& path,
                             const std::vector<std::string>& headers) const {
    return request("GET", path, std::nullopt, headers);
}

HttpResponse HttpClient::del(const std::string& path) const {
    return request("DELETE", path);
}

HttpResponse HttpClient::post(const std::string& path, const nlohmann::json& body) const {
    return sendRawJson("POST", path, body.dump());
}

HttpResponse HttpClient::put(const std::string& path, const nlohmann::json& body) const {
    return sendRawJson("PUT", path, body.dump());
}

HttpResponse HttpClient::patch(const std::string& path, const nlohmann::json& body) const {
    return sendRawJson("PATCH", path, body.dump());
}

HttpResponse HttpClient::postEmpty(const std::string& path) const {
    // An empty string still counts as a body, so the request states a length of 0, which passing
    // no body would not do.
    return request("POST", path, std::string());
}

HttpResponse HttpClient::putBytes(const std::string& path, const std::string& bytes) const {
    return request("PUT", path, bytes, {"Content-Type: application/octet-stream"});
}

HttpResponse HttpClient::sendRawJson(const std::string& method, const std::string& path,
                                     const std::string& text) const {
    return request(method, path, text, {"Content-Type: application/json"});
}

// Turns 3 bytes into 4 characters, and a rest of 1 or 2 bytes into 2 or 3 characters without "="
// padding. "hi" is 0x68 0x69, which splits into 26, 6 and 36 and gives "aGk".
std::string base64url(std::string_view bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Read as unsigned, since a negative char would spread its sign over the upper bits of v.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += {a[(v >> 18) & 63], a[(v >> 12) & 63]};
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    }
    return out;
}

}  // namespace hctest
