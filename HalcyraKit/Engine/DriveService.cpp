/*
 * Supplies default options to downloads requested without any, then forwards them.
 */
#include "Engine/DriveService.h"

#include "Engine/Engine.h"

namespace hc {

void DriveService::download(const LocalNode& node, const std::filesystem::path& destination) {
    download(node, destination, DownloadOptions{});
}

}  // namespace hc
