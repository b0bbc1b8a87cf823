#pragma once

// Pieces of Engine::download reachable from tests: the names of its temporary
// files and their sweeping.

#include <filesystem>
#include <string>

namespace hc::downloads {

// The start of the hidden name of every temporary file of a download into
// `destination`: a short fixed prefix and a hash of the destination's name,
// so the name fits the file system's limit whatever the destination's name
// is. A random suffix follows.
std::string temporaryPrefix(const std::filesystem::path& destination);

// Removes the temporary files of downloads into `destination` that no
// running download holds (left by a process that died). Failures are ignored.
void sweepTemporaryFiles(const std::filesystem::path& destination);

}  // namespace hc::downloads
