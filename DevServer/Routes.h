#pragma once

#include <httplib.h>

#include "Service.h"

namespace hcdev {

// Connects the service's operations to HTTP paths, methods and bodies.
void installRoutes(httplib::Server& server, DevService& service);

}  // namespace hcdev
