/*
 * Copies programs into a temporary folder open to every user, rewrites the sanitizer options to
 * name copied suppressions files, and kills leftover processes found by scanning /proc for the
 * folder's path.
 */
#include "common/StagedPrograms.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace hctest {

namespace fs = std::filesystem;

// mkdtemp creates the folder as 0700, which would keep other users out.
StagedPrograms::StagedPrograms() {
    ::chmod(dir_.path().c_str(), 0755);
}

std::string StagedPrograms::stage(const fs::path& program) {
    fs::path copy = dir_.path() / program.filename();
    // A second "tool" becomes "2-tool" and a third "3-tool", so paths answered earlier keep their
    // content.
    for (int n = 2; fs::exists(copy); ++n)
        copy = dir_.path() / (std::to_string(n) + "-" + program.filename().string());
    fs::copy_file(program, copy);
    ::chmod(copy.c_str(), 0755);
    return copy.string();
}

std::vector<std::string> StagedPrograms::sanitizerEnvironment() {
    std::vector<std::string> entries;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        // Options are "key=value" pairs separated by ':'.
        std::string options = value, staged;
        size_t start = 0;
        // For "a=1:b=2" the starts are 0, 4 and 8; 8 lies past the length of 7 and ends the loop.
        while (start <= options.size()) {
            size_t end = options.find(':', start);
            if (end == std::string::npos) end = options.size();
            std::string option = options.substr(start, end - start);
            const std::string key = "suppressions=";
            if (option.rfind(key, 0) == 0 && fs::exists(option.substr(key.size())))
                option = key + stage(option.substr(key.size()));
            if (!option.empty()) staged += (staged.empty() ? "" : ":") + option;
            start = end + 1;
        }
        entries.push_back(std::string(name) + "=" + staged);
    }
    return entries;
}

namespace {

// The pids of the processes whose command line names a path in `folder`.
std::set<pid_t> processesUnder(const std::string& folder) {
    std::set<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0')) {
            // The first test matches an argument that is itself a path, the second a path in
            // single quotes inside a longer shell command. The trailing slash keeps /tmp/a from
            // matching /tmp/ab.
            if (arg.rfind(folder + "/", 0) == 0 || arg.find("'" + folder + "/") != std::string::npos) {
                found.insert(pid);
                break;
            }
        }
    }
    return found;
}

}  // namespace

void endProcessesUnder(const fs::path& folder) {
    const std::string path = folder.string();
    // Each round scans afresh, so a process started since the last scan is caught too. Only a scan
    // that finds nothing ends the wait early.
    waitUntil([&] {
        const auto pids = processesUnder(path);
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        return pids.empty();
    });
}

}  // namespace hctest
