/*
 * Pins down how file names are split into base and extension, and how a number is worked into a
 * name to make it differ from one already taken. The table cases run through both halves of the
 * split, and the numbering cases rely on the same split, because the number goes between base and
 * extension. The last test checks that the numbers give distinct names.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "Support/Naming.h"

namespace {

struct ExtensionCase {
    std::string name;
    std::string extension;
    std::string base;
};

struct NumberedCase {
    std::string name;
    // Below 2 the name stays as it is, so the first candidate is the plain name and the second
    // ends in 2.
    long long n;
    std::string expected;
};

}  // namespace

TEST(Naming, PathExtensionSplitsAtTheLastDotOfTheLastComponent) {
    const ExtensionCase cases[] = {
        {"Report.pdf", "pdf", "Report"},
        {"archive.tar.gz", "gz", "archive.tar"},
        {"Notes", "", "Notes"},
        {"", "", ""},
        {".profile", "", ".profile"},  // the only dot is the first character
        {".tar.gz", "gz", ".tar"},
        {"notes.", "", "notes."},  // nothing after the dot
        {"..", "", ".."},
        {"a..b", "b", "a."},
        {"R\xC3\xA9sum\xC3\xA9.pdf", "pdf", "R\xC3\xA9sum\xC3\xA9"},
        {"my file.tar .gz", "gz", "my file.tar "},
        {"dir.d/plain", "", "dir.d/plain"},  // a dot in an earlier component does not count
        {"dir/.hidden", "", "dir/.hidden"},
        {"dir/photo.JPG", "JPG", "dir/photo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hc::pathExtension(c.name), c.extension);
        // The dot belongs to neither half: "a..b" gives "b" and "a.". Without an extension the
        // base is the whole name, so "notes." keeps its dot.
        EXPECT_EQ(hc::deletingPathExtension(c.name), c.base);
    }
}

TEST(Naming, NumberedNamePutsTheNumberBeforeTheExtension) {
    // With "archive.tar.gz" and 3 the split gives "archive.tar" and "gz", hence "archive.tar
    // 3.gz". The extreme values of long long show that neither end overflows.
    const NumberedCase cases[] = {
        {"Report.pdf", 1, "Report.pdf"},
        {"Report.pdf", 2, "Report 2.pdf"},
        {"archive.tar.gz", 3, "archive.tar 3.gz"},
        {"Notes", 2, "Notes 2"},
        {"Notes", 50, "Notes 50"},
        {"Report.pdf", 0, "Report.pdf"},
        {"Report.pdf", -4, "Report.pdf"},
        {"Report.pdf", LLONG_MIN, "Report.pdf"},
        {".profile", 2, ".profile 2"},
        {".tar.gz", 2, ".tar 2.gz"},
        {"notes.", 2, "notes. 2"},
        {"", 2, " 2"},
        {"R\xC3\xA9sum\xC3\xA9.pdf", 12, "R\xC3\xA9sum\xC3\xA9 12.pdf"},
        {"big.bin", LLONG_MAX, "big 9223372036854775807.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + std::to_string(c.n));
        EXPECT_EQ(hc::numberedName(c.name, c.n), c.expected);
    }
}

TEST(Naming, NumberedCandidatesAreDistinct) {
    // Callers try n = 1 to 50 until a name is free: every candidate must differ.
    for (const std::string name : {"Report.pdf", "Notes", ".profile", "a.b.c"}) {
        std::set<std::string> seen;
        // insert() answers false in second for a name already in the set, so a repeated candidate
        // fails here.
        for (int n = 1; n <= 50; ++n) EXPECT_TRUE(seen.insert(hc::numberedName(name, n)).second);
    }
}
