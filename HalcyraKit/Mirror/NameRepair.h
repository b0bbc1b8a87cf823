#pragma once

#include <string>
#include <string_view>

namespace hc {

// The name a node from outside may carry as a directory entry or a local file
// name: every "/" becomes ":", every NUL is removed, and what is then empty,
// "." or ".." becomes "Untitled". Nothing else changes (no trimming, no
// normalisation). The result never holds "/" or NUL and is never "", "." or
// "..". Repairing a repaired name changes nothing.
std::string repairName(std::string_view name);

// The name stored for a node whose sealed name cannot be opened:
// "Unreadable item " and the first 8 characters of its id (the whole id when
// shorter).
std::string unreadableItemName(std::string_view id);

}  // namespace hc
