/*
 * Derives a MIME string from a file name and builds the errors with which the provider refuses a
 * request. The type lookup takes the name's extension, lowercases it and searches a constant
 * table, falling back to the generic byte type. The error constructor picks the user's sentence
 * from domain and code and hands it to the base class, so the text is settled before the members
 * are filled. Nothing here keeps mutable state.
 */
#include "FileProviderSupport/ProviderTypes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "Support/Naming.h"

namespace hc {

namespace {

struct TypeEntry {
    std::string_view extension;
    std::string_view type;
};

// Sorted by extension, for a binary search.
constexpr std::array<TypeEntry, 50> kTypes{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c++"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"py", "text/x-python"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"zip", "application/zip"},
}};

// lower_bound needs this order, so a misplaced row stops the build. Keys must be lowercase and
// without a dot, because the lookup compares them with a lowercased extension. Digits sort before
// letters, which puts "7z" first.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const TypeEntry& a, const TypeEntry& b) {
                                 return a.extension < b.extension;
                             }));

}  // namespace

std::string ContentType::forFilename(const std::string& name) {
    std::string extension = pathExtension(name);
    if (extension.empty()) return std::string(data);
    // tolower is undefined for negative values other than EOF, and a plain char holding a UTF-8
    // byte may be negative; hence the cast to unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = std::lower_bound(
        kTypes.begin(), kTypes.end(), extension,
        [](const TypeEntry& entry, const std::string& key) { return entry.extension < key; });
    // lower_bound answers the first entry not less than the key, which need not be a match. The
    // key "docm" lands on "docx", fails this comparison and gets the generic type; "zzz" lands on
    // the end.
    if (it != kTypes.end() && it->extension == extension) return std::string(it->type);
    return std::string(data);
}

ProviderError::ProviderError(std::string_view domain, int64_t code, std::string identifier)
    : Error(describe(domain, code)),
      domain(domain),
      code(code),
      identifier(std::move(identifier)) {}

ProviderError ProviderError::nonExistentItem(const ItemIdentifier& identifier) {
    return ProviderError(providerDomain, noSuchItem, identifier);
}

std::string ProviderError::describe(std::string_view domain, int64_t code) {
    // Tested ahead of the switch because the switch looks at the code alone, whatever the domain.
    // A featureUnsupported code under another domain falls through to the default sentence.
    if (domain == generalDomain && code == featureUnsupported) return "That action isn't offered.";
    switch (code) {
        case noSuchItem:
            return "That item no longer exists.";
        case deletionRejected:
            return "That file changed since, so it wasn't deleted.";
        case directoryNotEmpty:
            return "That folder isn't empty.";
        case cannotSynchronize:
            return "That can't be synced.";
        case excludedFromSync:
            return "That item is never synced.";
        default:
            return "The item couldn't be synced.";
    }
}

}  // namespace hc
