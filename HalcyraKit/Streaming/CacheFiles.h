#pragma once

// The file work of the piece cache over the file layer, each call absorbing
// its own failure: the cache never throws, it simply holds less than it
// might.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Platform/FileSystem.h"

namespace hc::CacheFiles {

struct Info {
    bool regular = false;
    int64_t size = 0;
    double modified = 0;  // seconds since 1970
};

// Creates the folder and any missing parents, owner-only; true when it exists afterwards.
bool makeFolders(FileSystem& files, const std::filesystem::path& folder);
bool exists(FileSystem& files, const std::filesystem::path& path);
// What lies at the path, links not followed.
std::optional<Info> info(FileSystem& files, const std::filesystem::path& path);
// The whole file into `into` (whose capacity is reused); false when it can't be read.
bool read(FileSystem& files, const std::filesystem::path& path, Bytes& into);
// Writes `bytes` to `temporary` (a new file, default mode) and renames it
// over `path`; on any failure the temporary file is removed again. Not
// synced: a piece torn by a crash fails to open and is fetched again.
bool writeReplacing(FileSystem& files, const std::filesystem::path& path,
                    const std::filesystem::path& temporary, HCCrypto::ByteView bytes);
void setModified(FileSystem& files, const std::filesystem::path& path, double seconds);
// Removes a file, or a folder when it is empty.
void remove(FileSystem& files, const std::filesystem::path& path);
// The names in a folder, hidden ones included; none when it can't be listed.
std::optional<std::vector<std::string>> listIfFolder(FileSystem& files,
                                                     const std::filesystem::path& folder);
// The same, a failure listing nothing.
std::vector<std::string> list(FileSystem& files, const std::filesystem::path& folder);

}  // namespace hc::CacheFiles
