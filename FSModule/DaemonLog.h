#pragma once

// The daemon's log: the system log with subsystem "app.halcyra" and
// category "fskit".

#include <string>
#include <string_view>

#include "Platform/Log.h"

namespace hc {

const Logger& fsLog();

// An error's text as it may be logged or shown: every URL in it cut down to
// scheme, host and path (signed URLs carry their signature in the query).
std::string loggableText(std::string_view text);

}  // namespace hc
