// Gives this test program a notification folder of its own, so posts made by
// other test programs running at the same time never reach its observers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class PrivateRuntimeFolder : public ::testing::Environment {
  public:
    PrivateRuntimeFolder() {
        // A child started by a test inherits the parent's folder.
        if (getenv("HC_MIRROR_TEST_ROLE")) return;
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
    std::string folder_;
};

// Registered before main runs, so the variable is set before any thread starts.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);

}  // namespace
