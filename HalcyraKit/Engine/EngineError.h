#pragma once

#include <cstddef>
#include <string>

#include "Support/Error.h"

namespace hc {

// The engine's own failures. what() is the sentence shown to the user.
class EngineError : public Error {
  public:
    enum class Kind {
        notFound,
        unsupported,
        integrity,
        signedOut,
        locked,
        notAFile,
        cancelled,
        paused
    };

    // An operation named a node the local mirror does not hold.
    static EngineError notFound(const std::string& id);
    // The thrower supplies the sentence for these two.
    static EngineError unsupported(const std::string& text);
    static EngineError integrity(const std::string& text);
    // No usable session.
    static EngineError signedOut();
    // The session has no usable master key.
    static EngineError locked();
    static EngineError notAFile();
    static EngineError cancelled();
    static EngineError paused();

    Kind kind() const { return kind_; }
    // The node id of notFound, the text of unsupported and integrity; empty otherwise.
    const std::string& detail() const { return detail_; }

  private:
    EngineError(Kind kind, std::string detail, const std::string& message);

    Kind kind_;
    std::string detail_;
};

// The first `count` characters (Unicode code points) of a UTF-8 text; all of it when shorter.
std::string utf8Prefix(const std::string& text, std::size_t count);

}  // namespace hc
