#pragma once

// The kernel's requests, translated: one table of FUSE low-level operations
// whose user data is a VolumeSession. Each operation turns the request into
// one call of the volume and the answer (or the errno the drive gives for a
// failure) into the reply.

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

namespace hc {

class HalcyraVolume;
class PageStore;

struct VolumeSession {
    HalcyraVolume* volume = nullptr;
    // Stores the rest of each piece a read touched; none stores nothing.
    PageStore* pages = nullptr;
};

fuse_lowlevel_ops volumeOperations();

}  // namespace hc
