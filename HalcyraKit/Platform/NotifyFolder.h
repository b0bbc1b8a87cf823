#pragma once

// Private to the notification layer (HCNotify): where its files live. The
// application's single-instance socket uses privateFolder for its fallback
// folder too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hc::notify_detail {

// Makes `parent`/`leaf` a folder that only the effective user can reach. A
// missing one is created 0700; an existing one must be a real folder (not a
// symbolic link) that is the effective user's own by the rule of
// checkOwnFolder (Platform/OwnFolder.h), and loses any group or other
// permission bits. Answers the folder as checked, every link and ".." of
// `parent` resolved, for the caller to work in; nullopt when that can't be
// had.
std::optional<std::filesystem::path> privateFolder(const std::filesystem::path& parent,
                                                   const std::string& leaf);

// The folder that carries this user's notifications, created when missing:
// "halcyra-notify" in $XDG_RUNTIME_DIR, else in /run/user/<uid>, when that
// is an absolute folder owned by the user and closed to others; otherwise
// "halcyra-notify-<uid>" in /tmp. The choice is made once per process.
std::optional<std::filesystem::path> notifyFolder();

// The file name that stands for a notification name in that folder. Letters,
// digits, "-", "_" and "." are kept, every other byte (and a leading ".")
// becomes %XX, so no name can reach outside the folder; a very long name is
// shortened and made unique with a hash of the whole name.
std::string fileNameFor(std::string_view name);

}  // namespace hc::notify_detail
