/*
 * Checks how a file kind is derived from a name, and the raw values, labels and order of the
 * kinds. One table holds unusual names, and another runs through the known extensions in both
 * cases. The PrintTo overload sits in the type's own namespace, where the test library finds it by
 * argument lookup.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Support/FileKind.h"

using hc::FileKind;

namespace hc {
// Readable kinds in failure messages.
void PrintTo(FileKind kind, std::ostream* os) {
    *os << kind.rawValue();
}
}  // namespace hc

TEST(FileKind, KindOfName) {
    struct Case {
        std::string name;
        FileKind kind;
    };
    // What counts is the text after the last dot of the last path component, ignoring case and a
    // trailing slash. A single leading dot starts no extension, so ".mov" is other, while in
    // "..mov" the second dot does. Blanks are not trimmed. The Kelvin sign literal is split
    // because "E" is a hex digit and would be read as part of the escape before it.
    const std::vector<Case> cases = {
        {"Movie.MOV", FileKind::video},
        {"clip.mp4", FileKind::video},
        {"take.BRAW", FileKind::video},
        {"scan.tiff", FileKind::photo},
        {"IMG_0001.JPG", FileKind::photo},
        {"shot.HeIc", FileKind::photo},
        {"song.mp3", FileKind::audio},
        {"loop.AIFF", FileKind::audio},
        {"notes.md", FileKind::document},
        {"data.csv", FileKind::document},
        {"deck.Key", FileKind::document},
        {"song.opus", FileKind::other},
        {"README", FileKind::other},
        {"", FileKind::other},
        {"trailing.", FileKind::other},
        {"clip.mov.zip", FileKind::other},  // only the last extension counts
        {"archive.zip.mov", FileKind::video},
        {"clip.mov ", FileKind::other},  // a blank after the extension
        {"clip. mov", FileKind::other},
        {"photos.jpg/readme", FileKind::other},  // only the last component counts
        {"/home/ada/Movies/clip.mkv", FileKind::video},
        {"Movies/clip.MKV/", FileKind::video},
        {"my.folder/notes", FileKind::other},
        {".mov", FileKind::other},  // a hidden file without extension
        {"..mov", FileKind::video},
        {"notes.m\xC3\xA4", FileKind::other},
        {"deck.\xE2\x84\xAA"
         "EY",
         FileKind::document},                   // Kelvin sign lower-cases to "k"
        {"clip.\xFF\xFEmov", FileKind::other},  // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(FileKind::of(c.name), c.kind) << c.name;
}

// Tries each extension in lower and upper case, and once more with a "9" added. The added digit
// must give other, which shows that the whole extension is compared and not just its beginning.
TEST(FileKind, EveryListedExtensionInAnyCase) {
    struct Group {
        FileKind kind;
        std::vector<std::string> extensions;
    };
    const std::vector<Group> groups = {
        {FileKind::video,
         {"mov", "mp4", "m4v", "mkv", "avi", "mxf", "braw", "r3d", "webm", "prores", "insv",
          "lrv"}},
        {FileKind::photo,
         {"jpg", "jpeg", "png", "heic", "heif", "gif", "tif", "tiff", "raw", "dng", "cr2", "cr3",
          "nef", "arw", "raf", "psd", "webp"}},
        {FileKind::audio, {"wav", "aif", "aiff", "mp3", "m4a", "flac", "aac", "caf", "ogg"}},
        {FileKind::document,
         {"pdf", "doc", "docx", "pages", "key", "numbers", "xls", "xlsx", "ppt", "pptx", "txt",
          "md", "rtf", "csv"}},
    };
    for (const Group& g : groups) {
        for (const std::string& ext : g.extensions) {
            std::string upper = ext;
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, and char may be signed.
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(FileKind::of("file." + ext), g.kind) << ext;
            EXPECT_EQ(FileKind::of("FILE." + upper), g.kind) << upper;
            EXPECT_EQ(FileKind::of("file." + ext + "9"), FileKind::other) << ext << "9";
        }
    }
}

TEST(FileKind, RawValuesLabelsAndOrder) {
    struct Case {
        FileKind kind;
        const char* raw;
        const char* label;
    };
    // Raw value and label are separate texts: "photo" goes with "Photos" and "document" with
    // "Documents". The rows also stand in the order that allCases must return.
    const std::vector<Case> cases = {{FileKind::video, "video", "Video"},
                                     {FileKind::photo, "photo", "Photos"},
                                     {FileKind::audio, "audio", "Audio"},
                                     {FileKind::document, "document", "Documents"},
                                     {FileKind::other, "other", "Other"}};
    const auto all = FileKind::allCases();
    // Asserted, because the loop below uses one index for both lists.
    ASSERT_EQ(all.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(all[i], cases[i].kind);
        EXPECT_EQ(cases[i].kind.rawValue(), cases[i].raw);
        EXPECT_EQ(cases[i].kind.label(), cases[i].label);
        // The way back from the raw value must lead to the same kind. It is asserted before the
        // optional is read.
        auto back = FileKind::fromRawValue(cases[i].raw);
        ASSERT_TRUE(back.has_value()) << cases[i].raw;
        EXPECT_EQ(*back, cases[i].kind);
    }
    // Raw values must match exactly, unlike extensions: labels, other letter case, a leading blank
    // and the empty string all give no kind.
    for (const char* notRaw : {"Video", "Photos", "Documents", "VIDEO", "", "photos", " other"})
        EXPECT_FALSE(FileKind::fromRawValue(notRaw).has_value()) << notRaw;
    EXPECT_EQ(FileKind::fromRawValue("document"), FileKind(FileKind::document));
}
