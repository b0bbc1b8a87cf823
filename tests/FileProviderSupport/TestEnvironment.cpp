#include "common/PrivateRuntimeFolder.h"

namespace {
// Registered before main runs, so the variable is set before any thread starts.
[[maybe_unused]] const bool privateRuntime = (hctest::installPrivateRuntimeFolder(), true);
}  // namespace
