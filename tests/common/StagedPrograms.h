#pragma once

// Programs of this build and scripts of the project, copied where another
// user can start them. A clone may lie in a folder that only its owner can
// enter (a home that is 0700, a mktemp folder), so a test that runs the
// daemon, a tool or a script as another user runs these copies instead.

#include <filesystem>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace hctest {

class StagedPrograms {
  public:
    StagedPrograms();  // a fresh folder that every user may enter and read

    // Copies `program` (a build product or a script) into the folder,
    // readable and executable by everyone, and answers the copy's path.
    std::string stage(const std::filesystem::path& program);

    // The sanitizers' options of this process as "NAME=value" entries, with
    // every suppressions file they name staged too, so a child running as
    // another user can read them.
    std::vector<std::string> sanitizerEnvironment();

    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
};

// Ends (SIGKILL) every process whose command line names a path inside
// `folder` (as spelled: pass the canonical path), and waits until they are
// gone: what a test started through
// another program (the helper's tools, a daemon that went to the background)
// does not outlive the test's folder.
void endProcessesUnder(const std::filesystem::path& folder);

}  // namespace hctest
