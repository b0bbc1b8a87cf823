#pragma once

// Errors of the service interface:
//  - APIError: the server answered with an error status (or not at all);
//  - NetworkError: the service cannot be reached now, try again later;
//  - TransportError (Platform/TransportError.h, re-exported here): any other
//    failure of the URL-loading layer, including the cancellation of a transfer.
// Each one's what() is the text shown to the user.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Platform/TransportError.h"
#include "Support/Error.h"

namespace hc {

class APIError : public Error {
  public:
    // Status 0, code "server_error", message "No response.": no HTTP answer.
    static APIError noResponse();

    APIError(int64_t status, std::string code, std::string message,
             std::optional<std::string> existingId = std::nullopt,
             std::optional<std::string> reason = std::nullopt);

    int64_t status;                         // HTTP status; 0 without an answer
    std::string code;                       // machine-readable code ("conflict", "http_503")
    std::string message;                    // human-readable text, shown to the user
    std::optional<std::string> existingId;  // node standing where one was to go
    std::optional<std::string> reason;      // finer code ("needs_name", "size_mismatch")

    // Status 409 or code "conflict".
    bool isConflict() const { return status == 409 || code == "conflict"; }
    // Status 507 or code "quota_exceeded".
    bool isQuota() const { return status == 507 || code == "quota_exceeded"; }
    // Status 401 or code "unauthorized".
    bool isAuth() const { return status == 401 || code == "unauthorized"; }
    // Status 404; the code is not consulted.
    bool isNotFound() const { return status == 404; }

    // The user-facing text: `message`, unchanged (also after the field changed).
    const std::string& errorDescription() const { return message; }
    const char* what() const noexcept override { return message.c_str(); }
};

// The service cannot be reached at the moment; the operation may succeed later.
class NetworkError : public Error {
  public:
    enum class Kind { offline };

    // Texts this system builds `offline` with.
    static constexpr const char* unreachableText =
        "Can't reach Halcyra right now. It will try again on its own.";
    static constexpr const char* stillReadingText =
        "Halcyra is still reading your file list. Try again in a moment.";

    static NetworkError offline(std::string text) { return NetworkError(std::move(text)); }

    Kind kind() const { return Kind::offline; }
    // The text carried by `offline`, unchanged.
    const std::string& errorDescription() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    explicit NetworkError(std::string text)
        : Error(text, ErrorKind::offline), text_(std::move(text)) {}
    std::string text_;
};

// A failure that may go away on its own: a NetworkError, an APIError with
// status 0, 429 or above 499, or a TransportError other than a cancellation.
// Everything else (cancellation included) is not.
bool isTransientFailure(const std::exception& error);

}  // namespace hc
