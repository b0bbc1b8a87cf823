// The names siblings are listed under when their names clash by name key,
// and the distinguishing names given to all but the first of a clash.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mirror/NameClashes.h"
#include "Mirror/NameRepair.h"

namespace {

// Every sibling gets the same parent, so the cases differ only in what decides a clash: id, name
// and ctime.
hc::LocalNode sibling(std::string id, std::string name, int64_t ctime) {
    hc::LocalNode node;
    node.id = std::move(id);
    node.parentId = "root";
    node.name = std::move(name);
    node.ctime = ctime;
    return node;
}

TEST(NameClashes, DistinguishingNamesKeepTheExtensionAndTheLimit) {
    struct Case {
        std::string name, tag, out;
    };
    const std::string e3 = "\xE2\x82\xAC";  // three bytes
    std::string euros;
    // At three bytes a character this fills the 255 bytes exactly. The tag " (abc)" takes 6 and
    // leaves 249, again a whole number of characters. With "x" in front, byte 249 falls inside a
    // character, so the cut moves back to 1 + 246 bytes.
    for (int i = 0; i < 85; ++i) euros += e3;  // 255 bytes
    const std::vector<Case> cases = {
        {"Report.pdf", "1f0c3a2b", "Report (1f0c3a2b).pdf"},
        {"Photos", "1f0c3a2b", "Photos (1f0c3a2b)"},
        {"archive.tar.gz", "ab", "archive.tar (ab).gz"},
        {".profile", "ab", ".profile (ab)"},
        {"notes.", "ab", "notes. (ab)"},
        {std::string(255, 'a'), "abc", std::string(249, 'a') + " (abc)"},
        {std::string(251, 'a') + ".pdf", "abc", std::string(245, 'a') + " (abc).pdf"},
        // The cut falls before a character, never inside one.
        {euros, "abc", std::string(euros, 0, 249) + " (abc)"},
        {"x" + euros.substr(0, 252), "abc", "x" + euros.substr(0, 246) + " (abc)"},
        // An extension that leaves no room: the tag goes at the end.
        {"a." + std::string(250, 'b'), "abc", "a." + std::string(247, 'b') + " (abc)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 40 ? c.name.substr(0, 40) + "..." : c.name);
        const std::string out = hc::distinguishedName(c.name, c.tag);
        EXPECT_EQ(out, c.out);
        EXPECT_LE(out.size(), hc::maxNameBytes);
        // The result has to be stable: displayName must leave it as it is and mayBeDistinguished
        // must recognise it, even where the name was cut or the tag went after the extension.
        EXPECT_EQ(hc::displayName(out), out);
        EXPECT_TRUE(hc::mayBeDistinguished(out));
    }
}

// In a clash one sibling keeps its name: an ASCII name goes before a non-ASCII one, then the lower
// ctime wins, then the smaller id. The others get a tag from the letters and digits of their id,
// cut to eight, so "id-2" gives "id2".
TEST(NameClashes, TheFirstKeepsItsNameAndTheOthersAreTold) {
    const std::string kelvin =
        "\xE2\x84\xAA"
        "elvin";  // K as KELVIN SIGN, key "kelvin"
    // The same word composed and decomposed: the bytes differ, but both have one name key and so
    // clash.
    const std::string nfc = "caf\xC3\xA9";
    const std::string nfd = "cafe\xCC\x81";
    struct Case {
        std::string name;
        std::vector<hc::LocalNode> siblings;
        std::vector<std::string> listed;
    };
    // A tag grows only when it must. "00000000" is held by a sibling, so the whole "0000000000cd"
    // is used; "ab_1" and "ab.1" both reduce to "ab1", so the later one becomes "ab1-2"; an id
    // with nothing usable gives "x".
    const std::vector<Case> cases = {
        {"no clash", {sibling("a1", "One", 5), sibling("b2", "Two", 1)}, {"One", "Two"}},
        {"the oldest first",
         {sibling("bbbbbbbbbb", "report", 9), sibling("aaaaaaaaaa", "Report", 3)},
         {"report (bbbbbbbb)", "Report"}},
        {"the smaller id when as old",
         {sibling("id-2", "x.txt", 3), sibling("id-1", "X.TXT", 3)},
         {"x (id2).txt", "X.TXT"}},
        {"composed and decomposed",
         {sibling("n1", nfd, 1), sibling("n2", nfc, 2)},
         {nfd, nfc + " (n2)"}},
        {"an ASCII name before an older non-ASCII one of its key",
         {sibling("k1", kelvin, 1), sibling("k2", "kelvin", 2)},
         {kelvin + " (k1)", "kelvin"}},
        {"a sibling holds the short form: the whole id",
         {sibling("1234567890ab", "Notes", 1), sibling("0000000000cd", "notes", 2),
          sibling("zz", "notes (00000000)", 3)},
         {"Notes", "notes (0000000000cd)", "notes (00000000)"}},
        {"ids alike in letters and digits: numbered",
         {sibling("ab-1", "Untitled", 1), sibling("ab_1", "Untitled", 2),
          sibling("ab.1", "Untitled", 3)},
         {"Untitled", "Untitled (ab1)", "Untitled (ab1-2)"}},
        {"an id without letters or digits",
         {sibling("--", "a", 1), sibling("__", "A", 2)},
         {"a", "A (x)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hc::listedNames(c.siblings), c.listed);
        // The same whatever order the siblings come in.
        std::vector<hc::LocalNode> reversed(c.siblings.rbegin(), c.siblings.rend());
        // The names come back in the order of the input, so the expected list is turned round
        // together with the siblings.
        std::vector<std::string> expected(c.listed.rbegin(), c.listed.rend());
        EXPECT_EQ(hc::listedNames(reversed), expected);
    }
}

// The shape is a non-empty stem, a space and a bracketed tag, either at the end or directly before
// an extension. A missing space, a missing stem, an unclosed bracket or text after the tag breaks
// it.
TEST(NameClashes, OnlyNamesOfTheDistinguishingShapeAreLookedForThatWay) {
    for (const char* name : {"a (b)", "a (b).pdf", "archive.tar (ab).gz"}) {
        EXPECT_TRUE(hc::mayBeDistinguished(name)) << name;
    }
    for (const char* name : {"a", "a(b)", "(b)", "a (b", "Report.pdf", "a (b) c"}) {
        EXPECT_FALSE(hc::mayBeDistinguished(name)) << name;
    }
}

}  // namespace
