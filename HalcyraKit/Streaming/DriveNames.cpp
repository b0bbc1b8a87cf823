// Which names the drive refuses and which stay on this computer. Membership
// is case-sensitive and compares canonically equivalent forms as equal, so
// names are compared in NFC.

#include <cerrno>

#include "Mirror/NameRepair.h"
#include "Streaming/StreamingDrive.h"
#include "Support/ExcludedNames.h"
#include "Support/NameKey.h"
#include "Support/Naming.h"

namespace hc {

const std::set<std::string>& StreamingDrive::refusedNames() {
    return refusedItemNames();
}

const std::set<std::string>& StreamingDrive::localOnlyNames() {
    static const std::set<std::string> names{
        ".DS_Store",
        ".localized",
        ".fseventsd",
        ".Spotlight-V100",
        ".TemporaryItems",
        ".DocumentRevisions-V100",
        ".apdisk",
        ".VolumeIcon.icns",
        ".metadata_never_index",
        ".com.apple.timemachine.donotpresent",
        "Icon\r",
    };
    return names;
}

namespace {

// The errno validate() throws for the name, 0 when it accepts it.
int nameError(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return EINVAL;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return EINVAL;
    if (name.size() >= 256) return ENAMETOOLONG;
    if (isRefusedItemName(name)) return EACCES;
    // A name that every device would show otherwise (a control character,
    // a bidirectional control) is never acknowledged: it could not be kept.
    if (displayName(name) != name) return EINVAL;
    return 0;
}

}  // namespace

void StreamingDrive::validate(std::string_view name) {
    if (int code = nameError(name)) throw posixError(code);
}

bool StreamingDrive::validName(std::string_view name) {
    return nameError(name) == 0;
}

bool StreamingDrive::isLocalOnly(std::string_view name) {
    const std::string composed = nfc(name);
    return isExcludedName(composed) || localOnlyNames().count(composed) > 0;
}

}  // namespace hc
