#pragma once

#include <httplib.h>

#include "Pieces.h"
#include "Service.h"
#include "TestControl.h"

namespace hcdev {

// The largest request body: one part of the largest size and some room.
inline constexpr std::size_t kMaxRequestBody = static_cast<std::size_t>(kMaxPartBytes) + 4096;

// Connects the service's operations to HTTP paths, methods and bodies. With
// `test` (test mode), every request is logged and may meet a scripted fault,
// and the /test/ control endpoints exist.
void installRoutes(httplib::Server& server, DevService& service, TestControl* test = nullptr);

}  // namespace hcdev
