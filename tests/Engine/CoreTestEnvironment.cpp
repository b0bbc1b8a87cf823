// Gives this test program a notification folder and a data folder of its own,
// so posts made by other test programs running at the same time never reach
// its observers, and no engine reads the user's real settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "EngineTestSupport.h"
#include "Storage/HCPaths.h"

namespace {

hctest::TempDir* programData = nullptr;

class PrivateRuntimeFolder : public ::testing::Environment {
  public:
    PrivateRuntimeFolder() {
        programData = &data_;
        hc::HCPaths::setSharedOverride(data_.path());
        // A child started by a test inherits the parent's notification folder.
        if (getenv(enginetest::kRoleVariable)) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "hc-run-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            folder_ = pattern;
            setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

  private:
    hctest::TempDir data_;
    std::string folder_;
};

// Registered before main runs, so the variable is set before any thread starts.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);

}  // namespace

std::filesystem::path enginetest::programDataFolder() {
    return programData->path();
}
