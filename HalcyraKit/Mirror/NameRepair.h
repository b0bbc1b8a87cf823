#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hc {

// The one mapping from a name that comes from outside (decrypted from the
// service, or chosen by a sender) to the name it carries as a directory entry
// or a local file name:
//  - every "/" becomes ":";
//  - NUL and the other control characters (isControlCharacter,
//    Support/Naming.h) are removed;
//  - the bidirectional embedding, override and isolate controls
//    (isBidiControl), which can make a name read in another order than it
//    is, each become U+FFFD; the directional marks (U+061C, U+200E,
//    U+200F), ordinary in right-to-left names, stay;
//  - what is then empty, "." or ".." becomes "Untitled";
//  - a name longer than maxNameBytes bytes of UTF-8 is cut at a character
//    boundary, keeping its extension (a final "." and at most
//    maxExtensionBytes bytes after it) when there is a stem to cut.
// Nothing else changes (no trimming, no normalisation). The result never holds
// "/", a control or a bidirectional control of those above, is never "", "."
// or "..", and is at most maxNameBytes bytes long. Mapping a mapped name changes nothing.
std::string displayName(std::string_view remoteName);

inline constexpr std::size_t maxNameBytes = 255;
inline constexpr std::size_t maxExtensionBytes = 32;

// A mapped name with " (<tag>)" before its extension, as numberedName
// (Support/Naming.h) places a number: "Report.pdf" and "1f0c3a2b" give
// "Report (1f0c3a2b).pdf". The stem is cut at a character boundary so that
// the result stays within maxNameBytes; when the extension leaves no room,
// the tag goes at the end. `tag` is printable ASCII without "/", at most 64
// bytes; the result is then a mapped name too.
std::string distinguishedName(std::string_view name, std::string_view tag);

// The name stored for a node whose sealed name cannot be opened:
// "Unreadable item " and the first 8 characters of its id (the whole id when
// shorter).
std::string unreadableItemName(std::string_view id);

}  // namespace hc
