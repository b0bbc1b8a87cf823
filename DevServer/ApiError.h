/*
 * Carries an error answer as an exception: an HTTP status, a short code and a message readable
 * through what(). The factory functions pair each status with its code, and the chained setters
 * add the optional fields.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace hcdev {

// An answer with an error status. The body is {"error", "message"} plus
// "existingId" and "reason" when set.
struct ApiError : std::runtime_error {
    ApiError(int status, std::string code, std::string message)
        : std::runtime_error(message), status(status), code(std::move(code)) {}

    // Returns a reference to the same object, so calls can be chained on a factory's temporary;
    // keep the result by value, not by reference.
    ApiError& withExistingId(std::string id) {
        existingId = std::move(id);
        return *this;
    }
    ApiError& withReason(std::string r) {
        reason = std::move(r);
        return *this;
    }

    int status;
    std::string code;
    std::optional<std::string> existingId;
    std::optional<std::string> reason;
};

inline ApiError badRequest(const std::string& message) {
    return ApiError(400, "bad_request", message);
}
inline ApiError notFound(const std::string& message) {
    return ApiError(404, "not_found", message);
}
inline ApiError gone(const std::string& message) {
    return ApiError(410, "gone", message);
}
inline ApiError unauthorized() {
    return ApiError(401, "unauthorized", "Sign in again to continue.");
}

}  // namespace hcdev
