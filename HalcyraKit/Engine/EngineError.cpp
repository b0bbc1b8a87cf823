/*
 * Builds the engine's failures, each pairing a precise kind with a sentence for the user. The
 * static factories are the way in, since the constructor is private; it also hands the base class
 * a broader ErrorKind, so callers can handle an Error without knowing the engine's kinds.
 */
#include "Engine/EngineError.h"

namespace hc {

namespace {

ErrorKind commonKind(EngineError::Kind kind) {
    using K = EngineError::Kind;
    switch (kind) {
        case K::notFound: return ErrorKind::notFound;
        case K::unsupported: return ErrorKind::unsupported;
        case K::integrity: return ErrorKind::integrity;
        case K::signedOut: return ErrorKind::unauthorized;
        case K::locked: return ErrorKind::locked;
        case K::notAFile: return ErrorKind::invalid;
        // A pause stops the work the way a cancellation does; kind() tells them apart.
        case K::cancelled:
        case K::paused: return ErrorKind::cancelled;
    }
    // Reached only by a value outside the enumerators; a new Kind needs its own case above.
    return ErrorKind::other;
}

}  // namespace

EngineError::EngineError(Kind kind, std::string detail, const std::string& message)
    : Error(message, commonKind(kind)), kind_(kind), detail_(std::move(detail)) {}

std::string utf8Prefix(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        // Stepping over one byte unconditionally guarantees progress even on a stray continuation
        // byte. With "aéz" and count 2, i goes to 1, then 3, giving "aé".
        ++i;
        // Skip continuation bytes so a character is never cut in half.
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

EngineError EngineError::notFound(const std::string& id) {
    // The sentence shows eight characters at most, while detail() keeps the whole id.
    return EngineError(Kind::notFound, id,
                       "That item no longer exists (" + utf8Prefix(id, 8) + ").");
}

EngineError EngineError::unsupported(const std::string& text) {
    return EngineError(Kind::unsupported, text, text);
}

EngineError EngineError::integrity(const std::string& text) {
    return EngineError(Kind::integrity, text, text);
}

// Its unauthorized kind makes adoptRequestItems end the whole run instead of skipping one item.
EngineError EngineError::signedOut() {
    return EngineError(Kind::signedOut, {}, "Sign in to Halcyra to use your files.");
}

EngineError EngineError::locked() {
    return EngineError(Kind::locked, {}, "This computer needs your recovery key to open your files.");
}

EngineError EngineError::notAFile() {
    return EngineError(Kind::notAFile, {}, "That item is a folder.");
}

EngineError EngineError::cancelled() {
    return EngineError(Kind::cancelled, {}, "Cancelled.");
}

EngineError EngineError::paused() {
    return EngineError(Kind::paused, {}, "Uploads are paused.");
}

}  // namespace hc
