/*
 * Makes a temporary folder on construction, points XDG_RUNTIME_DIR at it for this process and its
 * children, and removes it in gtest's global tear-down.
 */
#include "common/PrivateRuntimeFolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace hctest {

namespace {

constexpr const char* kMarker = "HC_TEST_PRIVATE_RUNTIME";

class PrivateRuntimeFolder : public ::testing::Environment {
  public:
    PrivateRuntimeFolder() {
        if (getenv(kMarker)) return;  // a child of a test: share the parent's folder
        std::string pattern = (std::filesystem::temp_directory_path() / "hc-run-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            folder_ = pattern;
            setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
            // Set only once the folder exists. A child that inherits it returns early above with
            // folder_ empty, so its TearDown leaves the parent's folder alone.
            setenv(kMarker, "1", 1);
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

  private:
    std::string folder_;
};

}  // namespace

void installPrivateRuntimeFolder() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);
}

}  // namespace hctest
