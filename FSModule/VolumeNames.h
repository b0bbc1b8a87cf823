#pragma once

// Names at the edge of the mounted disk: how the kernel's bytes become the
// drive's text, which lookups the disk answers, how the data folder is
// recognised, and the identifier the folder is known by.

#include <filesystem>
#include <string>
#include <string_view>

namespace hc {

// The kernel's name bytes as text: well-formed UTF-8 unchanged, otherwise
// each ill-formed sequence replaced by U+FFFD.
std::string repairedUTF8(std::string_view bytes);

// Whether a lookup of `asked` may answer the entry stored as `stored`: their
// NFC forms are equal. The drive finds names in any case, but the kernel's
// dentry cache is case-sensitive: answering a case variant would give one
// item two cached names, and a rename that changes only the case would look
// like a rename onto itself.
bool lookupAnswers(std::string_view asked, std::string_view stored);

// What a candidate data folder is.
enum class DataFolderKind {
    recognised,     // holds "drive.sqlite", or else "session.json"
    missing,        // no such folder (or not a folder)
    notRecognised,  // a folder holding neither
};
DataFolderKind probeDataFolder(const std::filesystem::path& folder);

// The path with "." and ".." resolved against the working folder and
// without a trailing separator; symbolic links are left as they are.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// The identifier of a data folder: SHA-256 of "halcyra:" and its
// standardized path, first 16 bytes, marked as a version-5 RFC 4122 UUID;
// upper-case text. "/tmp/data" gives C777CF0F-F3CB-5206-97E6-3F958633B314.
std::string volumeIdentifier(const std::filesystem::path& folder);

}  // namespace hc
