// Deleting items: to Recently Deleted, for good, or refused.

#include "FileProviderSupport/ProviderFixture.h"

namespace providertest {
namespace {

// The DELETE requests the service received since the last clear.
int deletes() {
    // Uses the service's own request log, so a removal that returns quietly can still be checked
    // for what it sent.
    int count = 0;
    for (const auto& request : ProviderTest::control().requests())
        if (request.value("method", "") == "DELETE") ++count;
    return count;
}

using Delete = ProviderTest;

TEST_F(Delete, TheRootAndTheContainersAreNeverDeleted) {
    for (const std::string_view container :
         {ItemContainer::root, ItemContainer::trash, ItemContainer::workingSet}) {
        SCOPED_TRACE(std::string(container));
        // The log is emptied for each container, so the emptiness check below speaks for this one
        // removal.
        control().clearRequests();
        // Recursive is true here, so the refusal can't be the directoryNotEmpty one that a
        // non-recursive removal gives.
        EXPECT_EQ(providerErrorCode(
                      [&] { provider_->remove(std::string(container), std::nullopt, true); }),
                  ProviderError::cannotSynchronize);
        EXPECT_TRUE(control().requests().empty());
    }
    EXPECT_FALSE(row("root").isDeleted());
}

TEST_F(Delete, LiveItemsGoToTheTrashThenForGood) {
    const LocalNode file = putFile("root", "a.txt", "a");
    // The row's state picks the step: this first call finds a live file and trashes it. The base
    // names the current content id, so it passes the version check.
    provider_->remove(file.id, ItemVersion{*file.contentId, ""}, false);
    EXPECT_TRUE(row(file.id).isDeleted());
    // The same call on a row that is already trashed purges it.
    provider_->remove(file.id, std::nullopt, false);
    EXPECT_TRUE(row(file.id).purged);

    // Already gone: nothing more is sent.
    control().clearRequests();
    provider_->remove(file.id, std::nullopt, false);
    // An id the mirror has no row for counts as success too: no exception and no DELETE.
    provider_->remove("never-existed", std::nullopt, false);
    EXPECT_EQ(deletes(), 0);

    // A trashed folder is purged with either flag, although it has a child. The directoryNotEmpty
    // refusal concerns live folders with live children.
    for (const bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive" : "not recursive");
        const LocalNode box = folder("root", recursive ? "R" : "N");
        folder(box.id, "child");
        scene_->trash(box.id);
        provider_->remove(box.id, std::nullopt, recursive);
        EXPECT_TRUE(row(box.id).purged);
    }
}

TEST_F(Delete, FoldersWithLiveChildrenNeedARecursiveDeletion) {
    const LocalNode box = folder("root", "Box");
    const LocalNode child = putFile(box.id, "in.txt", "i");
    // The refusal must leave the folder as it was, which the next check confirms.
    EXPECT_EQ(providerErrorCode([&] { provider_->remove(box.id, std::nullopt, false); }),
              ProviderError::directoryNotEmpty);
    EXPECT_FALSE(row(box.id).isDeleted());

    scene_->trash(child.id);
    provider_->remove(box.id, std::nullopt, false);
    EXPECT_TRUE(row(box.id).isDeleted()) << "trashed children don't count";

    const LocalNode full = folder("root", "Full");
    putFile(full.id, "in.txt", "i");
    provider_->remove(full.id, std::nullopt, true);
    EXPECT_TRUE(row(full.id).isDeleted());
}

TEST_F(Delete, AFileChangedSinceTheBaseVersionStays) {
    OtherDevice other = otherDevice();
    const struct {
        const char* what;
        // Called with the node as first uploaded, so its content id is that of v1 even after the
        // other device has replaced it.
        std::function<std::optional<ItemVersion>(const LocalNode&)> base;
        bool rejected;
    } cases[] = {
        {"old version",
         [](const LocalNode& n) {
             return ItemVersion{*n.contentId, "1-0-0"};
         },
         true},
        {"no base", [](const LocalNode&) { return std::nullopt; }, false},
        {"folder base",
         [](const LocalNode&) {
             return ItemVersion{"folder", ""};
         },
         false},
        {"base not text",
         [](const LocalNode&) {
             // 0xC3 opens a two-byte UTF-8 sequence and 0x28 can't continue it, so this base is
             // not valid text. Like "folder" or a missing base, it names no version to compare,
             // and the deletion goes ahead.
             return ItemVersion{"\xc3\x28", ""};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LocalNode mine = putFile("root", std::string(c.what) + ".txt", "v1");
        // The other device has to learn of the new file before it can replace it by id.
        other.engine->sync();
        // This side is not synced afterwards, so its mirror still holds v1 when remove is called.
        // The rejection depends on remove finding out about v2 by itself.
        other.engine->upload(localFile("v2"), "root", mine.name, mine.id);
        const auto code =
            providerErrorCode([&] { provider_->remove(mine.id, c.base(mine), false); });
        EXPECT_EQ(code, c.rejected ? std::optional(ProviderError::deletionRejected) : std::nullopt);
        EXPECT_EQ(row(mine.id).isDeleted(), !c.rejected);
    }
}

TEST_F(Delete, ANodeThatVanishesMeanwhileCountsAsDeleted) {
    const LocalNode file = putFile("root", "a.txt", "a");
    // Answers the DELETE for this one node, so the removal fails at the service while the mirror
    // still shows a live file.
    hctest::ScriptedFault gone;
    gone.path = "/v1/nodes/" + file.id;
    gone.method = "DELETE";
    gone.status = 404;
    gone.error = "not_found";
    control().script(gone);
    EXPECT_NO_THROW(provider_->remove(file.id, std::nullopt, false));

    // A 403 says nothing about the node being gone, so unlike the 404 it must reach the caller.
    gone.status = 403;
    gone.error = "forbidden";
    control().script(gone);
    EXPECT_THROW(provider_->remove(file.id, std::nullopt, false), APIError);
}

}  // namespace
}  // namespace providertest
