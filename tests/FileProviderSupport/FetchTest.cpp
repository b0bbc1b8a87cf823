// Fetching contents, whole and in aligned windows.

#include <fstream>

#include "Engine/EngineError.h"
#include "FileProviderSupport/FakeEngine.h"
#include "FileProviderSupport/ProviderFixture.h"

namespace providertest {
namespace {

// The tests below expect contents to be fetched in pieces of this size.
constexpr int64_t MiB = 1048576;

// Bytes that differ from piece to piece and within a piece.
std::string pattern(int64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    // The first term repeats every 256 bytes, so alone it would make all pieces alike. The second
    // adds 7 per piece: byte 0 is 0, while byte 1048576 is 7, so a window taken from the wrong
    // piece is noticed.
    for (int64_t i = 0; i < size; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((i * 131 + i / MiB * 7) & 0xff);
    return out;
}

std::string readRange(const std::filesystem::path& file, int64_t offset, int64_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(offset);
    std::string out(static_cast<std::size_t>(length), '\0');
    in.read(out.data(), length);
    // A read that runs past the end of the file gives a shorter string, so a file that is too
    // short fails the comparison instead of matching on padding.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

using Fetch = ProviderTest;

TEST_F(Fetch, WholeFileWithProgress) {
    // One whole piece and a short one of 300 bytes, so the total must follow the file's size and
    // not a multiple of the piece.
    const std::string content = pattern(MiB + 300);
    const LocalNode file = putFile("root", "clip.bin", content);
    ProviderProgress progress;
    auto [url, item] = provider_->fetchContents(file.id, progress);
    EXPECT_EQ(url.parent_path(), temp_.path());
    EXPECT_EQ(hctest::readFile(url), content);
    EXPECT_EQ(item.node().id, file.id);
    EXPECT_EQ(progress.totalUnitCount(), MiB + 300);
    EXPECT_EQ(progress.completedUnitCount(), MiB + 300);

    ProviderProgress again;
    auto [second, ignored] = provider_->fetchContents(file.id, again);
    EXPECT_NE(second, url) << "each fetch has a file of its own";

    const LocalNode empty = putFile("root", "empty.txt", "");
    ProviderProgress emptyProgress;
    auto [emptyURL, emptyItem] = provider_->fetchContents(empty.id, emptyProgress);
    EXPECT_TRUE(std::filesystem::exists(emptyURL));
    EXPECT_EQ(std::filesystem::file_size(emptyURL), 0u);
    // The total is 1 and not 0 for an empty file, although the file written has no bytes.
    EXPECT_EQ(emptyProgress.totalUnitCount(), 1);
}

TEST_F(Fetch, FailedOrCancelledFetchesLeaveNoPlaintext) {
    const LocalNode file = putFile("root", "clip.bin", pattern(2 * MiB));
    ProviderProgress cancelled;
    // Cancelled before the fetch begins, so the outcome doesn't depend on timing.
    cancelled.cancel();
    try {
        provider_->fetchContents(file.id, cancelled);
        ADD_FAILURE() << "a cancelled fetch succeeded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::cancelled);
    }
    EXPECT_TRUE(temporaryFiles().empty());

    // The service refuses the contents for good.
    hctest::ScriptedFault refuse;
    refuse.path = "/v1/content/.*|/storage/objects/.*";
    refuse.status = 404;
    // Enough refusals for both fetches below, even if each one asks several times.
    refuse.times = 20;
    control().script(refuse);
    ProviderProgress progress;
    EXPECT_THROW(provider_->fetchContents(file.id, progress), APIError);
    EXPECT_THROW(provider_->fetchPartialContents(file.id, 0, 10, 1), APIError);
    EXPECT_TRUE(temporaryFiles().empty());

    // A folder has no contents to fetch, and the error is the engine's own kind rather than the
    // service's answer.
    EXPECT_THROW(provider_->fetchPartialContents(folder("root", "F").id, 0, 10, 1), EngineError);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(Fetch, PartialWindowsAreAlignedToWholePieces) {
    // Three whole pieces and half a piece, so that windows can end inside the last one.
    const int64_t size = 3 * MiB + MiB / 2;
    const std::string content = pattern(size);
    const LocalNode file = putFile("root", "movie.mov", content);
    const struct {
        const char* what;
        int64_t offset, length, alignment;
        // The start is rounded down and the end up, to the alignment or to a whole piece if that
        // is larger, and the end is then cut to the file. For offset 3 MiB + 5, length 1 and
        // alignment 2 MiB, the window starts at 2 MiB, its end rounds up to 4 MiB and is cut to
        // 3.5 MiB, which leaves 1.5 MiB. An offset at or past the end gives an empty window at the
        // file's size, without rounding.
        int64_t start, windowLength;
    } cases[] = {
        {"small range, small alignment", 10, 100, 4096, 0, MiB},
        {"2 MiB alignment", 3 * MiB + 5, 1, 2 * MiB, 2 * MiB, size - 2 * MiB},
        {"cut at the end", MiB, MiB, 1, MiB, MiB},
        {"last partial piece", 3 * MiB, MiB, 1, 3 * MiB, MiB / 2},
        {"length 0 served as 1", 5, 0, 1, 0, MiB},
        {"negative offset", -20, 10, 1, 0, MiB},
        {"across two pieces", MiB - 1, 2, 0, 0, 2 * MiB},
        {"at the end", size, 10, 1, size, 0},
        {"past the end", size + 5 * MiB, 10, 4 * MiB, size, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HCProvider::PartialContents got =
            provider_->fetchPartialContents(file.id, c.offset, c.length, c.alignment);
        EXPECT_EQ(got.offset, c.start);
        EXPECT_EQ(got.length, c.windowLength);
        EXPECT_EQ(got.item.node().id, file.id);
        // An empty window still comes with a file, as file_size would throw if there were none.
        if (c.windowLength == 0) {
            EXPECT_EQ(std::filesystem::file_size(got.url), 0u);
        } else {
            // The bytes lie at their own offset in the file and not at its start, so they are read
            // back from c.start. Comparing inside EXPECT_TRUE keeps megabytes of binary out of a
            // failure message.
            EXPECT_TRUE(readRange(got.url, c.start, c.windowLength) ==
                        content.substr(static_cast<std::size_t>(c.start),
                                       static_cast<std::size_t>(c.windowLength)));
        }
    }

    const LocalNode empty = putFile("root", "empty.txt", "");
    const HCProvider::PartialContents none = provider_->fetchPartialContents(empty.id, 0, 10, 1);
    EXPECT_EQ(none.offset, 0);
    EXPECT_EQ(none.length, 0);
    EXPECT_EQ(std::filesystem::file_size(none.url), 0u);
}

TEST_F(Fetch, AFailureAfterPartOfTheFileWasWrittenRemovesIt) {
    // Uploaded through the real engine, so the mirror has a row that the faulty provider can look
    // up.
    LocalNode node = putFile("root", "secret.txt", "plain secret");
    auto fake = std::make_shared<FakeEngine>(session_);
    fake->failWrites = true;
    // Shares the mirror and the temporary directory with the fixture, so temporaryFiles() also
    // sees what this provider leaves behind.
    HCProvider faulty(
        mirror_, [this] { return temp_.path(); }, fake->factory());
    ProviderProgress progress;
    EXPECT_THROW(faulty.fetchContents(node.id, progress), std::runtime_error);
    EXPECT_THROW(faulty.fetchPartialContents(node.id, 0, 5, 1), std::runtime_error);
    // Shows that both fetches got as far as writing, each of them once. Without this the empty
    // directory below could simply mean that nothing had been written.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"download", "downloadRange"}));
    EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
}  // namespace providertest
