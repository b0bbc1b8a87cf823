#pragma once

#include <httplib.h>

#include "Service.h"
#include "TestControl.h"

namespace hcdev {

// Connects the service's operations to HTTP paths, methods and bodies. With
// `test` (test mode), every request is logged and may meet a scripted fault,
// and the /test/ control endpoints exist.
void installRoutes(httplib::Server& server, DevService& service, TestControl* test = nullptr);

}  // namespace hcdev
