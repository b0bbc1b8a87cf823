// Engine::upload: from the local file to the node the server returns.
//
// The road: read the file's metadata, record a queued transfer, resume the
// stored session of this very file or start a new one with a fresh key, send
// the parts the server lacks in lanes, report directly sent parts, complete
// (renaming on a name conflict when asked, resending through the server when
// storage could not assemble direct parts), store the node in the mirror.

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "API/APIError.h"
#include "Direct/DirectTransport.h"
#include "Direct/DirectUpload.h"
#include "Engine/Engine.h"
#include "Engine/UploadInternals.h"
#include "Platform/Log.h"
#include "Session/SettingsStore.h"
#include "Support/NameKey.h"
#include "Support/Retry.h"
#include "Support/Task.h"

namespace hc {

namespace {

const Logger& uploadLog() {
    static const Logger* log = new Logger("app.halcyra.kit", "upload");
    return *log;
}

using uploads::FileIdentity;
using uploads::PartLayout;
using State = TransferRecord::State;

constexpr const char* kAssembleReason = "storage couldn't assemble parts sent to it directly";

// Thrown inside one run when the file changed before parts sealed under its
// key would be sealed again: the session is gone and the upload starts over.
struct StartOver {};

bool transient(const std::exception& error) {
    return isTransientFailure(error);
}

// The service is still busy with this session (joining its parts).
bool isBusy(const APIError& error) {
    return error.status == 409 && error.code == "busy";
}

// Runs `call` again while the service answers that the session is busy, with
// waits from 0.5 s doubling up to 5 s, for up to about 5 minutes; then the
// busy answer passes on.
template <class F>
auto waitingOutBusy(F&& call) {
    constexpr auto longest = std::chrono::milliseconds(5000);
    constexpr auto patience = std::chrono::minutes(5);
    auto wait = std::chrono::milliseconds(500);
    std::chrono::milliseconds waited{0};
    for (;;) {
        try {
            return call();
        } catch (const APIError& error) {
            if (!isBusy(error) || waited >= patience) throw;
        }
        sleepFor(wait);
        waited += wait;
        wait = std::min(wait * 2, longest);
    }
}

class UploadRun {
  public:
    UploadRun(Engine& engine, const Engine::UploadRequest& request)
        : engine_(engine),
          api_(*engine.api()),
          mirror_(*engine.mirror()),
          file_(request.file),
          parentId_(request.parentId),
          name_(request.name),
          replacing_(request.replacing),
          replaceByName_(request.replaceByName),
          autoRename_(request.autoRename),
          mtime_(request.mtime),
          transferIdArg_(request.transferId),
          isCancelled_(request.isCancelled),
          progress_(request.progress),
          nameAtEnd_(request.nameAtEnd),
          completing_(request.completing),
          baseContentId_(request.replacing ? request.baseContentId : std::nullopt) {}

    ~UploadRun() {
        if (running_) engine_.markSessionRunning(*running_, false);
    }
    UploadRun(const UploadRun&) = delete;
    UploadRun& operator=(const UploadRun&) = delete;

    LocalNode run();

    // Writes the transfer row as failed with `text`.
    void fail(const std::string& text) { writeRow(State::failed, sent_, text); }

  private:
    // What the resume check found: no session to resume, a session to go on
    // with, or one the service already completed.
    enum class Resume { none, resumed, settled };

    void writeRow(State state, int64_t done, const std::optional<std::string>& error = {});
    Resume resume();
    std::optional<LocalNode> settle(const std::string& contentId);
    void startNew();
    void checkLayout(bool resumed);
    void send(const std::vector<int64_t>& parts, const std::shared_ptr<DirectUpload>& direct);
    void sendParts(const std::vector<int64_t>& parts, const std::shared_ptr<DirectUpload>& direct);
    LocalNode complete();
    // Throws the base-changed refusal when the change feed shows that the
    // replaced node holds other content than baseContentId_.
    void checkBase();
    [[noreturn]] void refuseChangedBase(const APIError& error);
    void discard();
    void deleteStoredRow(const std::string& key);
    bool cancelledByCaller() const { return isCancelled_ && isCancelled_(); }
    [[noreturn]] void cancelNow(TaskGroup<int64_t>& group);

    Engine& engine_;
    APIClient& api_;
    DriveMirror& mirror_;
    const std::filesystem::path file_;
    const std::string parentId_;
    const std::string name_;
    const std::optional<std::string> replacing_;
    const bool replaceByName_;
    const bool autoRename_;
    const std::optional<Clock::Date> mtime_;
    const std::optional<std::string> transferIdArg_;
    const Engine::CancelTest isCancelled_;
    const Engine::ProgressHandler progress_;
    const std::function<std::optional<std::string>()> nameAtEnd_;
    const std::function<void(const std::string&)> completing_;
    const std::optional<std::string> baseContentId_;

    // Which candidate of name_ this run is at (1: the name itself). One count
    // for the conflicts at the start and at completion, so a name is numbered
    // once ("Report 3.pdf", never "Report 2 2.pdf") and at most
    // Engine::maxNameAttempts names are tried.
    int nameNumber_ = 1;
    bool takeNextName(const APIError& error) {
        // A busy session is no name taken.
        if (!autoRename_ || replacing_ || !error.isConflict() || isBusy(error)) return false;
        if (nameNumber_ >= Engine::maxNameAttempts) return false;
        ++nameNumber_;
        return true;
    }

    FileIdentity identity_;
    int64_t size_ = 0;
    int64_t mtimeMs_ = 0;
    std::string prefix_;
    std::string storedKey_;
    std::string transferId_;
    int64_t startMs_ = 0;
    UploadSession session_;
    std::optional<HCCrypto::SymmetricKey> fileKey_;
    PartLayout layout_;
    int64_t lanes_ = 1;
    int64_t sent_ = 0;
    std::shared_ptr<DirectTransport> transport_;
    std::shared_ptr<DirectUpload> direct_;
    std::optional<LocalNode> settled_;
    // The name the file got on the drive, once it has one; the transfer row
    // shows it (a numbered or renamed name, not the one asked for).
    std::optional<std::string> storedName_;
    // The session this run marked as running on the engine.
    std::optional<std::string> running_;
    void markRunning(const std::string& uploadId) {
        if (running_) engine_.markSessionRunning(*running_, false);
        engine_.markSessionRunning(uploadId, true);
        running_ = uploadId;
    }
};

void UploadRun::writeRow(State state, int64_t done, const std::optional<std::string>& error) {
    TransferRecord row;
    row.id = transferId_;
    row.nodeId = replacing_;
    row.name = storedName_.value_or(Engine::numbered(name_, nameNumber_));
    row.kind = TransferRecord::Kind::upload;
    row.total = size_;
    row.done = done;
    row.state = state;
    row.error = error;
    row.updatedAt = Clock::nowMs();
    row.createdAt = startMs_;
    mirror_.upsertTransfer(row, true);
}

void UploadRun::deleteStoredRow(const std::string& key) {
    try {
        mirror_.db()->run("DELETE FROM uploads WHERE local_key=?", {key});
    } catch (...) {
        dropUnlessCancelled(uploadLog(), "cannot forget a stored upload session");
    }
}

void UploadRun::discard() {
    deleteStoredRow(storedKey_);
    try {
        api_.abortUpload(session_.uploadId);
    } catch (...) {
        dropUnlessCancelled(uploadLog(), "cannot abort an upload session");
    }
}

UploadRun::Resume UploadRun::resume() {
    std::optional<DriveMirror::PendingUpload> row = mirror_.pendingUpload(storedKey_);
    if (!row) return Resume::none;
    markRunning(row->uploadId);
    try {
        std::optional<Bytes> wrapped = fromBase64URL(row->wrappedKey);
        if (!wrapped) return Resume::none;
        HCCrypto::SymmetricKey key = HCCrypto::unwrapFileKey(*wrapped, engine_.keys().subkeys());
        // While the service is still joining the parts, its answer is awaited.
        UploadSession status = waitingOutBusy([&] { return api_.uploadStatus(row->uploadId); });
        session_ = std::move(status);
        fileKey_.emplace(key);
        return Resume::resumed;
    } catch (const APIError& error) {
        // Still busy after waiting: a new session could end as a second copy.
        if (isBusy(error)) {
            fail(error.what());
            throw;
        }
        // A session that is over may have been completed by a call whose
        // answer never arrived: then its node is the upload's result.
        if (error.status == 404) {
            if (std::optional<LocalNode> node = settle(row->contentId)) {
                settled_ = std::move(node);
                return Resume::settled;
            }
        }
        return Resume::none;
    } catch (...) {
        // A session the server no longer has, or a key this account can't
        // open: a new session replaces the row. A cancellation is no reason.
        if (hc::isCancelled()) throw;
        dropUnlessCancelled(uploadLog(), "a stored upload session can't be resumed");
        return Resume::none;
    }
}

std::optional<LocalNode> UploadRun::settle(const std::string& contentId) {
    // Only the change feed tells whether the session made a node: when it
    // can't be read (or recorded, on a full disk) the session's row stays
    // and the call fails, for a later one to settle; a new session now
    // could make a second file of the same bytes.
    engine_.sync();
    std::optional<LocalNode> found = mirror_.nodeByContentId(contentId);
    if (!found) return std::nullopt;
    mirror_.removePendingUpload(storedKey_);
    storedName_ = found->name;
    writeRow(State::done, size_);
    return found;
}

void UploadRun::startNew() {
    // Sessions of the same target and name under another size, time or file
    // state can never be resumed now.
    for (const auto& stale : mirror_.pendingUploads(prefix_)) {
        if (stale.localKey == storedKey_) continue;
        // The key of another name can begin with this one's ("a" and "a|1|2"):
        // only sessions of this very target count.
        if (stale.parentId != parentId_ || stale.nodeId != replacing_ ||
            nameKey(stale.name) != nameKey(name_) || engine_.sessionRunning(stale.uploadId))
            continue;
        deleteStoredRow(stale.localKey);
        try {
            api_.abortUpload(stale.uploadId);
        } catch (...) {
            dropUnlessCancelled(uploadLog(), "cannot abort a stale upload session");
        }
    }

    HCCrypto::SymmetricKey key = HCCrypto::randomKey();
    const auto& subkeys = engine_.keys().subkeys();
    std::string wrapped = base64URL(HCCrypto::wrapFileKey(key, subkeys));
    // A version under the name its node is shown by, where that name is the
    // service's repaired for display, goes under the service's own: a new
    // version never renames a node nobody renamed.
    const std::optional<RemoteNode> kept =
        replacing_ ? engine_.recordOfRepairedName(*replacing_, parentId_, name_) : std::nullopt;
    for (;;) {
        const std::string name = Engine::numbered(name_, nameNumber_);
        const std::string nameEnc = kept ? kept->nameEnc : HCCrypto::encryptName(name, subkeys);
        const std::string nameTag =
            kept ? kept->nameTag : HCCrypto::nameTag(parentId_, name, subkeys);
        try {
            session_ = api_.startUpload(replacing_, parentId_, nameEnc, nameTag, size_, wrapped,
                                        mtimeMs_, replaceByName_);
            // Before its row is stored, where another run could see it.
            markRunning(session_.uploadId);
            break;
        } catch (const APIError& error) {
            if (!takeNextName(error)) throw;
        }
    }
    session_.parts = std::vector<UploadPart>{};
    fileKey_.emplace(key);
    checkLayout(false);

    DriveMirror::PendingUpload pending;
    pending.localKey = storedKey_;
    pending.uploadId = session_.uploadId;
    pending.contentId = session_.contentId;
    pending.wrappedKey = wrapped;
    pending.nodeId = replacing_;
    pending.parentId = parentId_;
    pending.name = name_;
    pending.size = size_;
    pending.createdAt = Clock::nowMs();
    mirror_.savePendingUpload(pending);
}

void UploadRun::checkLayout(bool resumed) {
    layout_ = PartLayout::of(size_, session_.partSize, session_.partCount);
    if (layout_.fitsFile()) return;
    if (resumed) {
        discard();
    } else {
        try {
            api_.abortUpload(session_.uploadId);
        } catch (...) {
            dropUnlessCancelled(uploadLog(), "cannot abort an upload session");
        }
    }
    EngineError error = EngineError::integrity(Engine::sessionMismatchText);
    writeRow(State::failed, sent_, error.what());
    throw error;
}

LocalNode UploadRun::run() {
    // 1. What the file is now.
    identity_ = FileIdentity::ofPath(file_);
    size_ = identity_.size;
    mtimeMs_ = mtime_ ? Clock::ms(*mtime_) : identity_.mtimeNs / 1'000'000;

    // 2, 3. Its key and the transfer id.
    prefix_ = uploads::localKeyPrefix(replacing_, parentId_, name_);
    const std::string key = uploads::localKey(prefix_, size_, mtimeMs_);
    storedKey_ = uploads::storedLocalKey(key, identity_);
    transferId_ = transferIdArg_.value_or(uploads::transferIdFor(key));

    // 4.
    startMs_ = Clock::nowMs();
    writeRow(State::queued, 0);

    // 5 to 7. Resume this very file's session, or start a new one; a session
    // the service already completed is the upload's end.
    switch (resume()) {
        case Resume::settled:
            return *settled_;
        case Resume::resumed:
            checkLayout(true);
            break;
        case Resume::none:
            startNew();
            break;
    }

    // 8. What the server holds and what is missing.
    std::set<int64_t> held;
    if (session_.parts) {
        for (const auto& part : *session_.parts) held.insert(part.n);
    }
    int64_t already = 0;
    for (int64_t n : held) {
        if (n >= 1 && n <= layout_.partCount) already += layout_.plainBytes(n);
    }
    std::vector<int64_t> missing;
    for (int64_t n = 1; n <= layout_.partCount; ++n) {
        if (!held.count(n)) missing.push_back(n);
    }

    // 9.
    sent_ = already;
    if (progress_) progress_({sent_, size_});
    writeRow(State::active, sent_);

    // 10. Lanes within the memory budget.
    const Engine::Options options = engine_.options();
    const int64_t byBudget = options.uploadMemoryBudget / std::max<int64_t>(1, layout_.partSize);
    lanes_ = std::max<int64_t>(1, std::min<int64_t>(options.uploadLanes, byBudget));

    // 11. Straight to storage when the transport allows.
    transport_ = engine_.direct();
    if (transport_ && !missing.empty() && transport_->isSupported(api_)) {
        direct_ = DirectUpload::make(engine_.api(), transport_, session_.uploadId, missing);
    }

    // 12, 13.
    if (!missing.empty()) send(missing, direct_);
    if (direct_) {
        try {
            direct_->flush();
        } catch (const std::exception& error) {
            writeRow(State::failed, sent_, error.what());
            throw;
        }
    }
    return complete();
}

void UploadRun::send(const std::vector<int64_t>& parts,
                     const std::shared_ptr<DirectUpload>& direct) {
    try {
        sendParts(parts, direct);
    } catch (const EngineError& error) {
        // A cancellation through isCancelled has written its row already.
        if (error.kind() != EngineError::Kind::cancelled) {
            writeRow(State::failed, sent_, error.what());
        }
        throw;
    } catch (const std::exception& error) {
        if (direct) {
            try {
                direct->flush();
            } catch (...) {
                dropUnlessCancelled(uploadLog(), "cannot report direct parts");
            }
        }
        writeRow(State::failed, sent_, error.what());
        throw;
    }
}

void UploadRun::cancelNow(TaskGroup<int64_t>& group) {
    group.cancel();
    discard();
    writeRow(State::failed, sent_, "Cancelled");
    throw EngineError::cancelled();
}

void UploadRun::sendParts(const std::vector<int64_t>& parts,
                          const std::shared_ptr<DirectUpload>& direct) {
    TaskGroup<int64_t> group(static_cast<std::size_t>(lanes_));
    std::size_t next = 0;
    auto startNext = [&] {
        uploads::PartJob job;
        job.n = parts[next++];
        job.file = file_;
        job.layout = layout_;
        job.fileKey = &*fileKey_;
        job.uploadId = session_.uploadId;
        job.direct = direct;
        job.identity = identity_;
        group.spawn([this, job = std::move(job)] { return uploads::sendPart(engine_, job); });
    };
    while (next < parts.size() && static_cast<int64_t>(next) < lanes_) startNext();

    for (;;) {
        std::optional<int64_t> finished = group.next();
        if (!finished) return;
        sent_ += *finished;
        if (progress_) progress_({sent_, size_});
        writeRow(State::active, sent_);
        if (cancelledByCaller()) cancelNow(group);

        while (SettingsStore::load().isPaused()) {
            writeRow(State::paused, sent_);
            if (cancelledByCaller()) cancelNow(group);
            sleepFor(std::chrono::seconds(2));
        }
        engine_.limiter().set(SettingsStore::load().uploadBytesPerSecond());

        if (next < parts.size()) startNext();
    }
}

void UploadRun::checkBase() {
    if (!baseContentId_) return;
    try {
        engine_.sync();
    } catch (...) {
        // The completion carries the base for the service to check anyway.
        dropUnlessCancelled(uploadLog(), "cannot read the change feed before completing");
        return;
    }
    std::optional<LocalNode> node = mirror_.node(*replacing_);
    if (node && node->contentId && *node->contentId != *baseContentId_) {
        refuseChangedBase(APIError(412, Engine::baseChangedCode, Engine::baseChangedText));
    }
}

void UploadRun::refuseChangedBase(const APIError& error) {
    // The session can only make a version of that node: it goes, and the
    // caller decides where these bytes belong now.
    discard();
    writeRow(State::failed, sent_, error.what());
    throw error;
}

LocalNode UploadRun::complete() {
    checkBase();
    // The name the session was started under; another is sent only after a conflict.
    const std::string sessionName = Engine::numbered(name_, nameNumber_);
    std::string currentName = sessionName;
    bool renamedAtEnd = false;
    if (nameAtEnd_) {
        if (std::optional<std::string> renamed = nameAtEnd_(); renamed && *renamed != sessionName) {
            currentName = *renamed;
            renamedAtEnd = true;
        }
    }
    // Asked after nameAtEnd, which may have waited for the caller's order:
    // a file the caller no longer wants is discarded rather than completed.
    if (cancelledByCaller()) {
        discard();
        writeRow(State::failed, sent_, "Cancelled");
        throw EngineError::cancelled();
    }
    if (completing_) completing_(session_.contentId);
    bool resent = false;
    for (;;) {
        try {
            std::optional<std::string> nameEnc;
            std::optional<std::string> nameTag;
            if (currentName != sessionName) {
                nameEnc = engine_.keys().encryptName(currentName);
                nameTag = engine_.keys().tag(parentId_, currentName);
            }
            // Busy: another call is completing this session; its outcome is awaited.
            RemoteNode node = waitingOutBusy([&] {
                return withRetries(
                    [&] {
                        return api_.completeUpload(session_.uploadId, nameEnc, nameTag,
                                                   baseContentId_);
                    },
                    transient);
            });
            // The session's row goes only once the node is recorded: should
            // recording fail (a full disk), the next attempt finds the
            // session over and settles on its node instead of sending the
            // file again as a second one.
            LocalNode local = engine_.applyOne(node);
            mirror_.removePendingUpload(storedKey_);
            storedName_ = local.name;
            writeRow(State::done, size_);
            return local;
        } catch (const APIError& error) {
            if (Engine::isBaseChanged(error)) refuseChangedBase(error);
            // The name asked for at the end is taken: the upload completes
            // under the one it started with.
            if (renamedAtEnd && error.isConflict() && !isBusy(error)) {
                renamedAtEnd = false;
                currentName = sessionName;
                continue;
            }
            // a. A numbered name for a new file.
            if (error.existingId && takeNextName(error)) {
                currentName = Engine::numbered(name_, nameNumber_);
                continue;
            }
            // b. Completed already, maybe by another process.
            if (error.status == 404) {
                if (std::optional<LocalNode> found = settle(session_.contentId)) return *found;
                mirror_.removePendingUpload(storedKey_);
                writeRow(State::failed, sent_, error.what());
                throw;
            }
            // c. Storage couldn't join the direct parts: every part again
            //    through the server, once, and only from the very file that
            //    was sealed under this key.
            if (error.reason == std::optional<std::string>("assemble_failed") && direct_ &&
                !direct_->sent().empty() && !resent && layout_.partCount > 0) {
                if (transport_) transport_->markUnsupported(api_, std::string(kAssembleReason));
                bool same = false;
                try {
                    same = FileIdentity::ofPath(file_) == identity_;
                } catch (...) {
                    // Unreadable counts as changed: the upload starts over.
                    dropUnlessCancelled(uploadLog(), "cannot read the file's identity");
                }
                if (!same) {
                    discard();
                    throw StartOver{};
                }
                sent_ = 0;
                std::vector<int64_t> all;
                for (int64_t n = 1; n <= layout_.partCount; ++n) all.push_back(n);
                send(all, nullptr);
                resent = true;
                continue;
            }
            // d. The server holds other bytes than announced.
            if (error.reason == std::optional<std::string>("size_mismatch")) {
                mirror_.removePendingUpload(storedKey_);
                EngineError integrity = EngineError::integrity(Engine::notIntactText);
                writeRow(State::failed, sent_, integrity.what());
                throw integrity;
            }
            // e. A conflict that stays, or a session that expired.
            if ((error.isConflict() && error.existingId) || error.status == 410) {
                discard();
                writeRow(State::failed, sent_, error.what());
                throw;
            }
            // f.
            writeRow(State::failed, sent_, error.what());
            throw;
        } catch (const std::exception& error) {
            // The mirror's, the cipher's or a cancellation.
            writeRow(State::failed, sent_, error.what());
            throw;
        }
    }
}

}  // namespace

LocalNode Engine::upload(const UploadRequest& request) {
    // A file that changes again right after starting over is left for a later call.
    for (int round = 0;; ++round) {
        UploadRun run(*this, request);
        try {
            return run.run();
        } catch (const StartOver&) {
            if (round >= 1) {
                EngineError error = EngineError::integrity(fileChangedText);
                run.fail(error.what());
                throw error;
            }
        }
    }
}

void Engine::markSessionRunning(const std::string& uploadId, bool running) {
    std::lock_guard guard(sessionsMutex_);
    if (running) {
        runningSessions_.insert(uploadId);
    } else if (auto it = runningSessions_.find(uploadId); it != runningSessions_.end()) {
        runningSessions_.erase(it);
    }
}

bool Engine::sessionRunning(const std::string& uploadId) const {
    std::lock_guard guard(sessionsMutex_);
    return runningSessions_.count(uploadId) > 0;
}

bool Engine::isBaseChanged(const std::exception& error) {
    const auto* api = dynamic_cast<const APIError*>(&error);
    return api && api->status == 412 && api->code == baseChangedCode;
}

LocalNode Engine::uploadAvoidingConflicts(UploadRequest request) {
    request.replacing.reset();
    request.replaceByName = false;
    request.autoRename = true;
    return upload(request);
}

}  // namespace hc
