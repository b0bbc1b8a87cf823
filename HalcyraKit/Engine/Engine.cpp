/*
 * Builds the engine from a session and a mirror, and guards the two settings that can be swapped
 * while it runs. Construction fails on a locked session and ties the mirror to the session's
 * account. The transport and the options share one mutex, and their getters answer copies, so a
 * caller keeps what it fetched even if a setter runs meanwhile.
 */
#include "Engine/Engine.h"

#include <stdexcept>
#include <utility>

#include "Direct/DirectTransport.h"
#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "Support/Naming.h"

namespace hc {

namespace {

// Throws rather than answering none, so it can be used in the constructor's initializer list.
KeyRing ringOrLocked(const StoredSession& session) {
    std::optional<KeyRing> ring = KeyRing::fromSession(session);
    if (!ring) throw EngineError::locked();
    return std::move(*ring);
}

}  // namespace

// keys_ reads the session parameter that session_ moves from, and api_ reads session_; members are
// initialized in the order of their declaration, which must therefore stay keys_, session_, api_.
Engine::Engine(StoredSession session, std::shared_ptr<DriveMirror> mirror,
               std::shared_ptr<APIClient> api, Options options)
    : keys_(ringOrLocked(session)),
      session_(std::move(session)),
      mirror_(std::move(mirror)),
      api_(api ? std::move(api) : APIClient::make(session_.serverURL, session_.token)),
      limiter_(SettingsStore::load().uploadBytesPerSecond()),
      direct_(DirectTransport::shared()),
      options_(options) {
    if (!mirror_) throw std::invalid_argument("Engine needs a mirror");
    // A database error here is no proof that the mirror belongs to nobody:
    // it throws, so pins, pending uploads, transfers and links are kept.
    std::optional<std::string> stored = mirror_->storedAccountIdChecked();
    // A mirror with no stored account also compares unequal, so it is reset to this account as
    // well.
    if (stored != session_.accountId) mirror_->reset(session_.accountId);
}

// Signed out and locked are told apart before a mirror is made.
std::shared_ptr<Engine> Engine::current(std::shared_ptr<DriveMirror> mirror) {
    std::optional<StoredSession> session = SessionStore::load();
    if (!session) throw EngineError::signedOut();
    if (!session->masterKey) throw EngineError::locked();
    if (!mirror) mirror = std::make_shared<DriveMirror>(HCPaths::database());
    return std::make_shared<Engine>(std::move(*session), std::move(mirror));
}

std::string Engine::numbered(const std::string& name, long long n) {
    return numberedName(name, n);
}

std::shared_ptr<DirectTransport> Engine::direct() const {
    std::lock_guard lock(directMutex_);
    return direct_;
}

void Engine::setDirect(std::shared_ptr<DirectTransport> transport) {
    std::lock_guard lock(directMutex_);
    direct_ = std::move(transport);
}

Engine::Options Engine::options() const {
    std::lock_guard lock(directMutex_);
    return options_;
}

void Engine::setOptions(const Options& options) {
    std::lock_guard lock(directMutex_);
    options_ = options;
}

// The tag is computed from parent and name together, so a new parent calls for a new seal.
Engine::SealedName Engine::seal(const std::string& parent, const std::string& name) const {
    return SealedName{keys_.encryptName(name), keys_.tag(parent, name)};
}

}  // namespace hc
