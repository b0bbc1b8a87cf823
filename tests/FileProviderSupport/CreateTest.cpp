// Creating folders and files from the host's templates.

#include "Engine/EngineError.h"
#include "FileProviderSupport/ProviderFixture.h"

namespace providertest {
namespace {

// The content type is what makes this a folder, and no modification time is given.
ItemTemplate folderTemplate(const std::string& parent, const std::string& name) {
    return {"", parent, name, std::string(ContentType::folder), std::nullopt};
}

// The type is PDF whatever the name, so in the refusal cases .DS_Store and ._report.pdf differ
// from an acceptable file by name alone.
ItemTemplate fileTemplate(const std::string& parent, const std::string& name,
                          std::optional<Clock::Date> mtime = std::nullopt) {
    return {"", parent, name, std::string("application/pdf"), mtime};
}

using Create = ProviderTest;

TEST_F(Create, RefusalsComeBeforeAnyRequest) {
    const std::string root(ItemContainer::root);
    const struct {
        const char* what;
        ItemTemplate item;
        int64_t code;
    } cases[] = {
        {".DS_Store", fileTemplate(root, ".DS_Store"), ProviderError::excludedFromSync},
        {"companion", fileTemplate(root, "._report.pdf"), ProviderError::excludedFromSync},
        {"icon folder", folderTemplate(root, "Icon\r"), ProviderError::excludedFromSync},
        {"symbolic link",
         {"", root, "link", std::string(ContentType::symbolicLink), std::nullopt},
         ProviderError::excludedFromSync},
        {"into the trash", fileTemplate(std::string(ItemContainer::trash), "a.pdf"),
         ProviderError::cannotSynchronize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Putting up the session and the previous case may have left requests behind; cleared
        // here, the list checked below holds only what this create sent.
        control().clearRequests();
        ProviderProgress progress;
        EXPECT_EQ(providerErrorCode(
                      [&] { provider_->create(c.item, 0, localFile("x"), false, progress); }),
                  c.code);
        EXPECT_TRUE(control().requests().empty());
    }
    // The refused items left no trace in the mirror either: after all five cases the root has no
    // children.
    EXPECT_EQ(mirror_->childCount("root"), 0);

    // Without a session the sign-in is what is missing, whatever the name.
    SessionStore::clear();
    ProviderProgress progress;
    try {
        // The same name gave excludedFromSync above. Getting signedOut here, as an EngineError,
        // shows that the session is checked before the name.
        provider_->create(fileTemplate(root, ".DS_Store"), 0, std::nullopt, false, progress);
        ADD_FAILURE() << "created without a session";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::signedOut);
    }
}

TEST_F(Create, FoldersAreFoundOrNumbered) {
    const LocalNode photos = folder("root", "photos");
    ProviderProgress progress;
    const std::string root(ItemContainer::root);

    const HCItem found =
        provider_->create(folderTemplate(root, "Photos"), 0, std::nullopt, true, progress);
    // With mayAlreadyExist set, "Photos" is answered by the existing "photos": folder names are
    // matched without regard to case.
    EXPECT_EQ(found.node().id, photos.id);

    const HCItem made =
        provider_->create(folderTemplate(root, "Photos"), 0, std::nullopt, false, progress);
    EXPECT_NE(made.node().id, photos.id);
    // Without that flag the existing folder is not reused, but it still occupies the name in any
    // case, so the new one is numbered and keeps the spelling asked for.
    EXPECT_EQ(made.filename(), "Photos 2");
    EXPECT_TRUE(made.node().isFolder);

    // The working set stands for the root.
    const HCItem inSet =
        provider_->create(folderTemplate(std::string(ItemContainer::workingSet), "Music"), 0,
                          std::nullopt, false, progress);
    EXPECT_EQ(inSet.node().parentId, "root");

    // A file of that name is not the folder asked for.
    putFile("root", "Notes", "n");
    // The flag is set here as well, but only a folder can answer for a folder; the file merely
    // takes the name, which gives "Notes 2".
    const HCItem notes =
        provider_->create(folderTemplate(root, "Notes"), 0, std::nullopt, true, progress);
    EXPECT_TRUE(notes.node().isFolder);
    EXPECT_EQ(notes.filename(), "Notes 2");
}

TEST_F(Create, FilesUploadWithProgress) {
    const LocalNode docs = folder("root", "Docs");
    ProviderProgress progress;
    const HCItem made =
        provider_->create(fileTemplate(docs.id, "report.pdf", Clock::date(1700000000123)), 0,
                          localFile("hello report"), false, progress);
    EXPECT_EQ(made.node().parentId, docs.id);
    EXPECT_EQ(made.filename(), "report.pdf");
    // The time given in the template is kept to the millisecond, not rounded to seconds.
    EXPECT_EQ(made.node().mtime, 1700000000123);
    EXPECT_EQ(readBack(made.node()), "hello report");
    // Progress is counted in bytes: "hello report" has 12.
    EXPECT_EQ(progress.totalUnitCount(), 12);
    EXPECT_EQ(progress.completedUnitCount(), 12);

    // Taken name: numbered.
    const HCItem second = provider_->create(fileTemplate(docs.id, "report.pdf"), 0,
                                            localFile("other"), false, progress);
    // The number goes before the extension, so the file keeps its type.
    EXPECT_EQ(second.filename(), "report 2.pdf");

    // No type at all is a file; no contents is an empty file.
    ProviderProgress emptyProgress;
    const HCItem empty = provider_->create({"", docs.id, "blank", std::nullopt, std::nullopt}, 0,
                                           std::nullopt, false, emptyProgress);
    EXPECT_FALSE(empty.node().isFolder);
    EXPECT_EQ(empty.documentSize(), 0);
    // An empty file has no bytes to count, so the total is 1 rather than 0.
    EXPECT_EQ(emptyProgress.totalUnitCount(), 1);
    EXPECT_TRUE(temporaryFiles().empty());

    // The temporary empty file goes also when the upload fails.
    hctest::ScriptedFault refuse;
    // The fault answers the upload's POST with 403, so create fails with an APIError after it was
    // asked to make an empty file, and the cleanup on that path is what gets checked.
    refuse.path = "/v1/uploads";
    refuse.method = "POST";
    refuse.status = 403;
    control().script(refuse);
    EXPECT_THROW(provider_->create({"", docs.id, "blank2", std::nullopt, std::nullopt}, 0,
                                   std::nullopt, false, emptyProgress),
                 APIError);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(Create, MayAlreadyExistAnswersOnlyTheVerySameFile) {
    const int64_t mtime = 1700000000123;
    const struct {
        const char* what;
        std::string name;
        std::string content;
        int64_t mtime;
        bool mayAlreadyExist;
        bool answersExisting;
        std::string storedAs;
    } cases[] = {
        {"same name, size and time", "report.pdf", "12345", mtime, true, true, "report.pdf"},
        {"another size", "report.pdf", "123456", mtime, true, false, "report 2.pdf"},
        {"same size, other content, 1 ms later", "report.pdf", "54321", mtime + 1, true, false,
         "report 2.pdf"},
        {"name in another case", "Report.pdf", "12345", mtime, true, false, "Report 2.pdf"},
        {"not announced as existing", "report.pdf", "12345", mtime, false, false, "report 2.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a folder of its own, named after the case, so a file stored by one cannot
        // take a name and change the numbering in the next.
        const LocalNode box = folder("root", c.what);
        const LocalNode existing = putFile(box.id, "report.pdf", "12345", Clock::date(mtime));
        ProviderProgress progress;
        // The existing file is always report.pdf with 5 bytes. The content "54321" also has 5, so
        // in that case the time, 1 ms later, is what tells the two apart.
        const HCItem got = provider_->create(fileTemplate(box.id, c.name, Clock::date(c.mtime)), 0,
                                             localFile(c.content), c.mayAlreadyExist, progress);
        EXPECT_EQ(got.node().id == existing.id, c.answersExisting);
        // Unlike a folder, a file whose name differs only in case is not taken for the existing
        // one, yet the names still clash: "Report.pdf" is stored as "Report 2.pdf".
        EXPECT_EQ(got.filename(), c.storedAs);
        // One child means the existing file was returned and nothing was added; two means a new
        // file stands beside it.
        EXPECT_EQ(mirror_->childCount(box.id), c.answersExisting ? 1 : 2);
        if (!c.answersExisting) {
            EXPECT_EQ(readBack(got.node()), c.content);
        }
    }
}

}  // namespace
}  // namespace providertest
