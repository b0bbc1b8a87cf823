#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hctest {

// One HTTP answer. Header names are lower case.
struct HttpResponse {
    long status = 0;  // 0: no answer (the transfer failed; `body` holds curl's error)
    std::string body;
    std::map<std::string, std::string> headers;

    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
    std::string header(const std::string& name) const;
};

// A tiny HTTP client over plain libcurl for tests that talk to the
// development service directly. Paths are relative to the base URL
// ("v1/me"). A token, when set, goes along as "Authorization: Bearer".
class HttpClient {
  public:
    explicit HttpClient(std::string baseURL, std::string token = {});

    void setToken(std::string token) { token_ = std::move(token); }
    const std::string& token() const { return token_; }
    const std::string& baseURL() const { return baseURL_; }

    // `path` may also be an absolute http URL.
    HttpResponse request(const std::string& method, const std::string& path,
                         const std::optional<std::string>& body = std::nullopt,
                         const std::vector<std::string>& headers = {}) const;

    HttpResponse get(const std::string& path, const std::vector<std::string>& headers = {}) const;
    HttpResponse del(const std::string& path) const;
    HttpResponse post(const std::string& path, const nlohmann::json& body) const;
    HttpResponse put(const std::string& path, const nlohmann::json& body) const;
    HttpResponse patch(const std::string& path, const nlohmann::json& body) const;
    // A POST without a body.
    HttpResponse postEmpty(const std::string& path) const;
    // Raw bytes as application/octet-stream.
    HttpResponse putBytes(const std::string& path, const std::string& bytes) const;
    // Raw text as application/json, for bodies that are not valid JSON.
    HttpResponse sendRawJson(const std::string& method, const std::string& path,
                             const std::string& text) const;

  private:
    std::string baseURL_;
    std::string token_;
};

std::string base64url(std::string_view bytes);

}  // namespace hctest
