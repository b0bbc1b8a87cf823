#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hc {

// The application's user defaults: one JSON object in "Halcyra/defaults.json"
// under $XDG_CONFIG_HOME (default ~/.config). Keys in use: "serverURL" and
// "HCMountPoint". The location is resolved at every call.
class UserDefaults {
  public:
    static constexpr const char* serverURLKey = "serverURL";
    static constexpr const char* mountPointKey = "HCMountPoint";

    // "Halcyra/defaults.json" in the user's configuration folder.
    static std::filesystem::path file();

    // The value of `key` when the file holds a string there; nothing when the
    // file is missing or unreadable, or the value is absent or not a string.
    static std::optional<std::string> string(std::string_view key);

    // Sets `key` to `value`, or removes it when `value` is nothing, keeping the
    // file's other keys. The file is replaced atomically; a file that is not a
    // JSON object is replaced by one holding only this key. Throws hc::Error
    // when the file can't be written.
    static void set(std::string_view key, const std::optional<std::string>& value);
};

}  // namespace hc
