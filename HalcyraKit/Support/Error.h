#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace hc {

// What went wrong, in the one vocabulary every layer shares. Callers decide on
// the kind (retry, ask the user to sign in, answer an error number) instead of
// catching a dozen types; the type and its fields stay for the detail.
enum class ErrorKind {
    other,         // none of the kinds below
    cancelled,     // the current task was asked to stop, wherever that was noticed
    offline,       // the service cannot be reached now; may succeed later
    transport,     // the connection failed in another way (bad answer, TLS, URL)
    server,        // the service answered with a failure status
    unauthorized,  // no usable session: sign in again
    notFound,      // the named node, file or record does not exist
    exists,        // something already stands where a new item was to go
    invalid,       // the request or the input was refused as malformed
    integrity,     // bytes failed a check (tag, size, hash)
    noSpace,       // the disk or the quota is full
    io,            // the disk failed to read or write
    permission,    // the system refused access
    locked,        // the master key is not available
    unsupported,   // the operation cannot be done on this item
};

// A short English name of the kind, for logs ("cancelled", "noSpace").
const char* toString(ErrorKind kind);

// Base of Halcyra's typed errors. what() is the text meant for the user.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& text, ErrorKind kind = ErrorKind::other)
        : std::runtime_error(text), kind_(kind) {}
    explicit Error(const char* text, ErrorKind kind = ErrorKind::other)
        : std::runtime_error(text), kind_(kind) {}

    ErrorKind errorKind() const { return kind_; }

  protected:
    void setErrorKind(ErrorKind kind) { kind_ = kind; }

  private:
    ErrorKind kind_;
};

// Thrown when the current task was cancelled (see Support/Task.h).
class CancellationError : public Error {
  public:
    CancellationError() : Error("Cancelled", ErrorKind::cancelled) {}
};

// The kind of any exception: an Error's own, an errno of std::system_error
// mapped by errnoKind, `other` for the rest.
ErrorKind errorKind(const std::exception& error);
// The kind of the exception in flight, for catch (...) blocks.
ErrorKind errorKind(const std::exception_ptr& error);

// The kind an errno value stands for (ENOSPC and EDQUOT → noSpace, ENOENT → notFound, …).
ErrorKind errnoKind(int code);

// True when `error` is a cancellation, whichever layer noticed it.
inline bool isCancellation(const std::exception& error) {
    return errorKind(error) == ErrorKind::cancelled;
}

}  // namespace hc
