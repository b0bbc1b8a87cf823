/*
 * Turns the text of the mount table into Mount entries and decides from them which volume, if any,
 * belongs to a given user. mounts reads the source and hands its text to parseMountInfo, which
 * splits each line and decodes its fields; ownMount walks the result with isOwn, which builds on
 * isHalcyra. raiseReadAhead works from an entry's device field, while isPlainFolder asks the file
 * system itself. No state is kept between calls, and failures come back as an empty list, false,
 * nullopt or unknownOwner.
 */
#include "MountHelperInfo.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hc {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as "\ooo".
std::string decodeOctalEscapes(std::string_view field) {
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Three octal digits reach 511
            // ("\777"), so a value above 0xFF isn't a byte and its characters are copied as they
            // stand.
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                // Together with the loop's own ++i this passes all four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// A run of spaces counts as one separator, so no empty field is returned. The fields are views
// into the caller's text and are valid only as long as it is.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return fields;
}

bool isFuseType(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") ||
           type.starts_with("fuseblk.");
}

// The number after "user_id=" among comma-separated options, when well formed.
uint32_t fuseOwner(std::string_view options) {
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string_view::npos) end = options.size();
        std::string_view option = options.substr(pos, end - pos);
        constexpr std::string_view key = "user_id=";
        if (option.starts_with(key)) {
            std::string digits(option.substr(key.size()));
            // strtoull would accept a sign or leading blanks, so only digits get through. Ten
            // digits are at most 9999999999, which fits 64 bits; the range check below then keeps
            // the cast to 32 bits exact.
            if (digits.empty() || digits.size() > 10 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return MountHelperInfo::unknownOwner;
            unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
            if (value >= MountHelperInfo::unknownOwner) return MountHelperInfo::unknownOwner;
            return static_cast<uint32_t>(value);
        }
        pos = end + 1;
    }
    return MountHelperInfo::unknownOwner;
}

// Folds ASCII letters only, whatever the locale: 'H' (72) becomes 'h' (104).
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view withoutTrailingSlash(std::string_view path) {
    // The size check keeps "/" itself whole. Only one slash goes, so "/a//" becomes "/a/" and
    // still differs from "/a".
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::vector<MountHelperInfo::Mount> MountHelperInfo::parseMountInfo(std::string_view text) {
    // "36 35 98:0 /root /mnt/point rw,noatime master:1 - type source super,options"
    std::vector<Mount> table;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // Splitting comes before decoding: a space inside a path is still "\040" here and can't
        // break the field in two.
        std::vector<std::string_view> fields = splitFields(text.substr(pos, end - pos));
        // Moves on before the checks below, because their continue would otherwise read the same
        // malformed line for ever.
        pos = end + 1;
        size_t separator = 6;  // optional fields sit between the sixth field and "-"
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        // Counting from 0, the sample above has "-" at 7 and type, source and options at 8, 9 and
        // 10. Without a "-" the search ends at or past the last field, the sum is too large and
        // the line is dropped. The options may be absent.
        if (fields.size() < 6 || separator + 3 > fields.size()) continue;
        Mount m;
        m.on = decodeOctalEscapes(fields[4]);
        m.device = std::string(fields[2]);
        m.type = decodeOctalEscapes(fields[separator + 1]);
        m.from = decodeOctalEscapes(fields[separator + 2]);
        // Options of other file systems aren't searched, so a "user_id=" there leaves the owner
        // unknown.
        if (separator + 3 < fields.size() && isFuseType(m.type))
            m.owner = fuseOwner(fields[separator + 3]);
        table.push_back(std::move(m));
    }
    return table;
}

std::vector<MountHelperInfo::Mount> MountHelperInfo::mounts(const std::string& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

bool MountHelperInfo::raiseReadAhead(const Mount& m, unsigned kib, const std::string& sysRoot) {
    // A device is two decimal numbers; anything else never becomes a path.
    const size_t colon = m.device.find(':');
    const bool wellFormed =
        colon != std::string::npos && colon > 0 && colon + 1 < m.device.size() &&
        m.device.find_first_not_of("0123456789:") == std::string::npos &&
        m.device.find(':', colon + 1) == std::string::npos;
    if (!wellFormed) return false;
    // Device "0:52" gives "/sys/class/bdi/0:52/read_ahead_kb" with the default root.
    const std::string path = sysRoot + "/class/bdi/" + m.device + "/read_ahead_kb";
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return false;
    out << kib << '\n';
    // The number sits in the stream's buffer until here; without the flush, a write the kernel
    // refuses would not yet show in the result.
    out.flush();
    return static_cast<bool>(out);
}

bool MountHelperInfo::isPlainFolder(const std::string& path, uint32_t uid) {
    if (path.empty()) return false;
    char resolved[PATH_MAX];
    // realpath fails when a component is missing, and its result is absolute, so a relative path
    // never equals it.
    if (realpath(path.c_str(), resolved) == nullptr || path != resolved) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool MountHelperInfo::isHalcyra(const Mount& m) {
    if (equalsIgnoringCase(m.type, fuseType())) return true;
    return m.from.find("/" + std::string(dataFolderBelowHome)) != std::string::npos;
}

bool MountHelperInfo::isOwn(const Mount& m, std::string_view dataFolder, uint32_t uid) {
    if (!isHalcyra(m)) return false;
    // An owner of 0 is refused even when uid is 0, so root has no own volume by this test.
    if (m.owner == unknownOwner || m.owner != uid || m.owner == 0) return false;
    std::string_view wanted = withoutTrailingSlash(dataFolder);
    // Both sides lose one trailing slash before the comparison; an empty data folder matches
    // nothing, not even an empty source.
    return !wanted.empty() && withoutTrailingSlash(m.from) == wanted;
}

std::optional<MountHelperInfo::Mount> MountHelperInfo::ownMount(std::string_view dataFolder,
                                                                uint32_t uid,
                                                                const std::string& source) {
    for (const Mount& m : mounts(source))
        if (isOwn(m, dataFolder, uid)) return m;
    return std::nullopt;
}

}  // namespace hc
