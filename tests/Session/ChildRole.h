#pragma once

// Helpers for tests that re-run this test program as a second process.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace sessiontest {

// The role a re-started copy of this program plays; nothing in the parent.
inline std::optional<std::string> childRole() {
    const char* role = std::getenv("HC_SESSION_TEST_ROLE");
    if (!role) return std::nullopt;
    return std::string(role);
}

// Starts this program again, running only the test `filter` in `role`.
inline hctest::ChildProcess spawnRole(const std::string& filter, const std::string& role,
                                      std::vector<std::string> env = {}) {
    env.push_back("HC_SESSION_TEST_ROLE=" + role);
    return hctest::ChildProcess({hctest::selfExecutable(), "--gtest_filter=" + filter}, env);
}

// The child's lines that start with "> " (gtest's own output is skipped),
// without that prefix, until the child closes its output.
inline std::vector<std::string> childLines(hctest::ChildProcess& child) {
    std::vector<std::string> lines;
    while (auto line = child.readLine(std::chrono::seconds(30))) {
        if (line->rfind("> ", 0) == 0) lines.push_back(line->substr(2));
    }
    return lines;
}

}  // namespace sessiontest
