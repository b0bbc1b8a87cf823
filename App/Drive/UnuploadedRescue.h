#pragma once

// Moves the files the file-system daemon accepted but never uploaded out of
// the data folder into "Halcyra (not uploaded)" in the user's Downloads.
//
// Each such file is a pair in fs/outbox (closed snapshots) or fs/staging
// (files being written): a manifest "<x>.json" and its content "<x>.data".
// Outbox pairs are rescued first, each under its own name (numbered when
// taken); a staged pair is dropped when it replaces an existing drive item
// or its name was rescued already. The name comes from the manifest's "name"
// through the drive's display-name rule, so it is always one plain component
// of the rescue folder. A content file whose manifest can't be read keeps
// its own file name in the rescue folder; a content file is never deleted
// unless its pair is one that is dropped on purpose.

#include <filesystem>
#include <string>
#include <vector>

namespace hc::app {

struct UnuploadedRescue {
    static constexpr const char* folderName = "Halcyra (not uploaded)";
    static constexpr const char* notificationTitle = "Changes kept on this computer";

    std::filesystem::path outbox;
    std::filesystem::path staging;
    std::filesystem::path rescueFolder;  // created on the first move

    // Moves what is left; answers the final paths of the files moved.
    std::vector<std::filesystem::path> run() const;

    // The notification body for `moved` (not empty).
    static std::string message(const std::vector<std::filesystem::path>& moved);
};

}  // namespace hc::app
