#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Support/Error.h"

namespace hc {

// The protected store failed: no Secret Service on the session bus, a locked
// keyring, or the service refused the request. what() is the text for the user.
class CredentialStoreError : public Error {
  public:
    enum class Reason { unavailable, locked, failed };
    CredentialStoreError(Reason reason, const std::string& message)
        : Error(message, reason == Reason::locked ? ErrorKind::locked : ErrorKind::other),
          reason_(reason) {}
    Reason reason() const { return reason_; }

  private:
    Reason reason_;
};

// Secrets kept outside plain files, one per (kind, data folder). The kind names
// what the secret is ("token", "masterKey", ...); the data folder keeps two
// data folders from ever sharing a secret while every process working on one
// data folder sees the same ones. Secrets are byte strings (usually text).
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The secret, or nothing when none is stored.
    virtual std::optional<std::string> get(std::string_view kind,
                                           const std::filesystem::path& dataFolder) = 0;
    // Stores the secret, replacing any earlier one.
    virtual void set(std::string_view kind, const std::filesystem::path& dataFolder,
                     std::string_view secret) = 0;
    // Removes the secret; a secret that is not there is no error.
    virtual void remove(std::string_view kind, const std::filesystem::path& dataFolder) = 0;

    // The store this process uses: the Secret Service, unless code replaced it
    // with setShared().
    static std::shared_ptr<CredentialStore> shared();
    // Replaces the process's store (tests inject an in-memory one this way);
    // nullptr restores the Secret Service. Answers the store used before.
    static std::shared_ptr<CredentialStore> setShared(std::shared_ptr<CredentialStore> store);

    // The form of a data folder that names it in the store: absolute, with
    // ".", ".." and symbolic links resolved as far as the path exists.
    static std::string folderKey(const std::filesystem::path& dataFolder);
};

// The Secret Service of the desktop session (libsecret over D-Bus). Each secret
// is one item of the default collection with the attributes "kind" and
// "folder". A missing service or a locked keyring throws CredentialStoreError;
// nothing ever falls back to a file, and nothing ever waits for a password
// prompt.
class SecretServiceStore : public CredentialStore {
  public:
    std::optional<std::string> get(std::string_view kind,
                                   const std::filesystem::path& dataFolder) override;
    void set(std::string_view kind, const std::filesystem::path& dataFolder,
             std::string_view secret) override;
    void remove(std::string_view kind, const std::filesystem::path& dataFolder) override;

    // Name of the item schema; also stored as the "xdg:schema" attribute.
    static constexpr const char* schemaName = "app.halcyra.Secret";

  private:
    std::mutex mutex_;
};

// An in-memory store for tests about other things. Keys follow folderKey().
class MemoryCredentialStore : public CredentialStore {
  public:
    std::optional<std::string> get(std::string_view kind,
                                   const std::filesystem::path& dataFolder) override;
    void set(std::string_view kind, const std::filesystem::path& dataFolder,
             std::string_view secret) override;
    void remove(std::string_view kind, const std::filesystem::path& dataFolder) override;

    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace hc
