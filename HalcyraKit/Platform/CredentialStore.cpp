/*
 * Keeps secrets by kind and data folder, in the desktop's keyring through libsecret or in a map in
 * memory, and picks the store that the process shares. Both stores name a folder through
 * folderKey(), so different spellings of one path reach the same secret. A keyring call takes the
 * store's lock, connects, builds the attributes and then searches or creates items, while small
 * owner types release the GLib objects if a step throws.
 */
#include "Platform/CredentialStore.h"

#include <libsecret/secret.h>

#include <system_error>

namespace hc {

namespace fs = std::filesystem;

// ---- Choosing the store -------------------------------------------------------

namespace {

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

// Built on first use, so it works even while other globals are still being set up. Touch it only
// with sharedMutex() held.
std::shared_ptr<CredentialStore>& sharedSlot() {
    static std::shared_ptr<CredentialStore> slot;
    return slot;
}

}  // namespace

std::shared_ptr<CredentialStore> CredentialStore::shared() {
    std::lock_guard guard(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_shared<SecretServiceStore>();
    return slot;
}

std::shared_ptr<CredentialStore> CredentialStore::setShared(
    std::shared_ptr<CredentialStore> store) {
    std::lock_guard guard(sharedMutex());
    auto& slot = sharedSlot();
    // An empty slot stands for the Secret Service, so a store is made for the answer and the
    // caller has something to pass back later. With nullptr the slot ends empty, and the next
    // shared() fills it.
    auto previous = slot ? slot : std::make_shared<SecretServiceStore>();
    slot = std::move(store);
    return previous;
}

// Items are looked up by this exact text, so a change to its form would hide secrets already
// stored. In /home/u, "data/../data/" becomes "/home/u/data" when no links are involved. If a step
// fails, the path reached so far is used and no error is raised.
std::string CredentialStore::folderKey(const fs::path& dataFolder) {
    std::error_code ec;
    fs::path p = fs::absolute(dataFolder, ec);
    if (ec) p = dataFolder;
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (!ec) p = canonical;
    p = p.lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// ---- In memory ----------------------------------------------------------------

std::optional<std::string> MemoryCredentialStore::get(std::string_view kind,
                                                      const fs::path& dataFolder) {
    std::lock_guard guard(mutex_);
    auto it = items_.find({std::string(kind), folderKey(dataFolder)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::set(std::string_view kind, const fs::path& dataFolder,
                                std::string_view secret) {
    std::lock_guard guard(mutex_);
    items_[{std::string(kind), folderKey(dataFolder)}] = std::string(secret);
}

void MemoryCredentialStore::remove(std::string_view kind, const fs::path& dataFolder) {
    std::lock_guard guard(mutex_);
    items_.erase({std::string(kind), folderKey(dataFolder)});
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard guard(mutex_);
    return items_.size();
}

// ---- Secret Service -------------------------------------------------------------

namespace {

// With SECRET_SCHEMA_NONE libsecret also matches the schema name, so items stored under another
// schema with the same attributes are not found. The null name ends the attribute list, and the
// zeros after it fill reserved fields.
const SecretSchema* schema() {
    static const SecretSchema s = {SecretServiceStore::schemaName,
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

const char* const kUnavailable =
    "The Secret Service is not available. Start the desktop's keyring (for example "
    "gnome-keyring) and try again.";
const char* const kLocked = "The login keyring is locked. Unlock it and try again.";

// Owns a GError and turns it into text.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string message() const { return error && error->message ? error->message : "unknown"; }
};

template <class T>
struct GObjectRef {
    T* p = nullptr;
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
};

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// The table has no free functions and only borrows the text of kind and folder, so this object
// must outlive the calls that use the table. A copy would unref the same table twice, hence the
// deleted copying.
struct Attributes {
    GHashTable* table;
    std::string kind;
    std::string folder;
    Attributes(std::string_view k, const fs::path& dataFolder)
        : table(g_hash_table_new(g_str_hash, g_str_equal)),
          kind(k),
          folder(CredentialStore::folderKey(dataFolder)) {
        g_hash_table_insert(table, const_cast<char*>("kind"), kind.data());
        g_hash_table_insert(table, const_cast<char*>("folder"), folder.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// The caller owns the reference it gets. A session is opened because secrets are transferred
// within one; any failure to connect counts as unavailable.
SecretService* connect() {
    GErrorHolder err;
    SecretService* service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &err.error);
    if (!service)
        throw CredentialStoreError(CredentialStoreError::Reason::unavailable, kUnavailable);
    return service;
}

// `what` completes a sentence: "store a secret" gives "The keyring could not store a secret: " and
// the GLib message. A locked keyring gets its own reason and text instead.
[[noreturn]] void failed(const char* what, const GErrorHolder& err) {
    if (err.error && err.error->domain == SECRET_ERROR && err.error->code == SECRET_ERROR_IS_LOCKED)
        throw CredentialStoreError(CredentialStoreError::Reason::locked, kLocked);
    throw CredentialStoreError(CredentialStoreError::Reason::failed,
                               std::string("The keyring could not ") + what + ": " + err.message());
}

// Every item of ours with these attributes, locked or not.
GList* search(SecretService* service, const Attributes& attrs, bool loadSecrets) {
    GErrorHolder err;
    // Without SECRET_SEARCH_ALL only one match would come back. SECRET_SEARCH_UNLOCK is left out,
    // so locked items are returned as they are and the search raises no prompt.
    int flags = SECRET_SEARCH_ALL;
    if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GList* items = secret_service_search_sync(
        service, schema(), attrs.table, static_cast<SecretSearchFlags>(flags), nullptr, &err.error);
    // A null list also means that nothing matched, so failure is read from the error.
    if (err.error) {
        // A service that vanished from the bus reads as unavailable, not as a refusal.
        if (err.error->domain == G_DBUS_ERROR)
            throw CredentialStoreError(CredentialStoreError::Reason::unavailable, kUnavailable);
        failed("search its items", err);
    }
    return items;
}

}  // namespace

std::optional<std::string> SecretServiceStore::get(std::string_view kind,
                                                   const fs::path& dataFolder) {
    std::lock_guard guard(mutex_);
    GObjectRef<SecretService> service{connect()};
    Attributes attrs(kind, dataFolder);
    ItemList items{search(service.p, attrs, true)};
    bool sawLocked = false;
    for (GList* l = items.list; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // A locked match does not end the search, since a later one may be readable; the locked
        // error comes only when none was.
        if (secret_item_get_locked(item)) {
            sawLocked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            GErrorHolder err;
            if (!secret_item_load_secret_sync(item, nullptr, &err.error))
                failed("read a secret", err);
            value = secret_item_get_secret(item);
            if (!value) continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied by length, so NUL bytes survive, and before the unref, since the value owns the
        // bytes.
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return secret;
    }
    if (sawLocked) throw CredentialStoreError(CredentialStoreError::Reason::locked, kLocked);
    return std::nullopt;
}

void SecretServiceStore::set(std::string_view kind, const fs::path& dataFolder,
                             std::string_view secret) {
    std::lock_guard guard(mutex_);
    GObjectRef<SecretService> service{connect()};
    Attributes attrs(kind, dataFolder);

    GErrorHolder err;
    GObjectRef<SecretCollection> collection{secret_collection_for_alias_sync(
        service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error)};
    // A missing default collection comes back as null without an error, so the two cases are told
    // apart here. Throwing now also leaves err null for the create call, as GLib requires.
    if (err.error) failed("open the default keyring", err);
    if (!collection.p) {
        throw CredentialStoreError(CredentialStoreError::Reason::unavailable,
                                   "There is no default keyring to keep the sign-in in. Create "
                                   "a login keyring and try again.");
    }
    if (secret_collection_get_locked(collection.p))
        throw CredentialStoreError(CredentialStoreError::Reason::locked, kLocked);

    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    std::string label = "Halcyra " + attrs.kind + " for " + attrs.folder;
    // Replacing the item with the same attributes keeps one item per kind and folder. The label is
    // for people looking in the keyring and takes no part in lookups.
    GObjectRef<SecretItem> item{
        secret_item_create_sync(collection.p, schema(), attrs.table, label.c_str(), value,
                                SECRET_ITEM_CREATE_REPLACE, nullptr, &err.error)};
    secret_value_unref(value);
    if (!item.p) failed("store a secret", err);
}

void SecretServiceStore::remove(std::string_view kind, const fs::path& dataFolder) {
    std::lock_guard guard(mutex_);
    GObjectRef<SecretService> service{connect()};
    Attributes attrs(kind, dataFolder);
    // Deleting needs no secret text, so none is loaded. When nothing matches, the list is empty
    // and the call ends quietly.
    ItemList items{search(service.p, attrs, false)};
    for (GList* l = items.list; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item))
            throw CredentialStoreError(CredentialStoreError::Reason::locked, kLocked);
        GErrorHolder err;
        if (!secret_item_delete_sync(item, nullptr, &err.error)) failed("remove a secret", err);
    }
}

}  // namespace hc
