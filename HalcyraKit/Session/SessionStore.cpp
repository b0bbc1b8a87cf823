/*
 * Splits a sign-in over two places: the plain fields go to session.json, the token and master key
 * to the credential store under their kind and the data folder. Loading decodes the file first and
 * then overlays the store's secrets; saving stores the secrets first and the file last, and undoes
 * the secrets if either step fails. Saving and clearing end with the session notification, so
 * observers that reload find the finished state. No session is cached here.
 */
#include "Session/SessionStore.h"

#include <cstdlib>
#include <system_error>

#include "Platform/CredentialStore.h"
#include "Platform/FileSystem.h"
#include "Platform/HCNotify.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"
#include "Support/Error.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// Created on first use and never deleted, so code running while static objects are destroyed can
// still log.
const Logger& logger() {
    static const Logger* log = new Logger("app.halcyra", "app");
    return *log;
}

// A secret from the store. A store that can't be used is logged (the secret
// never is) and then counts as holding none; with `report` its
// CredentialStoreError is thrown instead.
std::optional<std::string> readSecret(CredentialStore& store, const char* kind,
                                      const fs::path& folder, bool report) {
    try {
        return store.get(kind, folder);
    } catch (const CredentialStoreError& e) {
        logger().error(std::string("session: cannot read the ") + kind + ": " + e.what());
        if (report) throw;
        return std::nullopt;
    } catch (const std::exception& e) {
        // Other exceptions are not rethrown even with `report`, so loadChecked() treats them as a
        // missing secret.
        logger().error(std::string("session: cannot read the ") + kind + ": " + e.what());
        return std::nullopt;
    }
}

// Returns one secret to its state before a save: nullopt means there was none, so whatever the
// save stored is removed. Errors are only logged, because a throw from here would replace the
// failure save() is handling and skip the second secret.
void putBack(CredentialStore& store, const char* kind, const fs::path& folder,
             const std::optional<std::string>& previous) {
    try {
        if (previous) {
            store.set(kind, folder, *previous);
        } else {
            store.remove(kind, folder);
        }
    } catch (const std::exception& e) {
        logger().error(std::string("session: cannot put back the previous ") + kind + ": " +
                       e.what());
    }
}

}  // namespace

namespace {

// "session.json" of `folder` with the secrets that `readSecret(kind)` gives.
template <class ReadSecret>
std::optional<StoredSession> loadSession(const fs::path& folder, ReadSecret readSecret) {
    // Without a usable file neither secret is asked for, so a locked keyring goes unnoticed here
    // even by the loaders that report it.
    auto session = JSONFile::read<StoredSession>(folder / "session.json");
    if (!session) return std::nullopt;
    // The store's secrets win; a file from an older build may still hold them.
    if (auto token = readSecret(SessionStore::tokenKind)) session->token = *token;
    if (auto key = readSecret(SessionStore::masterKeyKind)) session->masterKey = *key;
    // The token is empty when neither the store nor the file has one. A missing master key is
    // accepted and just leaves the session locked.
    if (session->token.empty()) return std::nullopt;
    return session;
}

}  // namespace

std::optional<StoredSession> SessionStore::load() {
    const fs::path folder = HCPaths::sessionFile().parent_path();
    auto store = CredentialStore::shared();
    return loadSession(folder,
                       [&](const char* kind) { return readSecret(*store, kind, folder, false); });
}

std::optional<StoredSession> SessionStore::loadChecked() {
    const fs::path folder = HCPaths::sessionFile().parent_path();
    auto store = CredentialStore::shared();
    return loadSession(folder,
                       [&](const char* kind) { return readSecret(*store, kind, folder, true); });
}

std::optional<StoredSession> SessionStore::loadFrom(const fs::path& dataFolder) {
    auto store = CredentialStore::shared();
    // Bypasses readSecret, so the store's errors reach the caller unlogged.
    return loadSession(dataFolder, [&](const char* kind) { return store->get(kind, dataFolder); });
}

void SessionStore::save(const StoredSession& session) {
    const fs::path file = HCPaths::sessionFile();
    const fs::path folder = file.parent_path();
    auto store = CredentialStore::shared();

    // What the store holds now, so that a failed save can put it back and a
    // later load never pairs this sign-in's secrets with the old file.
    const auto previousToken = store->get(tokenKind, folder);
    // These reads sit outside the try blocks: if one throws, nothing has been changed yet and
    // there is nothing to restore.
    const auto previousKey = store->get(masterKeyKind, folder);
    auto restore = [&] {
        putBack(*store, tokenKind, folder, previousToken);
        putBack(*store, masterKeyKind, folder, previousKey);
    };

    try {
        store->set(tokenKind, folder, session.token);
        if (session.masterKey) {
            store->set(masterKeyKind, folder, *session.masterKey);
        } else {
            // An old key must go, or the next load would pair it with the new token.
            store->remove(masterKeyKind, folder);
        }
    } catch (...) {
        // The token may already be replaced when the key step throws, so both secrets are put
        // back.
        restore();
        throw;
    }

    try {
        // The file's JSON form carries no secret.
        JSONFile::write(session, file, /*privateFile=*/true);
    } catch (const std::exception& e) {
        restore();
        logger().error(std::string("session: cannot write ") + file.string() + ": " + e.what());
        throw Error(std::string("Couldn't save the sign-in: ") + e.what(), errorKind(e));
    }
    HCNotify::post(HCNotify::session);
}

void SessionStore::clear() {
    const fs::path file = HCPaths::sessionFile();
    const fs::path folder = file.parent_path();
    try {
        // The file goes first: once it is gone, loading finds no session even if removing a secret
        // fails below.
        fileSystem().remove(file);
        fileSystem().syncFolder(folder);
    } catch (const FileError& e) {
        logger().error(std::string("session: ") + e.what());
    }
    try {
        auto store = CredentialStore::shared();
        for (const char* kind : {tokenKind, masterKeyKind}) {
            // Each removal has its own try, so a failure on the token doesn't keep the master key
            // in the store.
            try {
                store->remove(kind, folder);
            } catch (const std::exception& e) {
                logger().error(std::string("session: cannot remove the ") + kind + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("session: no credential store: ") + e.what());
    }
    HCNotify::post(HCNotify::session);
}

std::string SessionStore::defaultServer() {
    if (const char* env = std::getenv("HC_SERVER")) return env;
    if (auto stored = UserDefaults::string(UserDefaults::serverURLKey)) return *stored;
    return productionServer();
}

std::string SessionStore::productionServer() {
    return HC_PRODUCTION_SERVER;
}

}  // namespace hc
