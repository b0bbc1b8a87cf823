#pragma once

// One development service shared by the tests of a suite, and a pass-through
// proxy in front of it that can lose a chosen request or its answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "API/APIClient.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/FaultServer.h"
#include "common/HttpClient.h"

namespace hctest {

class ServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new DevServerProcess(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    static const std::string& baseURL() { return service_->baseURL(); }

    // A signed-in client for a fresh account (or a new device of `email`).
    static std::shared_ptr<hc::APIClient> signedInClient(const std::string& email = "",
                                                         DevAccount* account = nullptr) {
        DevAccount a = signInWithCode(baseURL(), email);
        if (account) *account = a;
        return hc::APIClient::make(baseURL(), a.token);
    }

  private:
    static inline DevServerProcess* service_ = nullptr;
};

// What the proxy does with one request.
enum class ProxyFault {
    none,         // forward it and pass the answer back
    dropRequest,  // close the connection without forwarding
    dropAnswer,   // forward it, then close the connection instead of answering
};

// Forwards every request to `target`; `fault` decides per request.
class FaultyProxy {
  public:
    using Rule = std::function<ProxyFault(const RecordedRequest&)>;

    FaultyProxy(std::string target, Rule rule)
        : target_(std::move(target)),
          rule_(std::move(rule)),
          server_([this](const RecordedRequest& r) { return handle(r); }) {}

    std::string baseURL() const { return server_.baseURL(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

  private:
    FaultReply handle(const RecordedRequest& r) {
        const ProxyFault fault = rule_(r);
        if (fault == ProxyFault::dropRequest) return FaultReply::drop();
        std::string token;
        auto auth = r.headers.find("authorization");
        if (auth != r.headers.end() && auth->second.rfind("Bearer ", 0) == 0)
            token = auth->second.substr(7);
        HttpClient http(target_, token);
        std::vector<std::string> headers;
        for (const char* name : {"content-type", "range"}) {
            auto it = r.headers.find(name);
            if (it != r.headers.end()) headers.push_back(std::string(name) + ": " + it->second);
        }
        std::optional<std::string> body;
        if (!r.body.empty() || r.has("content-length")) body = r.body;
        auto answer = http.request(r.method, r.target.substr(1), body, headers);
        if (fault == ProxyFault::dropAnswer || answer.status == 0) return FaultReply::drop();
        std::vector<std::pair<std::string, std::string>> fields;
        if (!answer.header("content-type").empty())
            fields.emplace_back("Content-Type", answer.header("content-type"));
        return FaultReply::answer(static_cast<int>(answer.status), answer.body, fields);
    }

    std::string target_;
    Rule rule_;
    FaultServer server_;
};

}  // namespace hctest
