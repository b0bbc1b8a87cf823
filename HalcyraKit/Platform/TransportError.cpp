/*
 * Turns the code of a failed transfer into a fixed text and an error kind that callers can branch
 * on. The constructor hands the text to the base class with the kind transport, then narrows the
 * kind to cancelled or offline from the stored code. The detail string is only stored and affects
 * neither.
 */
#include "Platform/TransportError.h"

namespace hc {

// describe is static, so it can run before code_ is initialised; isOfflineCondition reads code_
// and has to wait for the body.
TransportError::TransportError(Code code, std::string detail)
    : Error(describe(code), ErrorKind::transport), code_(code), detail_(std::move(detail)) {
    if (code_ == Code::cancelled) {
        setErrorKind(ErrorKind::cancelled);
    } else if (isOfflineCondition()) {
        setErrorKind(ErrorKind::offline);
    }
}

bool TransportError::isOfflineCondition() const {
    switch (code_) {
        case Code::notConnectedToInternet:
        case Code::networkConnectionLost:
        case Code::cannotConnectToHost:
        case Code::cannotFindHost:
        case Code::timedOut:
        case Code::dnsLookupFailed:
            return true;
        // A code newly added to the enum counts as transport, not offline, until it is listed
        // above.
        default:
            return false;
    }
}

const char* TransportError::describe(Code code) {
    switch (code) {
        case Code::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case Code::networkConnectionLost:
            return "The network connection was lost.";
        case Code::cannotConnectToHost:
            return "Could not connect to the server.";
        case Code::cannotFindHost:
            return "No server with that name could be found.";
        case Code::timedOut:
            return "The request timed out.";
        case Code::dnsLookupFailed:
            return "The server's name could not be looked up.";
        case Code::cancelled:
            return "Cancelled";
        case Code::badURL:
            return "The address is not valid.";
        case Code::unsupportedURL:
            return "The address uses a scheme other than http or https.";
        case Code::plainHTTPElsewhere:
            return "The server redirected to plain http to another computer, which is refused.";
        case Code::secureConnectionFailed:
            return "A secure connection to the server could not be made.";
        case Code::badServerResponse:
            return "The server's answer could not be read.";
        case Code::httpTooManyRedirects:
            return "The server redirected too many times.";
        case Code::unknown:
            break;
    }
    // Reached by unknown and by a value outside the enum; without a default above, compilers can
    // warn about a code that has no text.
    return "The request could not be completed.";
}

}  // namespace hc
