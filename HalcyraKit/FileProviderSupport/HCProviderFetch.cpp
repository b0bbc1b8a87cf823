// Fetching a file's decrypted contents, whole or an aligned window, into a
// new file of the host's temporary folder.

#include <fstream>
#include <system_error>

#include "Engine/EngineError.h"
#include "FileProviderSupport/HCProvider.h"
#include "Support/Error.h"

namespace hc {

namespace {

// Removes `file` unless dismissed: a fetch that fails must not leave
// plaintext behind in the temporary folder.
class RemoveOnFailure {
  public:
    explicit RemoveOnFailure(std::filesystem::path file) : file_(std::move(file)) {}
    ~RemoveOnFailure() {
        if (armed_) {
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
        }
    }
    void dismiss() { armed_ = false; }

  private:
    std::filesystem::path file_;
    bool armed_ = true;
};

void createEmptyFile(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("The file couldn't be created in the temporary folder.");
}

}  // namespace

std::pair<std::filesystem::path, HCItem> HCProvider::fetchContents(const ItemIdentifier& identifier,
                                                                   ProviderProgress& progress) {
    HCItem found = item(identifier);
    std::shared_ptr<ProviderEngine> eng = engine();
    const std::filesystem::path url = newTemporaryFile();
    const int64_t size = found.node().size;
    progress.setTotalUnitCount(size < 2 ? 1 : size);
    RemoveOnFailure guard(url);
    eng->download(
        found.node(), url, [&progress] { return progress.isCancelled(); },
        [&progress](int64_t done) { progress.setCompletedUnitCount(done); });
    guard.dismiss();
    return {url, std::move(found)};
}

HCProvider::PartialContents HCProvider::fetchPartialContents(const ItemIdentifier& identifier,
                                                             int64_t offset, int64_t length,
                                                             int64_t alignment) {
    HCItem found = item(identifier);
    const LocalNode& node = found.node();
    if (node.isFolder) throw EngineError::notAFile();
    std::shared_ptr<ProviderEngine> eng = engine();
    const std::filesystem::path url = newTemporaryFile();
    RemoveOnFailure guard(url);
    PartialContents answer{url, found, 0, 0};
    if (node.contentId && node.size > 0 && offset >= node.size) {
        // Nothing of the file lies there: an empty window at its end.
        createEmptyFile(url);
        answer.offset = node.size;
    } else {
        auto [start, windowLength] =
            eng->downloadRange(node, offset, length, alignment < 2 ? 1 : alignment, url);
        answer.offset = start;
        answer.length = windowLength;
    }
    guard.dismiss();
    return answer;
}

}  // namespace hc
