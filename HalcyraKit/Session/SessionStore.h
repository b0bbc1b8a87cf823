#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace hc {

// What this machine keeps after signing in. The two secrets, `token` and
// `masterKey`, live in the protected credential store, never in the file.
struct StoredSession {
    std::string serverURL;  // base URL of the service signed in to
    std::string token;      // bearer token of the sign-in
    std::string accountId;
    std::string email;
    std::string deviceId;
    std::string deviceName;
    std::optional<std::string> masterKey;  // base64url of 32 bytes; absent until unlocked
    std::int64_t signedInAt = 0;           // milliseconds since 1970

    bool isUnlocked() const { return masterKey.has_value(); }
    bool operator==(const StoredSession&) const = default;
};

// The JSON form of "session.json". Encoding writes the six plain fields only:
// the secrets never leave through JSON. Decoding requires the six plain fields
// (strings, and an integer `signedInAt`) and takes `token` and `masterKey`
// when a file from an older build still holds them; other keys are ignored.
// A missing `token` decodes as the empty text.
void to_json(nlohmann::json& j, const StoredSession& s);
void from_json(const nlohmann::json& j, StoredSession& s);

// Loads, saves and clears "session.json" in the data folder and its secrets in
// the credential store, and answers which server a new sign-in uses.
class SessionStore {
  public:
    SessionStore() = delete;

    // Names of the session's secrets in the credential store.
    static constexpr const char* tokenKind = "token";
    static constexpr const char* masterKeyKind = "masterKey";

    // The stored session, or nothing when the file is missing or can't be
    // decoded or no token is found. Never throws.
    static std::optional<StoredSession> load();

    // The same, except that a credential store that can't be read (no Secret
    // Service, a locked keyring) throws its CredentialStoreError instead of
    // looking like no sign-in, so the caller can show the reason.
    static std::optional<StoredSession> loadChecked();

    // The stored session of `dataFolder` (its "session.json" and the secrets
    // kept for that folder), or nothing as load() answers. Unlike load(), a
    // credential store that can't be read throws CredentialStoreError (reason
    // locked for a locked keyring); nothing ever waits for a prompt.
    static std::optional<StoredSession> loadFrom(const std::filesystem::path& dataFolder);

    // Stores the secrets, writes "session.json" (owner-only, without secrets),
    // then posts the session notification. Throws hc::Error (or
    // CredentialStoreError) on failure; nothing is posted then, the previous
    // file stays, and the secrets are put back as they were before the call.
    static void save(const StoredSession& session);

    // Removes "session.json" and both secrets, then posts the session
    // notification. Never throws.
    static void clear();

    // HC_SERVER when set (even empty), else the user default "serverURL" when
    // it holds a string, else productionServer().
    static std::string defaultServer();

    // The service's built-in address, fixed when the program is built.
    static std::string productionServer();
};

}  // namespace hc
