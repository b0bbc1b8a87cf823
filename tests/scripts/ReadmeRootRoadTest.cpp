// The README's road for root with a display, as README.md writes it: its
// lines from the one that adds the user to the one that clones are taken from
// the README and run by root from a clone of root's own, in a mount namespace
// of their own over a copy of /etc and an empty /home, so the user they make
// is a throwaway one. Root's clone must keep every file its own (a clone that
// shares its files with the user's would hand them over with the user's
// chown), and the user must own theirs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"

using namespace std::chrono_literals;

namespace {

struct Road {
    std::string user;                // the name the road's adduser line gives
    std::vector<std::string> lines;  // from adduser to the clone, as written
};

// The README's indented lines from the one that starts with "adduser" to the
// first that clones, with lines that end in "\" joined to the next.
Road rootRoad(const std::string& readme) {
    Road road;
    std::istringstream in(readme);
    std::string line;
    bool inside = false;
    std::string pending;
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) != 0) {
            if (inside) break;  // the block ended before a clone
            continue;
        }
        const std::string text = pending + line.substr(4);
        pending.clear();
        if (!inside && text.rfind("adduser ", 0) != 0) continue;
        if (!text.empty() && text.back() == '\\') {
            pending = text.substr(0, text.size() - 1);
            continue;
        }
        if (!inside) {
            inside = true;
            std::istringstream words(text.substr(0, text.find('#')));
            for (std::string word; words >> word;) road.user = word;
        }
        road.lines.push_back(text);
        if (text.find("git clone") != std::string::npos) return road;
    }
    return {};
}

// Root's clone as the road starts from it, then the road's lines, then every
// file of both clones with its owner: "root <owner> <path>" for root's (paths
// from its top), "user <owner> <path>" for the files under the user's home.
std::string script(const Road& road) {
    std::string s = R"(set -eu
tmp=$1
export HOME=$tmp GIT_CONFIG_NOSYSTEM=1
cp -a /etc "$tmp/etc"
mount --bind "$tmp/etc" /etc
# One file system for both clones, as /root and /home share one on most
# machines: only there can a clone share its files with another.
mount -t tmpfs -o mode=0755 tmpfs /home
mkdir -m 0700 /home/root
git init -q /home/root/halcyra
cd /home/root/halcyra
commit() { git -c user.name=root -c user.email=root@example.org commit -q "$@"; }
echo one > one.txt && git add one.txt && commit -m one
git gc -q
echo two > two.txt && git add two.txt && commit -m two
)";
    for (const std::string& line : road.lines) s += line + "\n";
    s += "find . -type f -printf 'root %u %P\\n'\n";
    s += "home=$(getent passwd '" + road.user + "' | cut -d: -f6)\n";
    s += "find \"$home\" -type f -printf 'user %u %P\\n'\n";
    return s;
}

struct File {
    std::string owner;
    std::string path;
};

}  // namespace

TEST(ReadmeRootRoad, RootsCloneKeepsItsOwnerAndTheUsersIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "the road is root's";
    const Road road = rootRoad(hctest::readFile(HC_SOURCE_DIR "/README.md"));
    ASSERT_FALSE(road.lines.empty()) << "README.md has no block from adduser to a git clone";
    ASSERT_FALSE(road.user.empty());

    hctest::TempDir dir;
    hctest::ChildProcess run({"/usr/bin/unshare", "--mount", "--propagation", "private",
                              "/bin/bash", "-c", script(road), "road", dir.path().string()});
    const std::string output = run.readAll(120s);
    ASSERT_EQ(run.wait(30s), 0) << output;

    std::vector<File> roots, users;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string side;
        File f;
        if (!(fields >> side >> f.owner) || !std::getline(fields >> std::ws, f.path)) continue;
        if (side == "root") roots.push_back(f);
        if (side == "user") users.push_back(f);
    }

    // Root's clone is root's alone, and the user's clone is the user's.
    for (const File& f : roots) EXPECT_EQ(f.owner, "root") << f.path;
    for (const File& f : users) EXPECT_EQ(f.owner, road.user) << f.path;

    // Both clones hold every kind of file that a local clone may share.
    const std::regex looseObject(R"(\.git/objects/[0-9a-f]{2}/[0-9a-f]{38})");
    const struct {
        const char* kind;
        std::function<bool(const std::string&)> is;
    } kinds[] = {
        {"a pack", [](const std::string& p) { return p.ends_with(".pack"); }},
        {"a pack index", [](const std::string& p) { return p.ends_with(".idx"); }},
        {"a loose object", [&](const std::string& p) { return std::regex_match(p, looseObject); }},
        {"the list of packs", [](const std::string& p) { return p == ".git/objects/info/packs"; }},
        {"the commit graph",
         [](const std::string& p) { return p == ".git/objects/info/commit-graph"; }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        const auto count = [&](const std::vector<File>& files) {
            return std::count_if(files.begin(), files.end(), [&](const File& f) {
                const auto git = f.path.find(".git/");
                return git != std::string::npos && kind.is(f.path.substr(git));
            });
        };
        EXPECT_GT(count(roots), 0) << output;
        EXPECT_GT(count(users), 0) << output;
    }
}
