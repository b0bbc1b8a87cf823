// The real sync engine behind ProviderEngine. Every call of the engine made
// by the file-provider logic goes through this one file.

#include <memory>
#include <utility>

#include "Engine/Engine.h"
#include "FileProviderSupport/ProviderEngine.h"

namespace hc {

namespace {

// Shares ownership of one engine and keeps no other state. No method catches anything, so results
// and exceptions reach the provider logic as the engine gives them. Where the engine takes more
// arguments than ProviderEngine offers, the value is fixed here.
class EngineAdapter final : public ProviderEngine {
  public:
    explicit EngineAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    const StoredSession& session() const override { return engine_->session(); }

    void sync() override { engine_->sync(); }

    void download(const LocalNode& node, const std::filesystem::path& destination,
                  const IsCancelled& isCancelled, const Progress& progress) override {
        // The handler holds `progress` by reference, so it is valid only until this call returns;
        // an engine that kept it longer would need a copy. The engine always gets a handler, which
        // is why an empty `progress` is tested inside it. The engine's second number is dropped.
        engine_->download(node, destination, std::nullopt, isCancelled,
                          [&progress](int64_t done, int64_t) {
                              if (progress) progress(done);
                          });
    }

    std::pair<int64_t, int64_t> downloadRange(const LocalNode& node, int64_t offset, int64_t length,
                                              int64_t alignment,
                                              const std::filesystem::path& into) override {
        return engine_->downloadRange(node, offset, length, alignment, into);
    }

    LocalNode createFolderAvoidingConflicts(const std::string& parentId,
                                            const std::string& name) override {
        return engine_->createFolderAvoidingConflicts(parentId, name);
    }

    LocalNode uploadVersion(const Upload& up) override {
        return engine_->upload(up.fileURL, up.parentId, up.name, up.replacing, false, false,
                               up.mtime, std::nullopt, up.isCancelled, progressOf(up));
    }

    LocalNode uploadAvoidingConflicts(const Upload& up) override {
        // Unlike uploadVersion, this road passes no `up.replacing`: a value set there has no
        // effect here.
        return engine_->uploadAvoidingConflicts(up.fileURL, up.parentId, up.name, up.mtime,
                                                up.isCancelled, progressOf(up));
    }

    LocalNode trash(const std::string& id) override { return engine_->trash(id); }

    LocalNode restore(const std::string& id, const std::optional<std::string>& parentId,
                      const std::optional<std::string>& name) override {
        return engine_->restore(id, parentId, name);
    }

    LocalNode restoreAvoidingConflicts(const std::string& id) override {
        return engine_->restoreAvoidingConflicts(id);
    }

    LocalNode move(const std::string& id, const std::string& destination,
                   const std::string& newName) override {
        return engine_->move(id, destination, newName, false);
    }

    LocalNode rename(const std::string& id, const std::string& newName) override {
        return engine_->rename(id, newName);
    }

    LocalNode setModified(const std::string& id, Clock::Date mtime) override {
        return engine_->setModified(id, mtime);
    }

    void purge(const std::string& id) override { engine_->purge(id); }

    DriveShareLink createShareLink(const std::string& nodeId) override {
        return engine_->createShareLink(nodeId);
    }

    // The one call that goes past the engine's own methods to its API client.
    std::vector<ShareRecord> remoteShares() override { return engine_->api()->shares(); }

    void revokeShare(const std::string& shareId) override { engine_->revokeShare(shareId); }

    FileRequest createRequestLink(const std::string& folderId) override {
        return engine_->createRequestLink(folderId);
    }

  private:
    // Without a callback the engine gets an empty handler instead of one that does nothing.
    // Otherwise the callback is copied into the handler, which therefore doesn't depend on `up`
    // staying alive. Only the sent count of the engine's progress is passed on.
    static Engine::ProgressHandler progressOf(const Upload& up) {
        if (!up.progress) return {};
        return [progress = up.progress](const Engine::UploadProgress& p) { progress(p.sent); };
    }

    std::shared_ptr<Engine> engine_;
};

}  // namespace

// Each call of the factory builds a new engine over the mirror it is given; reusing one engine for
// an unchanged session is left to HCProvider::engine().
ProviderEngineFactory realProviderEngineFactory() {
    return [](const StoredSession& session, const std::shared_ptr<DriveMirror>& mirror) {
        return std::make_shared<EngineAdapter>(std::make_shared<Engine>(session, mirror));
    };
}

}  // namespace hc
