#pragma once

// The failure of a transfer in the URL-loading layer (Platform/HTTPSession.h).
// The REST client turns the offline conditions into NetworkError::offline
// (API/APIError.h); everything else reaches callers as it is.

#include <string>

#include "Support/Error.h"

namespace hc {

// A failure of the URL-loading layer. Its errorKind() is cancelled, offline
// (the first six codes) or transport.
class TransportError : public Error {
  public:
    enum class Code {
        notConnectedToInternet,
        networkConnectionLost,
        cannotConnectToHost,
        cannotFindHost,
        timedOut,
        dnsLookupFailed,
        cancelled,
        badURL,
        unsupportedURL,
        plainHTTPElsewhere,  // a redirect to plain http to another computer, refused
        secureConnectionFailed,
        badServerResponse,
        httpTooManyRedirects,
        unknown,
    };

    // `detail` is the layer's own diagnosis (e.g. libcurl's message). It is kept
    // out of what(), which stays a fixed text per code, so that no address or
    // query string reaches the user or a log through it.
    explicit TransportError(Code code, std::string detail = {});

    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }
    // One of the six conditions that mean "cannot reach the service now".
    bool isOfflineCondition() const;
    bool isCancelled() const { return code_ == Code::cancelled; }

    // The fixed user-facing text of a code.
    static const char* describe(Code code);

  private:
    Code code_;
    std::string detail_;
};

}  // namespace hc
