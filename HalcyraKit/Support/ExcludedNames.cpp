/*
 * Matches a name against three exact names, one prefix and one suffix.
 */
#include "Support/ExcludedNames.h"

namespace hc {

bool isExcludedName(std::string_view name) {
    return name == ".DS_Store" || name.starts_with("._") || name == ".localized" ||
           name.ends_with(".icloud") || name == "Icon\r";
}

}  // namespace hc
