/*
 * Plays the storage service for the drive's simulation out of two maps, one of nodes by id and one
 * of contents by content id, both guarded by one mutex. A change goes through save, which gives
 * the node the next seq; that number is at once its place in the change feed and the logical
 * clock. The drive's own edits write their row into the mirror straight away, while the remote
 * ones touch the tree alone and reach the mirror when sync pulls every node above its cursor. The
 * call hook and the upload's callbacks run with the mutex free, so the tree may change under a
 * call, and upload checks its target again after the hook at its completion. Private helpers such
 * as live, sibling, save and restore take no lock themselves and count on the caller to hold it.
 */
#include "SimulationService.h"

#include <algorithm>
#include <fstream>

#include "API/APIError.h"
#include "Engine/EngineError.h"
#include "Support/Base64URL.h"
#include "Support/NameKey.h"

namespace simtest {

namespace fs = std::filesystem;
using hc::APIError;
using hc::LocalNode;

namespace {

// The logical clock starts here (2026-01-01) and moves a second per change.
constexpr int64_t startMs = 1'767'225'600'000;

const std::string rootId(hc::DriveMirror::rootId);

// The key ring is built from this session, so the master key has to be in the encoded text form
// that a stored session carries.
hc::StoredSession simulatedSession(const hc::HCCrypto::SymmetricKey& key) {
    hc::StoredSession session;
    session.serverURL = "http://127.0.0.1:9";
    session.token = "simulated";
    session.accountId = "simulated-account";
    session.email = "simulated@example.invalid";
    session.deviceId = "simulated-device";
    session.deviceName = "Simulated";
    session.masterKey = hc::base64URL(hc::HCCrypto::keyData(key));
    return session;
}

APIError notFound(const std::string& text) {
    return APIError(404, "not_found", text);
}

// Carries the id of the item that holds the name, so a caller can tell which one is in the way.
APIError conflict(const std::string& existing) {
    return APIError(409, "conflict", "An item with that name already exists.", existing);
}

// Opened at its end, so that the first position told is the file's size. An empty file gives an
// empty string; a missing one, or one that yields fewer bytes than its size, is refused as not
// found.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw notFound("The file to upload can't be read.");
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw notFound("The file to upload can't be read.");
    return bytes;
}

}  // namespace

// The session must be set up before the key ring that reads it, which holds because the class
// declares session_ ahead of keys_.
SimulationService::SimulationService(std::shared_ptr<hc::DriveMirror> mirror)
    : session_(simulatedSession(hc::HCCrypto::randomKey())),
      keys_(*hc::KeyRing::fromSession(session_)) {
    LocalNode root;
    root.id = rootId;
    root.isFolder = true;
    root.name = std::string(hc::DriveMirror::rootName);
    // The root is put in the map by hand, as it has no parent to make a name tag from. It takes
    // seq 1, so a mirror whose cursor is 0 gets it with its first sync.
    root.seq = tick();
    root.mtime = root.ctime = startMs;
    nodes_[root.id] = root;
    bind(std::move(mirror));
}

void SimulationService::bind(std::shared_ptr<hc::DriveMirror> mirror) {
    std::lock_guard guard(mutex_);
    mirror_ = std::move(mirror);
    // Rows left from another account would mix with this tree, so such a mirror is emptied first;
    // one of the same account keeps its rows and cursor and goes on from there.
    if (mirror_->storedAccountId() != session_.accountId) mirror_->reset(session_.accountId);
}

// Calls a copy of the hook, so that a hook that replaces or clears onCall does not destroy the
// function it is running in. Call it without holding the mutex: the hook may run other work that
// needs the service, on this thread or another.
void SimulationService::called(std::string_view call) {
    std::function<void(std::string_view)> hook = onCall;
    if (hook) hook(call);
}

// Times are worked out as startMs + seq_ * 1000 before the save that ticks, so a node made while
// seq_ is 5 is stamped five seconds after the start and saved with seq 6.
int64_t SimulationService::tick() {
    return ++seq_;
}

// One counter serves all prefixes: a new file uploaded first of all gets content-1 and then
// file-2. No number is used twice, whatever the kind.
std::string SimulationService::newId(std::string_view prefix) {
    return std::string(prefix) + std::to_string(++ids_);
}

// Takes the mutex itself, since upload calls it while its own lock is released.
std::string SimulationService::newContentId() {
    std::lock_guard guard(mutex_);
    return newId("content-");
}

// Finds trashed items too; only unknown and purged ones are refused. A caller that must not touch
// the trash checks isDeleted itself. The reference points into the map and stays valid while other
// nodes are added.
LocalNode& SimulationService::live(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) throw notFound("That item doesn't exist.");
    if (it->second.purged) throw APIError(410, "gone", "That item was deleted.");
    return it->second;
}

// Unknown, trashed and purged folders, and ids of files, all get the same refusal, so nothing is
// ever placed under a parent that can't hold it.
LocalNode& SimulationService::liveFolder(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second.isFolder || it->second.isDeleted() || it->second.purged)
        throw notFound("That folder doesn't exist.");
    return it->second;
}

std::optional<std::string> SimulationService::sibling(const std::string& parentId,
                                                      const std::string& name,
                                                      const std::string& except) const {
    // Names are compared by key, not by spelling, so a.txt and A.txt count as the same name in a
    // folder. Trashed items don't hold their name.
    const std::string key = hc::nameKey(name);
    for (const auto& [id, node] : nodes_) {
        if (id == except || node.parentId != parentId || node.isDeleted() || node.purged) continue;
        if (hc::nameKey(node.name) == key) return id;
    }
    return std::nullopt;
}

// Every change to a node must end here, or the feed would never show it. The argument may be a
// copy or the map's own entry; either way the caller's object gets the new seq and tag too. The
// tag depends on parent and name, so it is made anew after a move.
void SimulationService::save(LocalNode& node) {
    node.seq = tick();
    if (node.parentId) node.nameTag = keys_.tag(*node.parentId, node.name);
    nodes_[node.id] = node;
}

void SimulationService::trashSubtree(const std::string& id) {
    // Read once before the loop, as each save moves the clock. A folder with two files trashed at
    // seq 7 gives all three the stamp of second 7 and the seqs 8, 9 and 10. Restore relies on that
    // shared stamp to find what went together, and the next trashing gets a later one.
    const int64_t at = startMs + seq_ * 1000;
    std::vector<std::string> stack{id};
    while (!stack.empty()) {
        LocalNode& node = nodes_.at(stack.back());
        stack.pop_back();
        // An item trashed earlier keeps its older stamp, and nothing below it is visited, so
        // restoring this folder later leaves it in the trash.
        if (node.isDeleted() || node.purged) continue;
        node.deletedAt = at;
        save(node);
        if (!node.isFolder) continue;
        for (const auto& [childId, child] : nodes_)
            if (child.parentId == node.id) stack.push_back(childId);
    }
}

// Climbs from `folder` towards the root looking for `id`, and answers true also when both are the
// same. The limit of 512 steps ends the walk even if parents formed a ring; above that depth the
// answer is false.
bool SimulationService::isInside(const std::string& folder, const std::string& id) const {
    std::optional<std::string> at = folder;
    for (int steps = 0; at && steps < 512; ++steps) {
        if (*at == id) return true;
        auto it = nodes_.find(*at);
        if (it == nodes_.end()) return false;
        at = it->second.parentId;
    }
    return false;
}

// Each content gets a random key of its own, so two versions never share one even when their bytes
// are equal. An id already in use would keep its old bytes, because emplace does not overwrite.
std::string SimulationService::store(std::string bytes, std::optional<std::string> contentId) {
    const std::string id = contentId ? std::move(*contentId) : newId("content-");
    contents_.emplace(id, Content{std::make_shared<const std::string>(std::move(bytes)),
                                  hc::HCCrypto::randomKey()});
    return id;
}

void SimulationService::dropContent(const std::optional<std::string>& contentId) {
    // The service deletes a version's object once no node holds it.
    if (!contentId) return;
    // Trashed nodes count as holders, which is what lets a restored file still have its bytes. The
    // node that gave the content up must be saved first, or it would still be found here and the
    // content kept.
    for (const auto& [id, node] : nodes_)
        if (node.contentId == contentId) return;
    contents_.erase(*contentId);
}

void SimulationService::apply(const std::vector<LocalNode>& rows, std::optional<int64_t> cursor) {
    // Nothing new: the account is checked without a write, as the engine does.
    if (rows.empty() && (!cursor || *cursor == mirror_->cursor())) {
        if (mirror_->storedAccountIdChecked() != session_.accountId)
            throw hc::EngineError::signedOut();
        return;
    }
    // Rows and cursor are written together: a cursor that moved without its rows would make the
    // next sync skip them for good. The account is checked inside the transaction, so it can't
    // change between the check and the writes.
    mirror_->db()->transaction([&] {
        if (mirror_->storedAccountIdChecked() != session_.accountId)
            throw hc::EngineError::signedOut();
        for (const LocalNode& row : rows) mirror_->upsert(row);
        if (cursor) mirror_->setCursorChecked(*cursor);
    });
}

LocalNode SimulationService::applyOne(const LocalNode& row) {
    // The cursor is left alone on purpose. With the cursor at 4, another device's change at seq 5
    // and this edit at seq 6, moving it to 6 would lose the change at 5. The next sync simply
    // delivers this row a second time.
    apply({row}, std::nullopt);
    return mirror_->node(row.id).value_or(row);
}

// ---- the change feed ----

int64_t SimulationService::sync() {
    called("sync");
    std::lock_guard guard(mutex_);
    const int64_t cursor = mirror_->cursor();
    std::vector<LocalNode> page;
    // A node changed several times since the cursor comes once, in its latest state. Trashed nodes
    // are included, which is how a deletion reaches the mirror.
    for (const auto& [id, node] : nodes_)
        if (node.seq > cursor) page.push_back(node);
    // The map is ordered by id as text, with file-10 before file-2, so the rows are put back in
    // the order of their changes.
    std::sort(page.begin(), page.end(),
              [](const LocalNode& a, const LocalNode& b) { return a.seq < b.seq; });
    apply(page, seq_);
    return static_cast<int64_t>(page.size());
}

bool SimulationService::hasRemoteChanges() {
    called("hasRemoteChanges");
    std::lock_guard guard(mutex_);
    // True after the drive's own edits as well, since these raise seq_ without moving the mirror's
    // cursor.
    return seq_ > mirror_->cursor();
}

hc::Account SimulationService::account() {
    called("account");
    std::lock_guard guard(mutex_);
    hc::Account account;
    account.id = session_.accountId;
    account.email = session_.email;
    account.quotaBytes = 1'000'000'000'000;
    // Items in the trash still use up space.
    for (const auto& [id, node] : nodes_)
        if (!node.purged) account.usedBytes += node.encSize;
    account.hasKeys = true;
    return account;
}

// ---- tree edits ----

LocalNode SimulationService::createFolder(const std::string& parentId, const std::string& name,
                                          const std::optional<std::string>& id,
                                          hc::Clock::Date mtime) {
    called("createFolder");
    std::lock_guard guard(mutex_);
    liveFolder(parentId);
    // Asking again with the same id, parent and name answers the folder made the first time, so a
    // repeated request makes no second one. If that folder has been moved, renamed or trashed
    // since, or the id is a file's, the id is refused.
    if (id && nodes_.count(*id)) {
        const LocalNode& existing = nodes_.at(*id);
        if (existing.isFolder && existing.parentId == parentId && existing.name == name &&
            !existing.isDeleted())
            return applyOne(existing);
        throw APIError(409, "conflict", "That id is already in use.", *id);
    }
    if (std::optional<std::string> taken = sibling(parentId, name, "")) throw conflict(*taken);
    LocalNode node;
    node.id = id ? *id : newId("folder-");
    node.parentId = parentId;
    node.isFolder = true;
    node.name = name;
    node.mtime = hc::Clock::ms(mtime);
    node.ctime = startMs + seq_ * 1000;
    save(node);
    return applyOne(node);
}

LocalNode SimulationService::move(const std::string& id, const std::string& destination,
                                  const std::optional<std::string>& newName, bool replace) {
    called("move");
    std::lock_guard guard(mutex_);
    // A copy, so a refusal further down leaves the tree as it was.
    LocalNode node = live(id);
    if (!node.parentId) throw APIError(400, "bad_request", "The top folder can't be moved.");
    const bool elsewhere = node.parentId != destination;
    if (elsewhere) {
        liveFolder(destination);
        // Without this a folder could become its own ancestor, cutting its subtree off from the
        // root. Being moved into itself directly is caught too.
        if (node.isFolder && isInside(destination, id))
            throw APIError(400, "bad_request", "A folder can't be moved into itself.");
    }
    const std::string name = newName.value_or(node.name);
    // Nothing changes, so no seq is spent and the feed stays quiet.
    if (!elsewhere && name == node.name) return applyOne(node);
    // Going from a.txt to A.txt in the same folder keeps the key, so no other item can be in the
    // way and no lookup is needed. A trashed item holds no name and is moved without one too.
    const bool placeChanged = elsewhere || hc::nameKey(name) != hc::nameKey(node.name);
    if (placeChanged && !node.isDeleted()) {
        if (std::optional<std::string> taken = sibling(destination, name, id)) {
            if (!replace) throw conflict(*taken);
            // Only the moved item's row is written to the mirror by this call; the rows of what is
            // trashed here follow with the next sync.
            trashSubtree(*taken);
        }
    }
    node.parentId = destination;
    node.name = name;
    save(node);
    return applyOne(node);
}

LocalNode SimulationService::setModified(const std::string& id, hc::Clock::Date mtime) {
    called("setModified");
    std::lock_guard guard(mutex_);
    LocalNode node = live(id);
    // Compared in whole milliseconds, the unit that nodes store; an equal time makes no change for
    // the feed.
    if (node.mtime == hc::Clock::ms(mtime)) return applyOne(node);
    node.mtime = hc::Clock::ms(mtime);
    save(node);
    return applyOne(node);
}

LocalNode SimulationService::trash(const std::string& id) {
    called("trash");
    {
        // The lock ends before sync, which runs the hook again and must do so with the mutex free.
        std::lock_guard guard(mutex_);
        const LocalNode& node = live(id);
        if (!node.parentId) throw APIError(400, "bad_request", "The top folder can't be deleted.");
        trashSubtree(id);
    }
    // As the engine: moved to Recently Deleted, then pulled.
    sync();
    return *mirror_->node(id);
}

// The caller holds the mutex. An item that is not in the trash is answered as it is, whatever
// parent or name was asked for.
LocalNode SimulationService::restore(const std::string& id,
                                     const std::optional<std::string>& parentId,
                                     const std::optional<std::string>& name) {
    LocalNode node = live(id);
    if (!node.isDeleted()) return node;
    std::string target;
    if (parentId) {
        target = liveFolder(*parentId).id;
    } else {
        // As the engine: back where it was, or to the top when that folder is gone.
        auto parent = node.parentId ? nodes_.find(*node.parentId) : nodes_.end();
        const bool gone =
            parent == nodes_.end() || parent->second.isDeleted() || parent->second.purged;
        target = gone ? rootId : parent->first;
    }
    if (name) node.name = *name;
    // Refused before anything is saved, so restoreAvoidingConflicts can try again with another
    // name on an unchanged tree.
    if (std::optional<std::string> taken = sibling(target, node.name, id)) throw conflict(*taken);
    // What went to the trash with the node comes back with it.
    const int64_t deletedAt = *node.deletedAt;
    node.parentId = target;
    node.deletedAt.reset();
    save(node);
    std::vector<std::string> folders;
    if (node.isFolder) folders.push_back(node.id);
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        for (auto& [childId, child] : nodes_) {
            // Only children with the very stamp of the restored item come back. A file trashed at
            // second 4, whose folder was trashed at second 9, stays in the trash when the folder
            // returns.
            if (child.parentId != folder || child.deletedAt != deletedAt) continue;
            child.deletedAt.reset();
            save(child);
            if (child.isFolder) folders.push_back(childId);
        }
    }
    return node;
}

LocalNode SimulationService::restoreAvoidingConflicts(const std::string& id,
                                                      const std::optional<std::string>& parentId) {
    called("restoreAvoidingConflicts");
    // The mirror is asked first: an item the drive has not pulled yet is unknown to it, even if
    // the tree holds it.
    if (!mirror_->node(id)) throw hc::EngineError::notFound(id);
    {
        std::lock_guard guard(mutex_);
        const std::string name = live(id).name;
        // The first try keeps the item's own name, or none would ever return unchanged; later ones
        // number that original name, so a.txt is followed by "a 2.txt" and "a 3.txt". Other
        // errors, and a conflict on the last permitted try, go to the caller.
        for (int n = 1;; ++n) {
            try {
                restore(id, parentId,
                        n == 1 ? std::nullopt : std::optional(hc::Engine::numbered(name, n)));
                break;
            } catch (const APIError& e) {
                if (!e.isConflict() || n >= hc::Engine::maxNameAttempts) throw;
            }
        }
    }
    // As the engine: restored, then pulled.
    sync();
    return *mirror_->node(id);
}

// ---- contents ----

void SimulationService::download(const LocalNode& node, const fs::path& destination,
                                 const hc::DownloadOptions&) {
    called("download");
    std::shared_ptr<const std::string> held;
    {
        std::lock_guard guard(mutex_);
        if (node.isFolder) throw hc::EngineError::notAFile();
        // The content is looked up by the row the caller passed, not by the node's present state,
        // so a row of an older version is refused once that content is gone.
        auto it = node.contentId ? contents_.find(*node.contentId) : contents_.end();
        if (it == contents_.end()) throw notFound("That content doesn't exist.");
        // Sharing the bytes lets the slow write happen without the mutex; they stay alive even if
        // the content is dropped meanwhile.
        held = it->second.bytes;
    }
    const std::string& bytes = *held;
    // As the engine: a hidden file beside the destination replaces it once whole.
    const fs::path partial =
        destination.parent_path() / ("." + destination.filename().string() + ".download");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw hc::EngineError::integrity("The download couldn't be written.");
    }
    // Reached only after the block above has closed the stream and so flushed it. For a.txt the
    // bytes were gathered in .a.txt.download in the same folder, and a failed write leaves the
    // destination untouched.
    fs::rename(partial, destination);
}

std::vector<hc::Bytes> SimulationService::fetchEncryptedPieces(const std::string& contentId,
                                                               int64_t size, int64_t first,
                                                               int64_t last) {
    called("fetchEncryptedPieces");
    std::lock_guard guard(mutex_);
    auto it = contents_.find(contentId);
    if (it == contents_.end()) throw notFound("That content doesn't exist.");
    const Content& content = it->second;
    const int64_t count = hc::HCCrypto::pieceCount(size);
    std::vector<hc::Bytes> pieces;
    // Both ends are included, and the range is cut at the last piece: asking for pieces 2 to 9 of
    // a content with four gives 2 and 3.
    for (int64_t i = first; i <= last && i < count; ++i) {
        const int64_t at = i * hc::HCCrypto::pieceSize;
        // The start is held to the end of the bytes because substr throws beyond it; `size` is the
        // caller's word and may be larger than what is stored.
        const std::string_view plain =
            std::string_view(*content.bytes)
                .substr(static_cast<size_t>(
                            std::min<int64_t>(at, static_cast<int64_t>(content.bytes->size()))),
                        static_cast<size_t>(hc::HCCrypto::pieceLength(i, size)));
        // Sealed with the piece's index and whether it is the last one, both taken from the
        // caller's size, so that size has to be the content's own for the reader to open the
        // pieces.
        pieces.push_back(
            hc::HCCrypto::encryptPiece(hc::byteSpan(plain), i, i == count - 1, content.key));
    }
    return pieces;
}

// Runs in three stages: check the target and read the file, check again once the parts are sent,
// then settle the name and make the node. The lock is a unique_lock because it is released around
// the hook and each callback.
LocalNode SimulationService::upload(const hc::UploadRequest& request) {
    called("upload");
    std::unique_lock guard(mutex_);
    liveFolder(request.parentId);
    if (request.replacing) {
        const LocalNode& replaced = live(*request.replacing);
        if (replaced.isDeleted()) throw notFound("That item is in the trash.");
    }
    // Read before the hook runs, so a change to the local file while the upload is on its way does
    // not slip into this version.
    std::string bytes = readAll(request.file);
    guard.unlock();
    // The parts are on their way; the completion is asked for next.
    called("upload.complete");
    guard.lock();

    // The node may have been trashed or rewritten while the lock was free, so the first check no
    // longer counts and the node is read afresh.
    std::optional<LocalNode> existing;
    if (request.replacing) {
        existing = nodes_.count(*request.replacing) ? std::optional(nodes_.at(*request.replacing))
                                                    : std::nullopt;
        if (!existing || existing->isDeleted() || existing->purged)
            throw notFound("The file to replace is gone.");
        // If the upload was based on content-3 and another device has since made it content-7, it
        // stops here with 412 rather than overwriting bytes its caller never saw.
        if (request.baseContentId && existing->contentId != request.baseContentId)
            throw APIError(412, hc::Engine::baseChangedCode, hc::Engine::baseChangedText);
    }
    liveFolder(request.parentId);

    // The name the session started under, or the one asked for at the end.
    int number = 1;
    std::string name = request.name;
    bool renamedAtEnd = false;
    if (request.nameAtEnd) {
        guard.unlock();
        std::optional<std::string> renamed = request.nameAtEnd();
        guard.lock();
        if (renamed && *renamed != name) {
            name = *renamed;
            renamedAtEnd = true;
        }
    }
    // As the engine: a caller that no longer wants the upload has it
    // discarded, else it hears the content id before the node is made.
    guard.unlock();
    // Nothing has been stored yet, so a cancellation, or an exception from `completing`, leaves
    // tree and contents unchanged; at most a number for an id is used up.
    if (request.isCancelled && request.isCancelled()) throw hc::EngineError::cancelled();
    const std::string contentId = newContentId();
    if (request.completing) request.completing(contentId);
    guard.lock();
    // A file being replaced must not count as the holder of its own name, or every new version of
    // it would be a conflict.
    const std::string self = existing ? existing->id : std::string();
    // Each pass tests one name, and the order of the cases matters. If the request says a.txt, the
    // name given at the end is b.txt and both are taken, a new file with autoRename tries b.txt,
    // a.txt, then "a 2.txt". Clearing renamedAtEnd makes the step back to the first name happen
    // once, and the limit on `number` ends the rest. A replacement is never numbered.
    for (;;) {
        std::optional<std::string> taken = sibling(request.parentId, name, self);
        if (!taken) break;
        if (request.replaceByName) {
            trashSubtree(*taken);
            break;
        }
        if (renamedAtEnd) {
            renamedAtEnd = false;
            name = request.name;
            continue;
        }
        if (request.autoRename && !request.replacing && number < hc::Engine::maxNameAttempts) {
            name = hc::Engine::numbered(request.name, ++number);
            continue;
        }
        throw conflict(*taken);
    }

    LocalNode node;
    if (existing) {
        // The replaced node keeps its id and creation time, but takes the parent and name of the
        // request below, so an upload can also move or rename it.
        node = *existing;
        node.version += 1;
    } else {
        node.id = newId("file-");
        node.ctime = startMs + seq_ * 1000;
    }
    node.parentId = request.parentId;
    node.name = name;
    const int64_t mtime = request.mtime ? hc::Clock::ms(*request.mtime) : startMs + seq_ * 1000;
    LocalNode made = applyOne(putContent(node, std::move(bytes), mtime, contentId));
    guard.unlock();
    // The node is made and in the mirror; the caller has not had the answer.
    called("upload.completed");
    return made;
}

// Shared by uploads and the other device's writes. The content is stored before its key can be
// wrapped for the node, and the old content goes last, once the saved node no longer refers to it.
LocalNode SimulationService::putContent(LocalNode node, std::string bytes, int64_t mtime,
                                        std::optional<std::string> reserved) {
    const std::optional<std::string> old = node.contentId;
    const auto size = static_cast<int64_t>(bytes.size());
    const std::string contentId = store(std::move(bytes), std::move(reserved));
    node.isFolder = false;
    node.contentId = contentId;
    node.wrappedKey =
        hc::base64URL(hc::HCCrypto::wrapFileKey(contents_.at(contentId).key, keys_.subkeys()));
    node.size = size;
    node.encSize = hc::HCCrypto::encryptedSize(size);
    node.mtime = mtime;
    save(node);
    dropContent(old);
    return node;
}

// ---- another device ----

LocalNode SimulationService::remoteCreateFile(const std::string& parentId, const std::string& name,
                                              const std::string& bytes) {
    std::lock_guard guard(mutex_);
    liveFolder(parentId);
    if (std::optional<std::string> taken = sibling(parentId, name, "")) throw conflict(*taken);
    LocalNode node;
    node.id = newId("file-");
    node.parentId = parentId;
    node.name = name;
    node.ctime = startMs + seq_ * 1000;
    // The mirror is not written here, so the drive sees the file only after a sync.
    return putContent(node, bytes, node.ctime);
}

// No base is compared, as another device knows nothing of this drive's edits. The content id
// changes, and that is what later refuses an upload built on the earlier one.
LocalNode SimulationService::remoteWrite(const std::string& id, const std::string& bytes) {
    std::lock_guard guard(mutex_);
    LocalNode node = live(id);
    node.version += 1;
    return putContent(node, bytes, startMs + seq_ * 1000);
}

LocalNode SimulationService::remoteMove(const std::string& id, const std::string& parentId,
                                        const std::string& name) {
    std::lock_guard guard(mutex_);
    LocalNode node = live(id);
    liveFolder(parentId);
    // Unlike move, a taken name is always refused; there is no replacing.
    if (std::optional<std::string> taken = sibling(parentId, name, id)) throw conflict(*taken);
    node.parentId = parentId;
    node.name = name;
    save(node);
    return node;
}

void SimulationService::remoteTrash(const std::string& id) {
    std::lock_guard guard(mutex_);
    // Called for its refusals alone: an unknown id is answered as not found, instead of failing
    // inside trashSubtree's lookup.
    live(id);
    trashSubtree(id);
}

// ---- the tree as the service holds it ----

std::optional<LocalNode> SimulationService::node(const std::string& id) const {
    // Answers trashed items too, as a copy that later changes to the tree don't reach.
    std::lock_guard guard(mutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::vector<LocalNode> SimulationService::liveChildren(const std::string& parentId) const {
    std::lock_guard guard(mutex_);
    std::vector<LocalNode> children;
    for (const auto& [id, node] : nodes_)
        if (node.parentId == parentId && !node.isDeleted() && !node.purged)
            children.push_back(node);
    std::sort(children.begin(), children.end(), [](const LocalNode& a, const LocalNode& b) {
        return hc::nameKey(a.name) < hc::nameKey(b.name);
    });
    return children;
}

std::shared_ptr<const std::string> SimulationService::contents(const std::string& contentId) const {
    std::lock_guard guard(mutex_);
    auto it = contents_.find(contentId);
    if (it == contents_.end()) return nullptr;
    return it->second.bytes;
}

}  // namespace simtest
