#pragma once

// Names that clash in one folder. A peer or the service can give siblings
// names that are equal by name key (Support/NameKey.h) once repaired:
// "Report" and "report", "café" composed and decomposed, "", "." and ".."
// (all "Untitled"). A folder can hold only one entry per name key, so every
// clash after the first is listed under a distinguishing name; the node
// keeps its own name on the service.
//
// The first of a clash is the one whose name is ASCII, then the oldest
// (ctime), then the smallest id. Each other one is listed as its name with
// " (<tag>)" before the extension (distinguishedName in Mirror/NameRepair.h):
// the tag is the first 8 letters and digits of its id, or all of them (up to
// 32) when that name's key is taken, then with "-2", "-3", ... A name's key
// counts as taken when any sibling's own name or an earlier listed name has
// it, so a listed name never hides another sibling.
//
// The ASCII-first rule lets a lookup of an ASCII name trust a sole sibling
// whose name matches it in ASCII case (what SQLite's NOCASE finds): that one
// is first of its clash, whatever non-ASCII names share its key.

#include <string>
#include <vector>

#include "Mirror/LocalNode.h"

namespace hc {

// The name each sibling is listed under, in the order given.
std::vector<std::string> listedNames(const std::vector<LocalNode>& siblings);

// Whether `name` could be a distinguishing name (it holds " (" and ends in
// ")" before its extension): a lookup that finds no sibling under it by
// name key must ask listedNames only then.
bool mayBeDistinguished(std::string_view name);

}  // namespace hc
