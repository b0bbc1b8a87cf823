#pragma once

// The kernel's requests, translated: one table of FUSE low-level operations
// whose user data is a HalcyraVolume. Each operation turns the request into
// one call of the volume and the answer (or the errno the drive gives for a
// failure) into the reply.

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

namespace hc {

fuse_lowlevel_ops volumeOperations();

}  // namespace hc
