/*
 * Exercises name repair and the mirror's tree on a real SQLite file, from what a page of remote
 * nodes stores to what the tree queries answer. The tests feed pages through apply, read back
 * through the mirror, and use the fixture's second connection to count rows or to break the schema
 * on purpose. Seqs matter throughout: a state replaces a stored row only when its seq is at least
 * as high, so a test that changes a node must give it a seq no lower than before. The last groups
 * cover the file's permissions, its schema on opening, and which calls report a database error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Mirror/NameRepair.h"
#include "MirrorTestUtil.h"

using namespace mirrortest;
using hc::DriveMirror;
using hc::LocalNode;
using hc::SQLiteDB;
namespace fs = std::filesystem;

namespace {

// ---- name repair ----

std::string repeat(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

// Each input goes through displayName once for the expected text and a second time to show that
// the result is stable. Removal comes before the check for empty, "." and "..", so a dot followed
// by a NUL and another dot ends up as "Untitled".
TEST(NameRepair, RepairsWhatCannotBeADirectoryEntry) {
    const std::string rlo = "\xE2\x80\xAE";  // RIGHT-TO-LEFT OVERRIDE
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // Inputs holding a NUL are built with an explicit length, since a string made from a plain
    // literal would end at the first NUL. The long cases work against a limit of 255 bytes: 300
    // letters plus ".pdf" keep 251 letters and the 4 extension bytes, while an extension of 101
    // bytes is not preserved and the name is simply cut at 255. The 130 two-byte characters plus
    // ".txt" keep 125, or 250 bytes, because half a character would not be valid UTF-8.
    const std::vector<Case> cases = {
        {"a/b", "a:b"},
        {"//", "::"},
        {std::string("a\0b", 3), "ab"},
        {"", "Untitled"},
        {".", "Untitled"},
        {"..", "Untitled"},
        {std::string("\0\0", 2), "Untitled"},
        {std::string(".\0.", 3), "Untitled"},
        {std::string("\0.", 2), "Untitled"},
        {"/", ":"},
        {"...", "..."},
        {"../etc", "..:etc"},
        {" . ", " . "},
        {"Report.pdf", "Report.pdf"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\tb\nc\x1B[31md\x7F", "abc[31md"},
        {"x\xC2\x85y\xC2\x9Fz", "xyz"},    // C1 controls
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // U+00A0 is no control
        {"\xC2\xC2\x80\x80", "Untitled"},  // controls that only appear once one is gone
        {"\r\n", "Untitled"},
        {".\x01.", "Untitled"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
        {std::string(200, 'a') + "." + std::string(100, 'b'),
         std::string(200, 'a') + "." + std::string(54, 'b')},
        {std::string(300, '.'), std::string(255, '.')},
        // Cut before the character that would cross byte 251, then the extension.
        {repeat("\xC3\xA9", 130) + ".txt", repeat("\xC3\xA9", 125) + ".txt"},
        {repeat("\xE2\x82\xAC", 100), repeat("\xE2\x82\xAC", 85)},
        // Bidirectional embedding, override and isolate controls are shown as U+FFFD.
        {"invoice" + rlo + "fdp.exe", "invoice" + fffd + "fdp.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC" + rlo, repeat(fffd, 4)},    // LRE RLE PDF RLO
        {"a\xE2\x81\xA6" + std::string("b\xE2\x81\xA7") + "c\xE2\x81\xA8",  // LRI RLI FSI
         "a" + fffd + "b" + fffd + "c" + fffd},
        {"\xE2\x81\xA9", fffd},  // PDI
        // The directional marks of right-to-left names stay: LRM, RLM, ALM.
        {"a\xE2\x80\x8E" + std::string("b\xE2\x80\x8F") + "c\xD8\x9C",
         "a\xE2\x80\x8E" + std::string("b\xE2\x80\x8F") + "c\xD8\x9C"},
        {rlo, fffd},                                               // alone it is still a name
        {"\xE2\x01\x80\xAE.txt", fffd + ".txt"},                   // made by removing a control
        {"\xE2\x80\x8D\xE2\x80\xAF", "\xE2\x80\x8D\xE2\x80\xAF"},  // ZWJ and U+202F stay
        // Replaced before the cut, which then falls before the whole U+FFFD.
        {std::string(253, 'a') + rlo + "b", std::string(253, 'a')},
    };
    for (const auto& c : cases) {
        const std::string once = hc::displayName(c.in);
        EXPECT_EQ(once, c.out) << "input of " << c.in.size() << " bytes";
        // A name may be repaired more than once on its way to the table, as upsert repairs what it
        // is given, so a second pass must change nothing.
        EXPECT_EQ(hc::displayName(once), once);
        EXPECT_EQ(once.find('/'), std::string::npos);
        EXPECT_EQ(once.find('\0'), std::string::npos);
        EXPECT_EQ(once.find(rlo), std::string::npos);
        EXPECT_LE(once.size(), hc::maxNameBytes);
    }
}

// An id with fewer than eight characters is used whole.
TEST(NameRepair, UnreadableNameKeepsEightCharactersOfTheId) {
    EXPECT_EQ(hc::unreadableItemName("abcdefghijk"), "Unreadable item abcdefgh");
    EXPECT_EQ(hc::unreadableItemName("abc"), "Unreadable item abc");
    // Characters, not bytes: eight two-byte characters stay whole.
    EXPECT_EQ(hc::unreadableItemName("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                     "\xC3\xA9\xC3\xA9"),
              "Unreadable item \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

// ---- apply ----

using Apply = MirrorTest;

// The sealed name is opened first and repaired afterwards, so a slash or NUL that was hidden
// inside the encrypted text still cannot reach the table.
TEST_F(Apply, StoresOpenedAndRepairedNames) {
    struct Case {
        std::string id, sealedName, stored;
    };
    const std::vector<Case> cases = {
        {"n1", "plain.txt", "plain.txt"},
        {"n2", "a/b", "a:b"},
        {"n3", std::string("nu\0l", 4), "nul"},
        {"n4", "", "Untitled"},
        {"n5", ".", "Untitled"},
        {"n6", "..", "Untitled"},
        {"n7", std::string("\0", 1), "Untitled"},
        {"n8", "...", "..."},
        {"n9", "../../etc/passwd", "..:..:etc:passwd"},
    };
    std::vector<hc::RemoteNode> page;
    for (const auto& c : cases) page.push_back(remote(keys, c.id, "root", c.sealedName, 2));
    // The result is compared by index with the cases, which relies on apply answering the nodes in
    // the order of the page.
    auto made = mirror->apply(page, keys);
    ASSERT_EQ(made.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(made[i].name, cases[i].stored) << cases[i].id;
        auto stored = mirror->node(cases[i].id);
        ASSERT_TRUE(stored) << cases[i].id;
        EXPECT_EQ(stored->name, cases[i].stored) << cases[i].id;
        // What apply returns must equal the stored row in every compared field, so callers can use
        // it without reading the node again. This holds here because each id is new; a stale state
        // is returned without being stored.
        EXPECT_EQ(*stored, made[i]);
    }
}

// The fixed name goes to any node without a parent, not only to the id "root". Seq 3 is above the
// fixture's seq 1, so the root row really is rewritten here.
TEST_F(Apply, RootAndParentlessNodesAreNamedHalcyra) {
    auto made = mirror->apply({folder(keys, "root", std::nullopt, "Secret", 3),
                               folder(keys, "orphan", std::nullopt, "Other", 3)},
                              keys);
    EXPECT_EQ(names(made), (std::vector<std::string>{"Halcyra", "Halcyra"}));
    EXPECT_EQ(mirror->node("root")->name, "Halcyra");
    EXPECT_EQ(mirror->node("orphan")->name, "Halcyra");
    // The root's name is not even opened: a garbage sealed name is fine.
    auto root = folder(keys, "root", std::nullopt, "x", 4);
    root.nameEnc = "!!not base64!!";
    EXPECT_EQ(mirror->apply({root}, keys).at(0).name, "Halcyra");
}

// A name that fails to open must not fail the page: each of the three nodes is stored under a name
// made from its id. The causes differ: another key ring, text that is no sealed name, and an empty
// sealed name. The last is not the same as a sealed empty string, which opens properly and becomes
// "Untitled".
TEST_F(Apply, NamesThatCannotBeOpenedBecomeUnreadableItems) {
    hc::KeyRing other(hc::HCCrypto::randomKey());
    auto wrongKey = remote(other, "abcdefghijk", "root", "secret.txt", 2);
    auto garbage = remote(keys, "xy", "root", "ok", 2);
    garbage.nameEnc = "not a sealed name";
    // This id has exactly eight characters, so it is kept whole, and its slashes then turn into
    // colons as in any other name.
    auto slashId = remote(keys, "a/b/../c", "root", "ok", 2);
    slashId.nameEnc = "";
    auto made = mirror->apply({wrongKey, garbage, slashId}, keys);
    EXPECT_EQ(names(made),
              (std::vector<std::string>{"Unreadable item abcdefgh", "Unreadable item xy",
                                        "Unreadable item a:b:..:c"}));
    // A later, readable state replaces the stand-in.
    mirror->apply({remote(keys, "abcdefghijk", "root", "secret.txt", 3)}, keys);
    EXPECT_EQ(mirror->node("abcdefghijk")->name, "secret.txt");
}

// The expected node is written out by hand, so a field that is dropped or swapped on the way in
// shows up. With seq 9 the helper gives size 109, encrypted size 125, version 9 and modification
// time 9000.
TEST_F(Apply, CopiesEveryField) {
    auto r = remote(keys, "f1", "root", "a.mov", 9);
    r.deletedAt = 777;
    r.type = "Folder";  // only "folder" makes a folder
    auto made = mirror->apply({r}, keys).at(0);
    LocalNode want{"f1",    "root", false, "a.mov", r.nameTag, 109,   125, "c-f1",
                   "wk-f1", 9,      9000,  500,     777,       false, 9};
    EXPECT_EQ(made, want);
    // Checks the stored row as well as the returned node, since the two take different routes: one
    // goes through the columns and back.
    EXPECT_EQ(mirror->node("f1"), want);
    EXPECT_EQ(hc::Clock::ms(made.modified()), 9000);
    EXPECT_EQ(hc::Clock::ms(made.created()), 500);
    EXPECT_TRUE(made.isDeleted());
    EXPECT_FALSE(made.isRoot());
    EXPECT_TRUE(mirror->node("root")->isRoot());
    EXPECT_TRUE(mirror->node("root")->isFolder);
    // Reads the column directly, because the mirror would only show the flag: the unknown type
    // "Folder" is stored as "file", not as it was sent.
    EXPECT_EQ(count("FROM nodes WHERE id='f1' AND type='file'"), 1);
}

// Pages may bring states out of order, so the seq decides which one stays. Seq 5 arriving after
// seq 7 leaves the name, size 107 and seq of the newer row untouched.
TEST_F(Apply, KeepsTheRowWithTheHigherSeq) {
    auto newer = remote(keys, "n", "root", "seven.txt", 7);
    auto older = remote(keys, "n", "root", "five.txt", 5);
    EXPECT_EQ(mirror->apply({newer}, keys).size(), 1u);
    auto result = mirror->apply({older}, keys);
    ASSERT_EQ(result.size(), 1u);  // listed even though not stored
    // The returned node describes the state in the page, not the row in the table, so a caller
    // that needs the current state must read it back.
    EXPECT_EQ(result[0].name, "five.txt");
    auto stored = mirror->node("n");
    EXPECT_EQ(stored->seq, 7);
    EXPECT_EQ(stored->name, "seven.txt");
    EXPECT_EQ(stored->size, 107);

    // The same seq again rewrites the row (with the same values here).
    EXPECT_EQ(mirror->apply({newer}, keys).size(), 1u);
    EXPECT_EQ(mirror->node("n")->name, "seven.txt");
    // An equal seq with other values replaces it: the rule is "at least".
    auto sameSeq = remote(keys, "n", "root", "renamed.txt", 7);
    mirror->apply({sameSeq}, keys);
    EXPECT_EQ(mirror->node("n")->name, "renamed.txt");
    // Within one page the order of states does not matter either.
    mirror->apply({remote(keys, "m", "root", "m9", 9), remote(keys, "m", "root", "m8", 8)}, keys);
    EXPECT_EQ(mirror->node("m")->name, "m9");
    // The maximum comes from the row of "m" that was kept; its seq 8 state left no trace.
    EXPECT_EQ(mirror->maxSeq(), 9);
}

// One page is one transaction. Without that, n1 and n2 would stay behind when n3 fails, and a
// reader would see part of a page.
TEST_F(Apply, APageFailsWhole) {
    // A real constraint of the database stands in for a failing write (a full
    // disk): the third node of five cannot be stored.
    raw().exec(
        "CREATE TRIGGER refuse_n3 BEFORE INSERT ON nodes WHEN NEW.id = 'n3' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    std::vector<hc::RemoteNode> page;
    for (int i = 1; i <= 5; ++i)
        page.push_back(remote(keys, "n" + std::to_string(i), "root", "f" + std::to_string(i), 2));
    try {
        mirror->apply(page, keys);
        ADD_FAILURE() << "apply did not throw";
    } catch (const SQLiteDB::DBError& e) {
        EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos);
    }
    // Counted through the second connection, which sees only committed rows; the root from SetUp
    // is the one row left.
    EXPECT_EQ(count("FROM nodes WHERE id != 'root'"), 0);
    EXPECT_FALSE(mirror->node("n1"));
    // The connection is usable afterwards and the page goes through once the
    // fault is gone.
    raw().exec("DROP TRIGGER refuse_n3");
    EXPECT_EQ(mirror->apply(page, keys).size(), 5u);
    // The live count leaves the root out, so five nodes give 5 and not 6.
    EXPECT_EQ(mirror->liveCount(), 5);
}

// upsert follows the same seq rule as apply: the write at seq 4 after seq 5 is ignored without an
// error.
TEST_F(Apply, EmptyPageAndUpsertAlone) {
    EXPECT_TRUE(mirror->apply({}, keys).empty());
    LocalNode n{"u1", "root", false, "x/y", "tag",        1,     17, "c",
                "k",  1,      2,     3,     std::nullopt, false, 5};
    mirror->upsert(n);
    // The name goes in repaired even when a caller built the node itself.
    EXPECT_EQ(mirror->node("u1")->name, "x:y");
    n.seq = 4;
    n.name = "older";
    mirror->upsert(n);
    EXPECT_EQ(mirror->node("u1")->name, "x:y");
}

// ---- reading the tree ----

class Tree : public MirrorTest {
  protected:
    // The base SetUp must run first, because it creates the mirror and the root these nodes hang
    // from. The tree is root with A, apple, Banana and cherry; A holds B, and B holds c.txt. The
    // folders have seq 1 and the files 3 to 6, so the highest seq is 6.
    void SetUp() override {
        MirrorTest::SetUp();
        mirror->apply(
            {folder(keys, "A", "root", "A"), folder(keys, "B", "A", "B"),
             remote(keys, "c", "B", "c.txt", 3), remote(keys, "apple", "root", "apple", 4),
             remote(keys, "banana", "root", "Banana", 5),
             remote(keys, "cherry", "root", "cherry", 6)},
            keys);
    }
};

// A plain byte order would put "Banana" before "apple". Trashed children are listed only when the
// second argument asks for them, and purged ones not even then.
TEST_F(Tree, ChildrenInNameOrderIgnoringCase) {
    EXPECT_EQ(names(mirror->children("root")),
              (std::vector<std::string>{"A", "apple", "Banana", "cherry"}));
    auto trashed = remote(keys, "t", "root", "trashed", 7);
    trashed.deletedAt = 50;
    auto purged = remote(keys, "p", "root", "purged", 7);
    purged.deletedAt = 50;
    purged.purged = true;
    mirror->apply({trashed, purged}, keys);
    EXPECT_EQ(names(mirror->children("root")),
              (std::vector<std::string>{"A", "apple", "Banana", "cherry"}));
    EXPECT_EQ(names(mirror->children("root", true)),
              (std::vector<std::string>{"A", "apple", "Banana", "cherry", "trashed"}));
    // Matches the default listing: the trashed and the purged child are not counted.
    EXPECT_EQ(mirror->childCount("root"), 4);
    EXPECT_EQ(mirror->childCount("nothing"), 0);
    EXPECT_TRUE(mirror->children("nothing").empty());
}

// The lookup compares whole names within one parent, after folding case and Unicode normal form.
// An accented letter therefore matches whether it is one code point or a letter plus a combining
// mark.
TEST_F(Tree, ChildLookupIgnoresCaseAndNormalisation) {
    const std::string composed = "Caf\xC3\xA9.txt";     // é as one code point
    const std::string decomposed = "cafe\xCC\x81.TXT";  // e + combining acute
    // The name with the sharp s is split into two literals because a hex escape takes in every hex
    // digit that follows, and the "e" would become part of it.
    mirror->apply(
        {remote(keys, "report", "root", "report.pdf", 8), remote(keys, "cafe", "A", composed, 8),
         remote(keys, "strasse", "A",
                "Stra\xC3\x9F"
                "e",
                8)},
        keys);
    struct Case {
        std::string parent, name;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"root", "REPORT.PDF", "report"},
        {"root", "report.pdf", "report"},
        {"A", decomposed, "cafe"},
        {"A", "CAF\xC3\x89.txt", "cafe"},
        {"A",
         "STRA\xC3\x9F"
         "E",
         "strasse"},
        {"A", "report.pdf", std::nullopt},
        {"root", "report", std::nullopt},
        {"missing", "report.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = mirror->child(c.parent, c.name);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.name;
    }
    // A trashed child of that name is not found.
    auto trashed = remote(keys, "report", "root", "report.pdf", 9);
    trashed.deletedAt = 10;
    mirror->apply({trashed}, keys);
    EXPECT_FALSE(mirror->child("root", "REPORT.PDF"));
}

// Two siblings can have names that differ only in case. The test does not fix which one wins, only
// that child and children agree, so that a lookup by name opens the entry that is listed first.
TEST_F(Tree, ChildLookupTakesTheFirstInNameOrder) {
    mirror->apply(
        {remote(keys, "lower", "B", "dup.txt", 8), remote(keys, "upper", "B", "DUP.txt", 8)}, keys);
    auto listed = mirror->children("B");
    auto found = mirror->child("B", "Dup.TXT");
    ASSERT_TRUE(found);
    // Whichever the listing puts first among the two.
    for (const auto& c : listed) {
        if (c.id == "lower" || c.id == "upper") {
            EXPECT_EQ(found->id, c.id);
            break;
        }
    }
}

// The root contributes no name, so its own path is empty, the same answer as for an unknown id. A
// caller cannot tell the two apart from the path alone.
TEST_F(Tree, PathFromTheRoot) {
    EXPECT_EQ(mirror->path("c"), "A/B/c.txt");
    EXPECT_EQ(mirror->path("A"), "A");
    EXPECT_EQ(mirror->path("root"), "");
    EXPECT_EQ(mirror->path("unknown"), "");
    // Trashed ancestors are walked like live ones.
    auto trashedB = folder(keys, "B", "A", "B", 9);
    trashedB.deletedAt = 5;
    mirror->apply({trashedB}, keys);
    EXPECT_EQ(mirror->path("c"), "A/B/c.txt");
    // A parent missing from the table ends the walk.
    mirror->apply({remote(keys, "stray", "nowhere", "stray.txt", 9)}, keys);
    EXPECT_EQ(mirror->path("stray"), "stray.txt");
}

// The walk up stops after 256 names, which bounds the work on deep or cyclic trees. For d299 these
// are f44 to f299, since 299 - 44 + 1 = 256, and the path then starts in the middle of the chain
// without any sign of it.
TEST_F(Tree, PathOfADeepChainKeepsTheNearest256Names) {
    std::vector<hc::RemoteNode> page;
    std::string parent = "root";
    // Each folder becomes the parent of the next, which puts d299 at the bottom of 300 levels.
    for (int i = 0; i < 300; ++i) {
        std::string id = "d" + std::to_string(i);
        page.push_back(folder(keys, id, parent, "f" + std::to_string(i), 2));
        parent = id;
    }
    mirror->apply(page, keys);
    std::string path = mirror->path("d299");
    std::string want;
    for (int i = 44; i < 300; ++i) want += (want.empty() ? "" : "/") + ("f" + std::to_string(i));
    EXPECT_EQ(path, want);
}

// Trashed folders are neither listed nor entered: "under" is live itself, yet it is left out
// because it can be reached only through "gone".
TEST_F(Tree, DescendantsListLiveNodesBelowAFolder) {
    mirror->apply({folder(keys, "A2", "A", "A2"), remote(keys, "a1", "A", "a1.txt", 3),
                   remote(keys, "deep", "A2", "deep.txt", 3)},
                  keys);
    auto trashedFolder = folder(keys, "gone", "A", "gone", 4);
    trashedFolder.deletedAt = 9;
    mirror->apply({trashedFolder, remote(keys, "under", "gone", "under.txt", 4)}, keys);
    // Children of A in name order, then the last folder pushed (B) is visited first.
    EXPECT_EQ(ids(mirror->descendants("A")),
              (std::vector<std::string>{"a1", "A2", "B", "c", "deep"}));
    // A file has no children, so the answer is empty and not the file itself.
    EXPECT_TRUE(mirror->descendants("c").empty());
    // The nine are A, B, A2, a1, deep, c, apple, banana and cherry; the starting folder is not
    // part of its own result.
    EXPECT_EQ(mirror->descendants("root").size(), 9u);
}

// Parents come from remote data, so nothing guarantees a proper tree. Each walk must end, list a
// node once and leave out its start: from x it finds y, then leaf and z under y, and at z meets x
// again and stops.
TEST_F(Tree, DescendantsEndOnACyclicTree) {
    // x -> y -> z -> x, and a folder that holds itself.
    mirror->apply(
        {folder(keys, "x", "z", "x"), folder(keys, "y", "x", "y"), folder(keys, "z", "y", "z"),
         remote(keys, "leaf", "y", "leaf", 2), folder(keys, "self", "self", "self")},
        keys);
    EXPECT_EQ(ids(mirror->descendants("x")), (std::vector<std::string>{"y", "leaf", "z"}));
    EXPECT_EQ(ids(mirror->descendants("z")), (std::vector<std::string>{"x", "y", "leaf"}));
    EXPECT_TRUE(mirror->descendants("self").empty());
    // The other walks up are bounded too.
    const std::string cyclePath = mirror->path("x");
    // The walk goes round the cycle until it has 256 names, which are joined by 255 slashes.
    EXPECT_EQ(std::count(cyclePath.begin(), cyclePath.end(), '/'), 255);
    EXPECT_FALSE(mirror->isEffectivelyPinned("x"));
}

// A query matches anywhere in a name, ignoring case. An underscore in it stands for any one
// character, which is why "a_c" finds "abc".
TEST_F(Tree, SearchMatchesNameFragments) {
    mirror->apply(
        {remote(keys, "s1", "root", "50 percent.txt", 10), remote(keys, "s2", "A", "a50b", 11),
         remote(keys, "s3", "A", "abc", 12), remote(keys, "s4", "A", "xyz", 13)},
        keys);
    // The order is by modification time, which the helper sets to 1000 times the seq: a50b has
    // 11000 and "50 percent.txt" 10000.
    EXPECT_EQ(names(mirror->search("50%", 10)),
              (std::vector<std::string>{"a50b", "50 percent.txt"}));
    EXPECT_EQ(names(mirror->search("a_c", 10)), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(names(mirror->search("XY", 10)), (std::vector<std::string>{"xyz"}));
    // Newest modification first, at most limit.
    EXPECT_EQ(names(mirror->search("", 2)), (std::vector<std::string>{"xyz", "abc"}));
    // The ten are the six nodes of the fixture's tree and s1 to s4.
    EXPECT_EQ(mirror->search("%%", 100).size(), 10u);  // every live node but the root
    // The root carries this name in the table but is kept out of search results.
    EXPECT_TRUE(mirror->search("Halcyra", 10).empty());
    // Quotes in a query are data, not SQL.
    EXPECT_TRUE(mirror->search("' OR 1=1 --", 10).empty());
    auto trashed = remote(keys, "s4", "A", "xyz", 14);
    trashed.deletedAt = 1;
    mirror->apply({trashed}, keys);
    EXPECT_TRUE(mirror->search("xyz", 10).empty());
}

TEST_F(Tree, TrashRoots) {
    // Takes the node by value, so the change is made on a copy that is then returned.
    auto trash = [&](hc::RemoteNode n, int64_t at) {
        n.deletedAt = at;
        return n;
    };
    mirror->apply(
        {folder(keys, "K", "root", "K"), trash(folder(keys, "F", "root", "F", 2), 100),
         trash(remote(keys, "G", "F", "G", 2), 100), trash(remote(keys, "H", "K", "H", 2), 90),
         trash(remote(keys, "I", "F", "I", 2), 95),
         trash(remote(keys, "orphan", "missing", "orphan", 2), 80)},
        keys);
    auto purged = trash(remote(keys, "P", "root", "P", 2), 120);
    purged.purged = true;
    mirror->apply({purged}, keys);
    // Ordered by deletion time, newest first: 100, 95, 90, 80. The purged P would lead with 120
    // but is not listed.
    EXPECT_EQ(ids(mirror->trashRoots()), (std::vector<std::string>{"F", "I", "H", "orphan"}));
    struct Case {
        std::string id;
        bool top;
    };
    // The single-node test does not look at the purged flag, so P counts as a trash root here
    // although the listing omits it. K is not deleted and so is none.
    for (const Case& c : std::vector<Case>{{"F", true},
                                           {"G", false},
                                           {"H", true},
                                           {"I", true},
                                           {"orphan", true},
                                           {"K", false},
                                           {"P", true}}) {
        EXPECT_EQ(mirror->isTrashRoot(*mirror->node(c.id)), c.top) << c.id;
    }
    // G is no root while it points to F; with the parent id cleared, there is no parent it could
    // have been trashed with.
    LocalNode parentless = *mirror->node("G");
    parentless.parentId.reset();
    EXPECT_TRUE(mirror->isTrashRoot(parentless));
}

// Kinds follow from the extension regardless of case, so "n.PDF" is a document; names without an
// extension fall under "other". Folders and trashed files add nothing to the counts and sums of
// files.
TEST_F(Tree, CountsSizesAndKinds) {
    mirror->apply({remote(keys, "v", "root", "a.mov", 1)}, keys);
    auto trashedMovie = remote(keys, "w", "root", "b.mov", 1);
    trashedMovie.deletedAt = 3;
    mirror->apply({trashedMovie, remote(keys, "doc", "A", "n.PDF", 2)}, keys);
    // Files: c.txt (103), apple (104), Banana (105), cherry (106), a.mov (101), n.PDF (102).
    EXPECT_EQ(mirror->fileCount(), 6);
    EXPECT_EQ(mirror->totalLiveBytes(), 103 + 104 + 105 + 106 + 101 + 102);
    EXPECT_EQ(mirror->bytesByKind(),
              (std::map<std::string, int64_t>{
                  {"video", 101}, {"document", 103 + 102}, {"other", 104 + 105 + 106}}));
    // Six files and the folders A and B; the root is not counted.
    EXPECT_EQ(mirror->liveCount(), 8);
    EXPECT_EQ(mirror->allLive().size(), 8u);
    // The arguments are limit and offset. The pages are ordered by id in byte order, where
    // capitals come before small letters, so A and B precede apple. A fixed order is what keeps
    // pages from overlapping or skipping a row.
    auto page1 = mirror->allLive(3, 0), page2 = mirror->allLive(3, 3),
         page3 = mirror->allLive(3, 6);
    EXPECT_EQ(ids(page1), (std::vector<std::string>{"A", "B", "apple"}));
    EXPECT_EQ(ids(page2), (std::vector<std::string>{"banana", "c", "cherry"}));
    EXPECT_EQ(ids(page3), (std::vector<std::string>{"doc", "v"}));
    auto byContent = mirror->nodeByContentId("c-v");
    ASSERT_TRUE(byContent);
    EXPECT_EQ(byContent->id, "v");
    EXPECT_FALSE(mirror->nodeByContentId("c-w"));  // trashed
}

// The given seq is excluded: asking from 5 starts at cherry with 6 and asking from 8 finds
// nothing. Trashed nodes are included, as a deletion is a change too, and the order is by seq, not
// by place in the page.
TEST_F(Tree, ChangedSinceAndMaxSeq) {
    EXPECT_EQ(mirror->maxSeq(), 6);
    auto trashed = remote(keys, "apple", "root", "apple", 8);
    trashed.deletedAt = 1;
    mirror->apply({trashed, remote(keys, "late", "root", "late", 7)}, keys);
    EXPECT_EQ(ids(mirror->changed(5)), (std::vector<std::string>{"cherry", "late", "apple"}));
    EXPECT_TRUE(mirror->changed(8).empty());

    hctest::TempDir other;
    // A new file has no rows at all, not even a root, so the maximum and the sum run over nothing
    // and must still come out as 0.
    DriveMirror empty(other / "drive.sqlite");
    EXPECT_EQ(empty.maxSeq(), 0);
    EXPECT_TRUE(empty.bytesByKind().empty());
    EXPECT_EQ(empty.totalLiveBytes(), 0);
}

// A row goes into each table first, so that an empty table afterwards proves it was cleared. The
// one row left in meta is the new account id; the cursor goes with the rest and reads as 0, which
// matches a tree that has to be filled again from the start.
TEST_F(Tree, ResetEmptiesEverythingButTheAccountId) {
    mirror->setMeta("toast", "hello");
    mirror->setCursor(42);
    mirror->setPinned("A", true);
    mirror->savePendingUpload({"k", "u", "c", "w", std::nullopt, "root", "n", 1, 2});
    mirror->upsertTransfer({"t", std::nullopt, "n", hc::TransferRecord::Kind::upload, 1, 0,
                            hc::TransferRecord::State::active, std::nullopt, 1, 1},
                           false);
    mirror->saveShare({"s", "c", "c.txt", "https://x/#k", 1, std::nullopt});
    mirror->reset("acct-2");
    for (std::string table : {"nodes", "pins", "uploads", "transfers", "shares"})
        EXPECT_EQ(count("FROM " + table), 0) << table;
    EXPECT_EQ(count("FROM meta"), 1);
    EXPECT_EQ(mirror->storedAccountId(), "acct-2");
    EXPECT_EQ(mirror->cursor(), 0);
    // Without an account id the meta table ends up empty as well.
    mirror->reset(std::nullopt);
    EXPECT_EQ(count("FROM meta"), 0);
    EXPECT_FALSE(mirror->storedAccountId());
}

// ---- the file itself ----

TEST(MirrorFile, DatabaseAndJournalFilesAreOwnerOnly) {
    hctest::TempDir dir;
    const mode_t old = ::umask(022);
    {
        DriveMirror mirror(dir / "drive.sqlite");
        // A write makes sure that the -wal and -shm files exist. They are checked while the mirror
        // is open, because SQLite normally removes them when the last connection closes.
        mirror.saveShare({"s", "n", "n.txt", "https://x/s#secretkey", 1, std::nullopt});
        for (const char* name : {"drive.sqlite", "drive.sqlite-wal", "drive.sqlite-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
    ::umask(old);
}

// The first mirror is closed before the second opens, so the row must come from the file itself.
// SQLite creates a missing file but not a missing folder, and the error names the full path.
TEST(MirrorFile, OpeningKeepsExistingRowsAndRefusesAMissingFolder) {
    hctest::TempDir dir;
    hc::KeyRing keys(hc::HCCrypto::randomKey());
    {
        DriveMirror first(dir / "drive.sqlite");
        first.apply({folder(keys, "root", std::nullopt, "r"), remote(keys, "a", "root", "a", 2)},
                    keys);
    }
    DriveMirror again(dir / "drive.sqlite");
    EXPECT_EQ(again.node("a")->name, "a");
    try {
        DriveMirror missing(dir / "no" / "such" / "drive.sqlite");
        ADD_FAILURE() << "opened a file in a missing folder";
    } catch (const SQLiteDB::DBError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't open database at " + (dir / "no" / "such" / "drive.sqlite").string());
    }
}

// A file an earlier build wrote, whatever version it carries, gets the
// tables it lacks on opening and keeps its rows; opened again, it is as it
// was left.
TEST(MirrorFile, OpeningAFileOfAnEarlierSchemaAddsWhatItLacks) {
    for (const int64_t earlier : {int64_t{0}, int64_t{7}}) {
        SCOPED_TRACE("user_version " + std::to_string(earlier));
        hctest::TempDir dir;
        {
            // The inner scope closes this connection before the mirror opens the file.
            SQLiteDB old(dir / "drive.sqlite");
            old.exec(
                "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
                "INSERT INTO meta(key, value) VALUES('accountId', 'acct');"
                "PRAGMA user_version=" +
                std::to_string(earlier) + ";");
        }
        // The share is saved on the first opening only. Finding exactly one on the second shows
        // that the tables were not created afresh over existing rows.
        for (int opening = 0; opening < 2; ++opening) {
            DriveMirror mirror(dir / "drive.sqlite");
            EXPECT_EQ(mirror.storedAccountId(), "acct");
            if (opening == 0)
                mirror.saveShare({"s", "n", "n.txt", "https://x/s#k", 1, std::nullopt});
            EXPECT_EQ(mirror.shares().size(), 1u);
            const std::vector<std::string> tables = mirror.db()->query(
                "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", {},
                [](const SQLiteDB::Row& row) { return row.text(0); });
            EXPECT_EQ(tables, (std::vector<std::string>{"meta", "nodes", "pins", "shares",
                                                        "transfers", "uploads"}));
        }
    }
}

// ---- errors and absence ----

using Errors = MirrorTest;

// The plain readers answer nothing both for a missing value and for a failed read. The checked
// ones throw on failure, so code that acts on a missing account id can tell a new file from an
// unreadable one.
TEST_F(Errors, AccountIdErrorIsToldFromAbsence) {
    EXPECT_EQ(mirror->storedAccountIdChecked(), std::nullopt);  // truly absent
    EXPECT_EQ(mirror->storedAccountId(), std::nullopt);
    mirror->reset("acct-1");
    EXPECT_EQ(mirror->storedAccountIdChecked(), "acct-1");
    EXPECT_EQ(mirror->metaChecked("accountId"), "acct-1");

    // The table becomes unreadable for this connection.
    raw().exec("ALTER TABLE meta RENAME TO meta_elsewhere");
    EXPECT_EQ(mirror->storedAccountId(), std::nullopt);  // the plain reader answers nothing
    EXPECT_EQ(mirror->meta("accountId"), std::nullopt);
    EXPECT_THROW(mirror->storedAccountIdChecked(), SQLiteDB::DBError);
    EXPECT_THROW(mirror->metaChecked("cursor"), SQLiteDB::DBError);
    EXPECT_EQ(mirror->cursor(), 0);

    // Once the table is back, the same mirror reads the value again without being reopened.
    raw().exec("ALTER TABLE meta_elsewhere RENAME TO meta");
    EXPECT_EQ(mirror->storedAccountIdChecked(), "acct-1");
}

// Renaming the tables makes every statement on them fail while the connection stays open. Plain
// readers then give the same answer as for no data: an empty list, 0, false or an empty path.
TEST_F(Errors, ReadersAnswerEmptyAndWritersStayQuiet) {
    mirror->apply({remote(keys, "a", "root", "a.txt", 2)}, keys);
    EXPECT_EQ(mirror->nodeChecked("a")->name, "a.txt");
    // An id that is simply absent does not throw even in the checked reader; only the failed read
    // below does.
    EXPECT_EQ(mirror->nodeChecked("b"), std::nullopt);
    // The meta table keeps its name, so these failures come from the other five tables alone.
    for (std::string table : {"nodes", "pins", "transfers", "uploads", "shares"})
        raw().exec("ALTER TABLE " + table + " RENAME TO old_" + table);

    EXPECT_THROW(mirror->nodeChecked("a"), SQLiteDB::DBError);
    EXPECT_FALSE(mirror->node("a"));
    EXPECT_FALSE(mirror->nodeByContentId("c-a"));
    EXPECT_TRUE(mirror->children("root").empty());
    EXPECT_FALSE(mirror->child("root", "a.txt"));
    EXPECT_EQ(mirror->childCount("root"), 0);
    EXPECT_TRUE(mirror->descendants("root").empty());
    EXPECT_EQ(mirror->path("a"), "");
    EXPECT_TRUE(mirror->search("a", 10).empty());
    EXPECT_TRUE(mirror->trashRoots().empty());
    EXPECT_TRUE(mirror->allLive().empty());
    EXPECT_TRUE(mirror->allLive(10, 0).empty());
    EXPECT_EQ(mirror->liveCount(), 0);
    EXPECT_TRUE(mirror->changed(0).empty());
    EXPECT_EQ(mirror->maxSeq(), 0);
    EXPECT_EQ(mirror->fileCount(), 0);
    EXPECT_EQ(mirror->totalLiveBytes(), 0);
    EXPECT_TRUE(mirror->bytesByKind().empty());
    EXPECT_FALSE(mirror->isPinned("a"));
    EXPECT_TRUE(mirror->pinnedIds().empty());
    EXPECT_FALSE(mirror->isEffectivelyPinned("a"));
    EXPECT_TRUE(mirror->transfers(false, 10).empty());
    EXPECT_FALSE(mirror->pendingUpload("k"));
    EXPECT_TRUE(mirror->pendingUploads("").empty());
    EXPECT_TRUE(mirror->shares().empty());
    EXPECT_FALSE(mirror->shareForNode("a"));
    EXPECT_TRUE(mirror->sharedNodeIds().empty());
    // Writers drop the error.
    EXPECT_NO_THROW(mirror->setPinned("a", true));
    EXPECT_NO_THROW(mirror->pruneTransfers());
    EXPECT_NO_THROW(mirror->savePendingUpload({"k", "u", "c", "w", std::nullopt, "p", "n", 1, 1}));
    EXPECT_NO_THROW(mirror->saveShare({"s", "n", "n", "l", 1, std::nullopt}));
    // The tree's writers throw.
    EXPECT_THROW(mirror->apply({remote(keys, "b", "root", "b", 3)}, keys), SQLiteDB::DBError);
    EXPECT_THROW(mirror->upsert(LocalNode{"b", "root", false, "b", "t", 0, 0, std::nullopt,
                                          std::nullopt, 0, 0, 0, std::nullopt, false, 3}),
                 SQLiteDB::DBError);
    EXPECT_THROW(mirror->reset("acct"), SQLiteDB::DBError);
}

}  // namespace
