/*
 * Reduces failures of different origins to one ErrorKind. An Error answers with the kind it
 * carries, a std::system_error goes through errnoKind if its category allows, and anything else
 * ends as other. The exception_ptr overload unwraps its argument and hands it to the
 * std::exception one, so an exception gets the same kind by either route.
 */
#include "Support/Error.h"

#include <cerrno>
#include <system_error>

namespace hc {

const char* toString(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::other:
            return "other";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::offline:
            return "offline";
        case ErrorKind::transport:
            return "transport";
        case ErrorKind::server:
            return "server";
        case ErrorKind::unauthorized:
            return "unauthorized";
        case ErrorKind::notFound:
            return "notFound";
        case ErrorKind::exists:
            return "exists";
        case ErrorKind::invalid:
            return "invalid";
        case ErrorKind::integrity:
            return "integrity";
        case ErrorKind::noSpace:
            return "noSpace";
        case ErrorKind::io:
            return "io";
        case ErrorKind::permission:
            return "permission";
        case ErrorKind::locked:
            return "locked";
        case ErrorKind::unsupported:
            return "unsupported";
    }
    // Reached only by a value that is no enumerator; without a default case the compiler can warn
    // when a new kind is missing above.
    return "other";
}

ErrorKind errnoKind(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ErrorKind::noSpace;
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::notFound;
        case EEXIST:
        case ENOTEMPTY:
            return ErrorKind::exists;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::permission;
        case EIO:
            return ErrorKind::io;
        case ECANCELED:
            return ErrorKind::cancelled;
        case EINVAL:
        case ENAMETOOLONG:
        case EISDIR:
            return ErrorKind::invalid;
        case EOPNOTSUPP:
        case EXDEV:
            return ErrorKind::unsupported;
        default:
            return ErrorKind::other;
    }
}

ErrorKind errorKind(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->errorKind();
    if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
        // A code's number is an errno only in these two categories. In another one 2 may mean
        // something quite different, and errnoKind would still read it as ENOENT and answer
        // notFound.
        if (sys->code().category() == std::generic_category() ||
            sys->code().category() == std::system_category()) {
            return errnoKind(sys->code().value());
        }
    }
    return ErrorKind::other;
}

ErrorKind errorKind(const std::exception_ptr& error) {
    // Must come first: std::rethrow_exception on a null pointer is undefined behaviour.
    if (!error) return ErrorKind::other;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorKind(e);
    } catch (...) {
        return ErrorKind::other;
    }
}

}  // namespace hc
