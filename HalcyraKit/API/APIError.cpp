/*
 * Turns a failed call into an APIError whose kind is derived once, at construction, from status
 * and code. isTransientFailure separately tells callers whether a retry may help, going by the
 * exception's type and status.
 */
#include "API/APIError.h"

namespace hc {

namespace {

// The order matters: the first match wins, so 409 with "quota_exceeded" gives exists, and 507 must
// be caught before the test for statuses above 499.
ErrorKind kindOf(int64_t status, const std::string& code) {
    if (status == 401 || code == "unauthorized") return ErrorKind::unauthorized;
    if (status == 404) return ErrorKind::notFound;
    if (status == 409 || code == "conflict") return ErrorKind::exists;
    if (status == 507 || code == "quota_exceeded") return ErrorKind::noSpace;
    if (status == 0 || status == 429 || status > 499) return ErrorKind::server;
    if (status == 400 || status == 413 || status == 422) return ErrorKind::invalid;
    if (status == 403) return ErrorKind::permission;
    return ErrorKind::server;
}

}  // namespace

// The base is initialised first, so message and code are read before the members below move from
// them.
APIError::APIError(int64_t status, std::string code, std::string message,
                   std::optional<std::string> existingId, std::optional<std::string> reason)
    : Error(message, kindOf(status, code)),
      status(status),
      code(std::move(code)),
      message(std::move(message)),
      existingId(std::move(existingId)),
      reason(std::move(reason)) {}

APIError APIError::noResponse() {
    return APIError(0, "server_error", "No response.");
}

bool isTransientFailure(const std::exception& error) {
    if (dynamic_cast<const NetworkError*>(&error)) return true;
    if (auto api = dynamic_cast<const APIError*>(&error))
        return api->status == 0 || api->status == 429 || api->status > 499;
    if (auto transport = dynamic_cast<const TransportError*>(&error))
        return !transport->isCancelled();
    return false;
}

}  // namespace hc
