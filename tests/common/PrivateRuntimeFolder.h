#pragma once

namespace hctest {

// Gives the calling test program a notification folder of its own
// (XDG_RUNTIME_DIR), so posts made by other test programs running at the same
// time never reach its observers. Children started by a test inherit the
// parent's folder. Call from a static initialiser, before any thread starts.
void installPrivateRuntimeFolder();

}  // namespace hctest
