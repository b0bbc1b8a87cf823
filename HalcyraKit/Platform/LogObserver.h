#pragma once

#include <functional>
#include <string_view>

namespace hc {

// Hands every line the Logger writes from now on, as "<subsystem>:
// [<category>] <message>", to `observer` as well as to the system log (tests
// read what was logged through it); an empty function stops that. It is
// called with the log's lock held, so it must not log itself.
void setLogObserver(std::function<void(std::string_view line)> observer);

}  // namespace hc
