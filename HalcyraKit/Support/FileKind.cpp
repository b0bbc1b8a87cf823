/*
 * Sorts files into kinds by name alone, without opening them. FileKind::of cuts the extension off
 * the last path component, lowers its case and looks it up in four constant lists; whatever
 * matches none is other. The raw value and the label are separate texts, and fromRawValue reads
 * back only the raw one.
 */
#include "Support/FileKind.h"

#include <algorithm>
#include <string>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace hc {

namespace {

// Entries need lower case and no dot, because contains compares whole strings exactly. The lists
// are searched in the order they stand here, so an extension entered in two would get the kind of
// the earlier.
constexpr std::string_view kVideo[] = {"mov",  "mp4", "m4v",  "mkv",    "avi",  "mxf",
                                       "braw", "r3d", "webm", "prores", "insv", "lrv"};
constexpr std::string_view kPhoto[] = {"jpg", "jpeg", "png", "heic", "heif", "gif",
                                       "tif", "tiff", "raw", "dng",  "cr2",  "cr3",
                                       "nef", "arw",  "raf", "psd",  "webp"};
constexpr std::string_view kAudio[] = {"wav",  "aif", "aiff", "mp3", "m4a",
                                       "flac", "aac", "caf",  "ogg"};
constexpr std::string_view kDocument[] = {"pdf",  "doc", "docx", "pages", "key", "numbers", "xls",
                                          "xlsx", "ppt", "pptx", "txt",   "md",  "rtf",     "csv"};

// The text after the last "." of the last path component; nothing when the
// component has no dot or its only dot is its first character (".profile").
std::optional<std::string_view> pathExtension(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // Searched after the folders are gone, so a dot in a folder name can't count: "day.1/clip.MOV"
    // is cut to "clip.MOV" and gives "MOV", while "day.1/clip" gives nothing. "notes." gives an
    // empty view, not nullopt, so the caller tests for both.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Lower case for comparison with the (ASCII) lists. Text beyond ASCII gets
// full Unicode lower-casing and NFC, so that e.g. the Kelvin sign in "\u212AEY"
// compares like "key".
std::string lowered(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
    // cast.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's settings; Turkish rules, for one,
    // turn "I" into a dotless letter.
    u.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString normalized = nfc->normalize(u, status);
        if (U_SUCCESS(status)) u = normalized;
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view ext) {
    return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

}  // namespace

FileKind FileKind::of(std::string_view name) {
    auto ext = pathExtension(name);
    // The limit counts bytes before lowering. It spares the Unicode work on long tails that could
    // match no list entry, and keeps the size within int32_t for lowered.
    if (!ext || ext->empty() || ext->size() > 64) return other;
    const std::string e = lowered(*ext);
    if (contains(kVideo, e)) return video;
    if (contains(kPhoto, e)) return photo;
    if (contains(kAudio, e)) return audio;
    if (contains(kDocument, e)) return document;
    return other;
}

std::optional<FileKind> FileKind::fromRawValue(std::string_view raw) {
    for (FileKind kind : allCases())
        if (kind.rawValue() == raw) return kind;
    return std::nullopt;
}

std::string_view FileKind::rawValue() const {
    switch (value_) {
        case video:
            return "video";
        case photo:
            return "photo";
        case audio:
            return "audio";
        case document:
            return "document";
        case other:
            break;
    }
    return "other";
}

std::string_view FileKind::label() const {
    switch (value_) {
        case video:
            return "Video";
        case photo:
            return "Photos";
        case audio:
            return "Audio";
        case document:
            return "Documents";
        case other:
            break;
    }
    return "Other";
}

}  // namespace hc
