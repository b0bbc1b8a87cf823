#pragma once

#include <string_view>

namespace hc {

// Whether a file name is one that is never sent to the drive: the
// bookkeeping files a desktop leaves beside a user's files (".DS_Store",
// "._" companions, ".localized", ".icloud" placeholders, "Icon\r"). The test
// is case-sensitive and on the whole text as passed: callers pass the last
// path component. Every path by which files reach the drive asks it. Pure;
// callable from any thread.
bool isExcludedName(std::string_view name);

}  // namespace hc
