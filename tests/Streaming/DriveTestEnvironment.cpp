// Gives this test program a notification folder of its own, so posts made by
// other test programs running at the same time never reach its observers; and
// joins the process-wide pools' workers when the program ends, so none runs
// while static objects are torn down.
#include <gtest/gtest.h>

#include "Support/Task.h"
#include "common/PrivateRuntimeFolder.h"

namespace {

[[maybe_unused]] const bool privateRuntime = (hctest::installPrivateRuntimeFolder(), true);

class JoinedPools : public ::testing::Environment {
  public:
    void TearDown() override { hc::TaskPools::stop(); }
};

[[maybe_unused]] const auto* const joinedPools =
    ::testing::AddGlobalTestEnvironment(new JoinedPools);

}  // namespace
