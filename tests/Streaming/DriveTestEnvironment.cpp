// Gives this test program a notification folder of its own, so posts made by
// other test programs running at the same time never reach its observers.
#include "common/PrivateRuntimeFolder.h"

namespace {
[[maybe_unused]] const bool privateRuntime = (hctest::installPrivateRuntimeFolder(), true);
}  // namespace
