/*
 * Checks which folder the program uses for its data, what is created there on first use, with
 * which permission bits, and which folders are refused. A test that needs its own data folder
 * names a temporary one in HC_HOME, calls the static path functions and compares both the answered
 * path and the bits on disk. An override wins over HC_HOME, and an empty or unset HC_HOME falls
 * back to the home in the user database. The choice is made again at every call, so a change of
 * the setting counts at once. The override is state of the whole process, so the test that sets it
 * also has to clear it. Tests that give folders to another user are skipped unless they run as
 * root.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Storage/HCPaths.h"
#include "common/TestSupport.h"

namespace fs = std::filesystem;
using hc::HCPaths;
using hc::StreamingPaths;

using hctest::modeOf;

namespace {

// Uses lstat rather than stat, so a link that leads to a folder answers false, as does a missing
// path. A true answer therefore means that a real folder lies at this very path.
bool isFolder(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks up the real uid's entry and ignores $HOME. The text is copied into the string at once,
// because getpwuid may reuse its buffer at the next call. No entry, or an entry without a home,
// gives an empty string.
std::string homeFromUserDatabase() {
    passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Resolving the default folder creates it under the real home; remove what
// this test created there (only empty folders) so the user's home is left as
// it was.
class DefaultFolderCleanup {
  public:
    // Has to run before the first call that resolves the default folder, or the folders made by
    // that call would look as if they had been there before.
    DefaultFolderCleanup() {
        fs::path home = homeFromUserDatabase();
        // The list goes from the outermost folder to the innermost, and each missing one is put at
        // the front. If only .local exists, created_ ends up as .local/share/Halcyra, then
        // .local/share, which is the order in which they can be removed.
        for (fs::path p : {home / ".local", home / ".local/share", home / ".local/share/Halcyra"})
            if (!fs::exists(p)) created_.insert(created_.begin(), p);
    }
    // rmdir refuses a folder that isn't empty, and its result is ignored, so a folder that
    // something else has filled meanwhile stays.
    ~DefaultFolderCleanup() {
        for (const auto& p : created_) rmdir(p.c_str());
    }

  private:
    // The folders that were missing at construction, innermost first.
    std::vector<fs::path> created_;
};

}  // namespace

TEST(HCPaths, HomeSetUsesThatFolderUnchangedAndCreatesItOwnerOnly) {
    hctest::TempDir tmp;
    // Three levels are missing here, so one call to shared() has to make a, b and data.
    fs::path folder = tmp / "a" / "b" / "data";
    hctest::ScopedEnv env("HC_HOME", folder.string());

    EXPECT_EQ(HCPaths::shared(), folder);
    EXPECT_TRUE(isFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700);
    // Missing parents are made owner-only as well.
    EXPECT_EQ(modeOf(tmp / "a"), 0700);
    EXPECT_EQ(modeOf(tmp / "a" / "b"), 0700);
}

namespace {

// A data folder that exists with `before` bits, owned by `owner`, as its
// first use leaves it: its permission bits then.
mode_t modeAfterFirstUse(mode_t before, uid_t owner) {
    hctest::TempDir tmp;
    const fs::path folder = tmp / "data";
    // A failed assertion here doesn't end the function: the ASSERT macros return without a value,
    // which a function that answers a mode can't do.
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir but not the one given to chmod, so the bits under
    // test, 01777 included, are set here.
    EXPECT_EQ(chmod(folder.c_str(), before), 0);
    // A group of -1 leaves the group as it is. When the owner is the running user this changes
    // nothing and needs no root.
    EXPECT_EQ(chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
    hctest::ScopedEnv env("HC_HOME", folder.string());
    // Asking for a file's path is the first use: it resolves the data folder and adjusts its bits
    // on the way, without the file having to exist.
    EXPECT_EQ(HCPaths::settingsFile(), folder / "settings.json");
    return modeOf(folder);
}

}  // namespace

// A data folder that exists with looser bits is closed on first use; a
// shared folder is left alone.
TEST(HCPaths, AnExistingDataFolderIsMadeOwnerOnly) {
    // The bits before and after the first use. Group and other bits are dropped, as from 0750 to
    // 0700, but the sticky bit marks a shared folder, so 01777 stays whole.
    struct Case {
        const char* what;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"open to all readers", 0755, 0700},
        {"writable by all", 0777, 0700},
        {"open to the group", 0750, 0700},
        {"already owner-only", 0700, 0700},
        {"a shared folder with the sticky bit", 01777, 01777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper makes a new temporary folder for each call, so no case sees bits that an
        // earlier one has changed.
        EXPECT_EQ(modeAfterFirstUse(c.before, geteuid()), c.after);
    }
}

// A data folder that is not the user's own keeps its bits.
TEST(HCPaths, AnotherUsersDataFolderIsLeftAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    // The same 0755 becomes 0700 in a folder of the user's own, so it is the owner alone that
    // makes the difference here.
    EXPECT_EQ(modeAfterFirstUse(0755, 65534), 0755u);
}

// A data folder must be the user's own: owned by them, reached only through
// folders and links of root's or theirs, and never through a folder that
// others may write to unless it has the sticky bit. The path is followed as
// the kernel follows it, links inside a link's target and ".." after a link
// included, and the check answers the folder it leads to. Whatever breaks
// the rule is named in the refusal; the check changes nothing. Another user
// is a throw-away uid.
TEST(HCPaths, AFolderAnotherUserCouldChangeIsRefusedWithItsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to a throw-away user";
    // Serves as both uid and gid, since the helpers below pass the owner for both.
    const uid_t other = 60251;
    const gid_t unknownGroup = 60252;
    hctest::TempDir tmp;
    const fs::path base = tmp.path();
    // Only the last folder gets the given owner and mode; parents that create_directories makes on
    // the way keep the running user and default bits, and are adjusted one by one below. A failed
    // ASSERT leaves the lambda, not the test.
    auto make = [](const fs::path& folder, uid_t owner, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    };
    auto link = [](const fs::path& target, const fs::path& at, uid_t owner) {
        fs::create_directory_symlink(target, at);
        // lchown changes the link itself. chown would follow it and give away the folder it points
        // to.
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    };
    make(base / "own", 0, 0700);
    make(base / "loose", 0, 0775);
    link(base / "own", base / "own-link", 0);
    make(base / "theirs", other, 0700);
    make(base / "group" / "data", 0, 0700);
    // The parent is opened after its child is made, because make sets the bits of the innermost
    // folder only.
    chmod((base / "group").c_str(), 0770);
    make(base / "unknown-group" / "data", 0, 0700);
    ASSERT_EQ(chown((base / "unknown-group").c_str(), 0, unknownGroup), 0);
    // The same 0770 as on the group folder above. The two differ in the gid alone, yet one is
    // accepted and the other refused, so the bits by themselves don't decide.
    chmod((base / "unknown-group").c_str(), 0770);
    make(base / "sticky" / "data", 0, 0700);
    chmod((base / "sticky").c_str(), 01777);
    make(base / "sticky" / "open" / "data", 0, 0700);
    // The folder in the middle goes to the other user while data below it stays root's, so looking
    // at the last folder's owner wouldn't be enough.
    ASSERT_EQ(chown((base / "sticky" / "open").c_str(), other, other), 0);
    link(base / "own", base / "sticky" / "their-link", other);
    // Root owns this link but not the one it points to, so the check has to examine each link of a
    // chain.
    link(base / "sticky" / "their-link", base / "through-their-link", 0);
    make(base / "their-open" / "data", 0, 0700);
    ASSERT_EQ(chown((base / "their-open").c_str(), other, other), 0);
    // Both the link and the folder at its end are root's; what breaks the rule is the folder that
    // the target passes through.
    link(base / "their-open" / "data", base / "link-away", 0);
    make(base / "open-to-all", 0, 0777);
    // The link and its target are root's, but without the sticky bit anyone could replace the link
    // in this folder.
    link(base / "own", base / "open-to-all" / "link", 0);
    hctest::writeFile(base / "file", "");

    // Each case gives either the problem or the real folder. The path own/new/../data is usable
    // and answers own/data although new doesn't exist, while link-away/../new climbs out of the
    // link's target, not out of base, and so ends in their-open.
    struct Case {
        const char* what;
        fs::path folder;
        std::string problem;  // empty: a usable data folder
        fs::path real;        // the folder it leads to, when usable
    } cases[] = {
        {"the user's own folder", base / "own", "", base / "own"},
        {"the user's own folder that others could read", base / "loose", "", base / "loose"},
        {"the user's link to their own folder", base / "own-link", "", base / "own"},
        {"a missing folder in the user's own", base / "own" / "new" / ".." / "data", "",
         base / "own" / "data"},
        {"in a shared folder with the sticky bit", base / "sticky" / "data", "",
         base / "sticky" / "data"},
        {"in root's folder that group root may write to", base / "group" / "data", "",
         base / "group" / "data"},
        {"a folder of another user", base / "theirs",
         (base / "theirs").string() + " belongs to another user"},
        {"in a folder a group unknown to the database may write to",
         base / "unknown-group" / "data",
         "another user can write to " + (base / "unknown-group").string()},
        {"in the shared folder, below a folder of another user", base / "sticky" / "open" / "data",
         (base / "sticky" / "open").string() + " belongs to another user"},
        {"another user's link in the shared folder", base / "sticky" / "their-link",
         (base / "sticky" / "their-link").string() + " is a link that another user owns"},
        {"the user's link whose target runs through another user's link",
         base / "through-their-link",
         (base / "sticky" / "their-link").string() + " is a link that another user owns"},
        {"the user's link in a folder others may write to", base / "open-to-all" / "link",
         "another user can write to " + (base / "open-to-all").string()},
        {"the user's link into a folder of another user", base / "link-away",
         (base / "their-open").string() + " belongs to another user"},
        {"up with .. from the user's link into a folder of another user",
         base / "link-away" / ".." / "new",
         (base / "their-open").string() + " belongs to another user"},
        {"the shared folder itself", base / "sticky",
         "another user can write to " + (base / "sticky").string()},
        {"a file", base / "file", (base / "file").string() + " isn't a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HCPaths::DataFolderCheck checked = HCPaths::check(c.folder);
        if (c.problem.empty()) {
            EXPECT_EQ(checked.refusal, std::nullopt);
            EXPECT_EQ(checked.folder, c.real);
            continue;
        }
        // The refusal names the folder as it was asked for, then the part of the path that breaks
        // the rule. For link-away that is their-open, a folder that the asked path doesn't
        // mention.
        EXPECT_EQ(checked.refusal, "Halcyra won't use " + c.folder.string() +
                                       " as its data folder: " + c.problem + ".");
    }
    // The check made and changed nothing.
    EXPECT_EQ(modeOf(base / "loose"), 0775);
    EXPECT_EQ(modeOf(base / "sticky"), 01777);
    EXPECT_EQ(modeOf(base / "group"), 0770);
    // This path passed the check and the next one was refused, and neither answer may leave a
    // folder behind.
    EXPECT_FALSE(fs::exists(base / "own" / "data"));
    EXPECT_FALSE(fs::exists(base / "their-open" / "new"));
}

// Claiming a data folder, as every program does before it works in one,
// makes it owner-only (created when missing), but only a folder that passed
// the check, and answers the folder it really is.
TEST(HCPaths, AClaimedFolderIsMadeOwnerOnlyOnlyWhenItPasses) {
    hctest::TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    fs::create_directory(tmp / "open");
    // Set apart from the creation, because the umask would cut the bits of a new folder.
    chmod((tmp / "open").c_str(), 0777);
    hctest::writeFile(tmp / "file", "");
    // A folder with 0777 passes when it is the user's own and is then closed, unlike one reached
    // through a parent with such bits. The link case shows that the answer is the resolved path,
    // real/data.
    struct Case {
        const char* what;
        fs::path folder;
        fs::path real;  // empty: refused
    } cases[] = {
        {"a missing folder and its parent", tmp / "a" / "b", tmp / "a" / "b"},
        {"a missing folder through the user's link", tmp / "link" / "data", tmp / "real" / "data"},
        {"a folder that others may write to", tmp / "open", tmp / "open"},
        {"below a file", tmp / "file" / "data", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HCPaths::DataFolderCheck claimed = HCPaths::claim(c.folder);
        if (c.real.empty()) {
            // Only the fact of a refusal is compared here, not its wording.
            EXPECT_NE(claimed.refusal, std::nullopt);
            continue;
        }
        EXPECT_EQ(claimed.refusal, std::nullopt);
        EXPECT_EQ(claimed.folder, c.real);
        EXPECT_TRUE(isFolder(c.real));
        EXPECT_EQ(modeOf(c.real), 0700);
    }
    // The first case made this parent on the way to b, and it has to be as closed as the folder
    // itself.
    EXPECT_EQ(modeOf(tmp / "a"), 0700);
}

TEST(HCPaths, FoldersAreOwnerOnlyWhateverTheUmask) {
    hctest::TempDir tmp;
    // Set after the temporary folder exists, which would otherwise be affected too. A plain mkdir
    // with 0700 would give 0700 & ~0277 = 0500 here, and a user other than root couldn't make y
    // inside such an x.
    const mode_t old = umask(0277);  // would leave new folders read-only
    fs::path folder = HCPaths::ensure(tmp / "x" / "y");
    fs::path staging = StreamingPaths::staging(tmp / "d");
    // The umask belongs to the whole process, so it is put back before anything is compared.
    umask(old);
    EXPECT_EQ(modeOf(tmp / "x"), 0700);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(staging), 0700);
}

TEST(HCPaths, EveryFileLiesInTheDataFolderAndIsNeverCreated) {
    hctest::TempDir tmp;
    fs::path folder = tmp / "data";
    hctest::ScopedEnv env("HC_HOME", folder.string());

    struct Case {
        fs::path (*get)();
        const char* name;
    };
    const Case cases[] = {{&HCPaths::database, "drive.sqlite"},
                          {&HCPaths::sessionFile, "session.json"},
                          {&HCPaths::settingsFile, "settings.json"},
                          {&HCPaths::pendingKeysFile, "pending-keys.json"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder before each case makes every getter create it anew instead of
        // finding the one that the previous getter left.
        fs::remove_all(folder);
        fs::path file = c.get();
        EXPECT_EQ(file, folder / c.name);
        EXPECT_TRUE(isFolder(folder)) << "asking for a file creates the data folder";
        EXPECT_FALSE(fs::exists(file)) << "but never the file";
    }
}

TEST(HCPaths, EmptyOrUnsetHomeFallsBackToTheRealHome) {
    // Declared first, so that it notes which folders are missing before any call below creates
    // them.
    DefaultFolderCleanup cleanup;
    const fs::path expected = fs::path(homeFromUserDatabase()) / ".local/share/Halcyra";
    // With an empty home the expected path would be relative, and the comparisons below would be
    // about the working folder.
    ASSERT_FALSE(homeFromUserDatabase().empty());
    EXPECT_EQ(HCPaths::realHome(), fs::path(homeFromUserDatabase()));
    {
        // The home comes from the user database, not from $HOME.
        hctest::ScopedEnv home("HOME", "/nonexistent-home-for-test");
        EXPECT_EQ(HCPaths::realHome(), fs::path(homeFromUserDatabase()));
    }
    // An empty value has to count as no value. Taken literally, it would put the data into the
    // working folder.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        hctest::ScopedEnv env("HC_HOME", value);
        EXPECT_EQ(HCPaths::shared(), expected);
        EXPECT_EQ(HCPaths::database(), expected / "drive.sqlite");
        EXPECT_TRUE(isFolder(expected));
    }
}

TEST(HCPaths, HomeIsReadAgainAtEveryUse) {
    hctest::TempDir tmp;
    {
        hctest::ScopedEnv env("HC_HOME", (tmp / "one").string());
        EXPECT_EQ(HCPaths::sessionFile(), tmp / "one" / "session.json");
    }
    {
        hctest::ScopedEnv env("HC_HOME", (tmp / "two").string());
        EXPECT_EQ(HCPaths::sessionFile(), tmp / "two" / "session.json");
        EXPECT_EQ(HCPaths::shared(), tmp / "two");
    }
    // Both folders exist at the end: the second setting neither moved nor removed what the first
    // had created.
    EXPECT_TRUE(isFolder(tmp / "one"));
    EXPECT_TRUE(isFolder(tmp / "two"));
}

TEST(HCPaths, OverrideTakesPrecedenceUntilCleared) {
    hctest::TempDir tmp;
    hctest::ScopedEnv env("HC_HOME", (tmp / "env").string());
    // The override is kept in static state that outlives this test object, so it has to be cleared
    // below or later tests would get this folder instead of their own HC_HOME.
    HCPaths::setSharedOverride(tmp / "override");
    EXPECT_EQ(HCPaths::shared(), tmp / "override");
    EXPECT_EQ(HCPaths::database(), tmp / "override" / "drive.sqlite");
    EXPECT_EQ(modeOf(tmp / "override"), 0700);
    HCPaths::setSharedOverride(std::nullopt);
    // Clearing the override brings HC_HOME back, which was set all along.
    EXPECT_EQ(HCPaths::shared(), tmp / "env");
}

TEST(HCPaths, FolderThatCannotBeCreatedIsStillAnswered) {
    hctest::TempDir tmp;
    hctest::writeFile(tmp / "taken", "a file where the folder should be");
    hctest::ScopedEnv env("HC_HOME", (tmp / "taken").string());

    fs::path answered;
    // The assignment stands inside the macro so that the answer is still there to compare
    // afterwards.
    EXPECT_NO_THROW(answered = HCPaths::shared());
    EXPECT_EQ(answered, tmp / "taken");
    EXPECT_EQ(HCPaths::settingsFile(), tmp / "taken" / "settings.json");
    EXPECT_EQ(hctest::readFile(tmp / "taken"), "a file where the folder should be");
    // Below a file nothing can be made either, and still nothing is raised.
    EXPECT_EQ(HCPaths::ensure(tmp / "taken" / "inner"), tmp / "taken" / "inner");
    // The full path is answered though nothing could be made, so a caller learns of the failure
    // only when it uses the path.
    EXPECT_EQ(StreamingPaths::staging(tmp / "taken"), tmp / "taken" / "fs" / "staging");
}

TEST(HCPaths, EnsureLeavesAnExistingFolderAlone) {
    hctest::TempDir tmp;
    fs::create_directory(tmp / "open");
    chmod((tmp / "open").c_str(), 0755);
    hctest::writeFile(tmp / "open" / "keep", "x");
    EXPECT_EQ(HCPaths::ensure(tmp / "open"), tmp / "open");
    // The first use of a data folder would close 0755 to 0700; ensure by itself sets bits only on
    // folders it creates.
    EXPECT_EQ(modeOf(tmp / "open"), 0755);
    EXPECT_EQ(hctest::readFile(tmp / "open" / "keep"), "x");
}

TEST(StreamingPaths, FoldersAreCreatedUnderFsOwnerOnly) {
    struct Case {
        fs::path (*get)(const fs::path&);
        const char* name;
    };
    const Case cases[] = {{&StreamingPaths::staging, "staging"},
                          {&StreamingPaths::outbox, "outbox"},
                          {&StreamingPaths::cache, "cache"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so each function has to make the fs parent itself.
        hctest::TempDir tmp;
        fs::path got = c.get(tmp.path());
        EXPECT_EQ(got, tmp / "fs" / c.name);
        EXPECT_TRUE(isFolder(got));
        EXPECT_EQ(modeOf(tmp / "fs"), 0700);
        EXPECT_EQ(modeOf(got), 0700);
    }
}

TEST(StreamingPaths, EnsureMakesNamedFoldersOwnerOnly) {
    hctest::TempDir tmp;
    // Neither fs nor the folder below it exists yet, so one call makes both.
    fs::path notUploaded = tmp / "fs" / "not uploaded";
    EXPECT_EQ(StreamingPaths::ensure(notUploaded), notUploaded);
    EXPECT_EQ(modeOf(tmp / "fs"), 0700);
    EXPECT_EQ(modeOf(notUploaded), 0700);
}

TEST(StreamingPaths, FoldersDoNotDependOnTheDataFolderSetting) {
    // The daemon works on the folder it was given, whatever HC_HOME says.
    hctest::TempDir tmp;
    hctest::ScopedEnv env("HC_HOME", (tmp / "elsewhere").string());
    EXPECT_EQ(StreamingPaths::outbox(tmp / "given"), tmp / "given" / "fs" / "outbox");
    // Not even an empty folder may appear here, which shows that the data folder was never
    // resolved.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}
