#pragma once

// Names that the library and the mount helper must agree on. Header-only on
// purpose: the mount helper runs as root and includes this file without
// linking the library.

#include <string_view>

namespace hc {

// Where the data folder lies below a user's home folder when HC_HOME is not
// set. The helper derives a caller's data folder from the same text.
inline constexpr std::string_view dataFolderBelowHome = ".local/share/Halcyra";

// The FUSE subtype of the drive's volume: the mount table shows its type as
// "fuse.HalcyraFS".
inline constexpr std::string_view fileSystemTypeName = "HalcyraFS";

}  // namespace hc
