/*
 * Gives the children of one folder names that differ by name key, and tells when a looked-up name
 * could be one of those made here. listedNames first collects the keys of all siblings, then sorts
 * so that clashing ones stand side by side, and renames all but the first of each group. The
 * result depends on the whole set of siblings, so callers must pass all that are to be listed
 * together.
 */
#include "Mirror/NameClashes.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_set>

#include "Mirror/NameRepair.h"
#include "Support/NameKey.h"
#include "Support/Naming.h"

namespace hc {

namespace {

// Up to `most` letters and digits of the id, in order; "x" when it has none.
std::string tagOf(std::string_view id, std::size_t most) {
    std::string tag;
    for (char c : id) {
        if (tag.size() == most) break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            tag.push_back(c);
    }
    return tag.empty() ? "x" : tag;
}

}  // namespace

std::vector<std::string> listedNames(const std::vector<LocalNode>& siblings) {
    const std::size_t count = siblings.size();
    std::vector<std::string> listed(count);
    std::vector<std::string> keys(count);
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < count; ++i) {
        listed[i] = siblings[i].name;
        keys[i] = nameKey(siblings[i].name);
        taken.insert(keys[i]);
    }
    // Equal counts mean that every key is distinct. An empty list also leaves here.
    if (taken.size() == count) return listed;  // no clash: the common case

    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    const auto rank = [&](std::size_t i) {
        return std::make_tuple(std::cref(keys[i]), !isASCII(siblings[i].name), siblings[i].ctime,
                               std::cref(siblings[i].id));
    };
    // Sorts indexes, not nodes, so the answer keeps the input order. False sorts before true,
    // which puts ASCII names first within a key.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });

    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t i = order[k];
        // "Report.txt" with ctime 100 keeps its name; "report.txt" with ctime 200 and id "cd-34"
        // becomes "report (cd34).txt".
        if (keys[i] != keys[order[k - 1]]) continue;  // first of its key
        const LocalNode& node = siblings[i];
        std::string name = distinguishedName(node.name, tagOf(node.id, 8));
        if (taken.count(nameKey(name))) {
            const std::string whole = tagOf(node.id, 32);
            name = distinguishedName(node.name, whole);
            // Ends because taken is finite and each number gives another name.
            for (int n = 2; taken.count(nameKey(name)); ++n)
                name = distinguishedName(node.name, whole + "-" + std::to_string(n));
        }
        taken.insert(nameKey(name));
        listed[i] = std::move(name);
    }
    return listed;
}

bool mayBeDistinguished(std::string_view name) {
    const std::string stem = deletingPathExtension(std::string(name));
    const std::string_view whole(name);
    // The second test covers distinguishedName putting the tag at the very end when the extension
    // is too long to keep apart. An ordinary "Plan (old).txt" passes too, so true only means
    // possible.
    return whole.find(" (") != std::string_view::npos &&
           (stem.ends_with(')') || whole.ends_with(')'));
}

}  // namespace hc
