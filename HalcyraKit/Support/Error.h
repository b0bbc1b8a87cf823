#pragma once

#include <stdexcept>
#include <string>

namespace hc {

// Base of Halcyra's typed errors. what() is the text meant for the user.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown when the current task was cancelled (see Support/Task.h).
class CancellationError : public Error {
  public:
    CancellationError() : Error("Cancelled") {}
};

}  // namespace hc
