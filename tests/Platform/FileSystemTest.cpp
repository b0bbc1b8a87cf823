// The file layer: the POSIX implementation's contract, and the fault-injecting
// one (injected errors, torn writes, simulated crashes) that the other tests
// use to show what survives a full disk or a crash.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "Platform/FaultyFileSystem.h"
#include "Platform/FileSystem.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace hc;

// Sorted because directory_iterator promises no order, and the tests compare the result with a
// fixed list.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileSystem, ReadsAndWritesWholeBuffersAtOffsets) {
    hctest::TempDir tmp;
    FileSystem& files = posixFileSystem();
    UniqueFd fd = files.open(tmp / "a", O_RDWR | O_CREAT | O_EXCL, 0600);
    files.write(fd.get(), "hello world");
    // One byte at offset 6 is replaced, the "w" of "world"; the size stays 11.
    files.pwrite(fd.get(), "W", 1, 6);
    char buffer[32] = {};
    // The buffer has room for 32 bytes and the file holds 11, so the short count tells that the
    // end was reached.
    EXPECT_EQ(files.pread(fd.get(), buffer, sizeof buffer, 0), 11u) << "short only at the end";
    EXPECT_EQ(std::string(buffer, 11), "hello World");
    // An offset past the end reads as zero bytes and is not an error.
    EXPECT_EQ(files.pread(fd.get(), buffer, 4, 100), 0u);
    files.truncate(fd.get(), 5);
    EXPECT_EQ(files.stat(fd.get()).size, 5);
    files.fsync(fd.get());
    files.close(std::move(fd));
    EXPECT_EQ(files.readFile(tmp / "a"), "hello");
    // For readFile a missing file is an answer, nullopt, while a failing open throws FileError.
    EXPECT_EQ(files.readFile(tmp / "missing"), std::nullopt);

    try {
        files.open(tmp / "a", O_WRONLY | O_CREAT | O_EXCL);
        FAIL() << "O_EXCL opened an existing file";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), EEXIST);
        // The same failure can be told by errno or by the broader kind, and the path says which
        // file was meant.
        EXPECT_EQ(e.errorKind(), ErrorKind::exists);
        EXPECT_EQ(e.path(), tmp / "a");
    }
}

TEST(FileSystem, NamesFoldersAndTimes) {
    hctest::TempDir tmp;
    FileSystem& files = posixFileSystem();
    files.makeFolders(tmp / "x" / "y" / "z", 0700);
    EXPECT_FALSE(files.makeFolder(tmp / "x", 0700)) << "an existing folder is not an error";
    // The mode applies to the folders made on the way, not just to the last one, and it compares
    // equal to the bare permission bits without the file type.
    EXPECT_EQ(files.stat(tmp / "x" / "y")->mode, 0700u);
    files.replaceAtomically("1", tmp / "x" / "f");
    files.touch(tmp / "x" / "empty");
    std::vector<DirectoryEntry> listed = files.list(tmp / "x");
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // The list stays at one level: "z" lies inside "y" and is not in it, nor are "." and "..".
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "empty");
    EXPECT_EQ(listed[1].name, "f");
    EXPECT_EQ(listed[2].name, "y");
    EXPECT_EQ(listed[2].type, FileType::directory);

    files.setTimes(tmp / "x" / "f", timespec{1000, 5}, timespec{2000, 7});
    // Looking up a path gives an optional, empty when nothing is there; the overload for an open
    // descriptor returns the values directly.
    const FileStat st = *files.stat(tmp / "x" / "f");
    EXPECT_EQ(st.accessTime.tv_sec, 1000);
    EXPECT_EQ(st.modificationTime.tv_sec, 2000);
    EXPECT_EQ(st.modificationTime.tv_nsec, 7);
    EXPECT_EQ(st.size, 1);
    EXPECT_GT(files.space(tmp.path()).available, 0);

    files.rename(tmp / "x" / "f", tmp / "x" / "g");
    // The three outcomes of remove: true when something was removed, false when nothing was there,
    // and an exception when the entry can't be removed.
    EXPECT_TRUE(files.remove(tmp / "x" / "g"));
    EXPECT_FALSE(files.remove(tmp / "x" / "g"));
    EXPECT_THROW(files.remove(tmp / "x"), FileError) << "a folder with entries stays";
    // The count includes the folder itself: "x", "empty", "y" and "z" make 4, as "g" was removed
    // above.
    EXPECT_EQ(files.removeAll(tmp / "x"), 4u);
    EXPECT_FALSE(files.stat(tmp / "x").has_value());
}

TEST(FileSystem, CloneCopiesEveryByteAndAnonymousFilesGetANameOnlyWhenLinked) {
    hctest::TempDir tmp;
    FileSystem& files = posixFileSystem();
    std::string bytes(3 << 20, '\0');
    // The second term shifts the pattern by one at each 4096 bytes. With i * 7 alone every block
    // would look the same, and a block copied to its neighbour's place would go unnoticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    files.replaceAtomically(bytes, tmp / "source");
    UniqueFd from = files.open(tmp / "source", O_RDONLY);
    UniqueFd to = files.open(tmp / "copy", O_RDWR | O_CREAT, 0600);
    files.write(to.get(), std::string(5 << 20, 'x'));  // longer than the source: cut back
    files.clone(from.get(), to.get());
    // Closed through the file layer rather than by the destructor, so that an error on closing
    // would be reported.
    files.close(std::move(to));
    EXPECT_EQ(files.readFile(tmp / "copy"), bytes);

    // O_TMPFILE takes a folder and opens a file in it that has no name. The listing has to come
    // before link(), which gives the file its name.
    UniqueFd anonymous = files.open(tmp.path(), O_TMPFILE | O_RDWR, 0600);
    files.write(anonymous.get(), "staged");
    EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"copy", "source"}));
    files.link(anonymous.get(), tmp / "staged");
    EXPECT_EQ(files.readFile(tmp / "staged"), "staged");
}

// Every step of replaceAtomically that can fail leaves the old file whole and
// no temporary file behind.
TEST(FaultyFileSystem, ReplaceAtomicallyKeepsTheOldFileWhenAnyStepFails) {
    // A failing folder sync isn't among the rows: by then the rename has happened and the new file
    // is in place. A later test covers that case.
    struct Case {
        const char* name;
        FileFault fault;
    };
    const Case cases[] = {
        {"create fails, disk full", {FileOp::open, ENOSPC}},
        {"write fails, disk full", {FileOp::write, ENOSPC}},
        {"short write, then disk full", {FileOp::write, ENOSPC, "", 0, 1, /*shortWrite=*/true}},
        {"write fails, I/O error", {FileOp::write, EIO}},
        {"fsync fails", {FileOp::fsync, EIO}},
        {"close fails", {FileOp::close, EIO}},
        {"rename fails", {FileOp::rename, EIO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hctest::TempDir tmp;
        FaultyFileSystem files;
        // Written before the fault is injected, so that the fault can strike nothing but the
        // second replacement.
        files.replaceAtomically("old contents", tmp / "settings.json");
        files.inject(c.fault);
        try {
            files.replaceAtomically(std::string(10000, 'n'), tmp / "settings.json");
            ADD_FAILURE() << "the fault was not reported";
        } catch (const FileError& e) {
            // The error of the failed step must arrive unchanged, whatever the clean-up calls on
            // the way out.
            EXPECT_EQ(e.code(), c.fault.error);
            EXPECT_EQ(e.errorKind(), errnoKind(c.fault.error));
        }
        // Shows that the planned step was reached and that the exception didn't come from
        // somewhere else.
        EXPECT_EQ(files.faultsHit(), 1);
        EXPECT_EQ(hctest::readFile(tmp / "settings.json"), "old contents");
        EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"settings.json"});
        // And a crash right after changes nothing: the old file was durable.
        files.crash();
        EXPECT_EQ(hctest::readFile(tmp / "settings.json"), "old contents");
        EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"settings.json"});
    }
}

TEST(FaultyFileSystem, FaultsMatchByPathAndCount) {
    hctest::TempDir tmp;
    FaultyFileSystem files;
    // Lets one matching open pass, then fails two. The four writes of b.json therefore succeed,
    // fail, fail and succeed, and the write of a.json doesn't use up the pass.
    files.inject({FileOp::open, EIO, "b.json", 1, 2});
    files.replaceAtomically("a", tmp / "a.json");  // other path: not counted
    files.replaceAtomically("b", tmp / "b.json");  // skipped once
    EXPECT_THROW(files.replaceAtomically("b", tmp / "b.json"), FileError);
    EXPECT_THROW(files.replaceAtomically("b", tmp / "b.json"), FileError);
    files.replaceAtomically("b2", tmp / "b.json");  // the two failures are used up
    EXPECT_EQ(files.faultsHit(), 2);
    EXPECT_EQ(hctest::readFile(tmp / "b.json"), "b2");
}

// What a crash leaves, step by step of the usual ways to write a file.
TEST(FaultyFileSystem, CrashDropsWhatWasNotSynced) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the steps capture nothing; they get the file
        // system and the folder as arguments.
        void (*steps)(FileSystem&, const fs::path&);
        std::optional<std::string> after;  // contents of "f" after the crash; nullopt: no file
    };
    const Case cases[] = {
        {"written, never synced",
         [](FileSystem& files, const fs::path& dir) {
             UniqueFd fd = files.open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
             files.write(fd.get(), "new");
         },
         std::nullopt},
        {"file synced, folder not: the name is lost",
         [](FileSystem& files, const fs::path& dir) {
             UniqueFd fd = files.open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
             files.write(fd.get(), "new");
             // fsync covers the bytes of the file but not its entry in the folder, so after the
             // crash nothing leads to them.
             files.fsync(fd.get());
         },
         std::nullopt},
        {"folder synced, file not: the name stays, the bytes do not",
         [](FileSystem& files, const fs::path& dir) {
             UniqueFd fd = files.open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
             files.write(fd.get(), "new");
             // The reverse case: the entry is durable, but neither length nor bytes were synced,
             // which leaves an empty file.
             files.syncFolder(dir);
         },
         std::string()},
        {"both synced",
         [](FileSystem& files, const fs::path& dir) {
             UniqueFd fd = files.open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
             files.write(fd.get(), "new");
             files.fsync(fd.get());
             files.syncFolder(dir);
         },
         "new"},
        {"bytes appended after the last fsync are lost",
         [](FileSystem& files, const fs::path& dir) {
             UniqueFd fd = files.open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
             files.write(fd.get(), "new");
             files.fsync(fd.get());
             files.syncFolder(dir);
             // The file reads "new and more" before the crash and goes back to the three bytes it
             // had at the fsync.
             files.write(fd.get(), " and more");
         },
         "new"},
        {"replaced atomically",
         [](FileSystem& files, const fs::path& dir) { files.replaceAtomically("new", dir / "f"); },
         "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hctest::TempDir tmp;
        FaultyFileSystem files;
        c.steps(files, tmp.path());
        files.crash();
        // An empty string is still a value, so the row that expects an empty file comes here and
        // not to the branch for no file.
        if (c.after) {
            EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"f"});
            EXPECT_EQ(hctest::readFile(tmp / "f"), *c.after);
        } else {
            EXPECT_TRUE(names(tmp.path()).empty());
        }
    }
}

TEST(FaultyFileSystem, ACrashBeforeTheFolderSyncUndoesTheRenameAndKeepsTheOldFile) {
    hctest::TempDir tmp;
    // Written past `files`, which therefore has no unsynced change on record for it that a crash
    // could undo.
    hctest::writeFile(tmp / "report.pdf", "old version");  // durable: there before the test
    FaultyFileSystem files;
    files.inject({FileOp::syncFolder, EIO});
    TemporaryFileOptions options;
    options.tag = "part";
    TemporaryFile temp(files, tmp / "report.pdf", options);
    files.write(temp.fd(), "new version");
    // The fault comes after the rename, so commit() throws although the new file can already be
    // read. An exception from it doesn't tell which version is in place.
    EXPECT_THROW(temp.commit(), FileError);
    EXPECT_EQ(hctest::readFile(tmp / "report.pdf"), "new version") << "renamed before the crash";
    files.crash();
    EXPECT_EQ(hctest::readFile(tmp / "report.pdf"), "old version");
    // Neither name change reached the disk: the temporary file's name is gone too.
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"report.pdf"});
}

TEST(FaultyFileSystem, CrashRestoresRemovedFilesAndDropsNewFolders) {
    hctest::TempDir tmp;
    hctest::writeFile(tmp / "keep", "kept");
    FaultyFileSystem files;
    files.remove(tmp / "keep");
    files.makeFolders(tmp / "new" / "deeper");
    // The replacement makes the file durable within "deeper", but the names of "new" and "deeper"
    // were never synced in their parents, so the crash takes the whole branch.
    files.replaceAtomically("inside", tmp / "new" / "deeper" / "file");
    files.crash();
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"keep"});
    EXPECT_EQ(hctest::readFile(tmp / "keep"), "kept");

    files.remove(tmp / "keep");
    // The one step that differs from the first removal, and it decides whether the file comes
    // back.
    files.syncFolder(tmp.path());
    files.crash();
    EXPECT_TRUE(names(tmp.path()).empty()) << "a synced removal is durable";
}

TEST(FaultyFileSystem, ScopedInstallReachesLibraryCode) {
    FaultyFileSystem files;
    EXPECT_EQ(&fileSystem(), &posixFileSystem());
    {
        // The scope holds a reference to `files`, so `files` has to outlive it; leaving the block
        // puts the previous file system back.
        ScopedFileSystem scope(files);
        EXPECT_EQ(&fileSystem(), &files);
    }
    EXPECT_EQ(&fileSystem(), &posixFileSystem());
}

}  // namespace
