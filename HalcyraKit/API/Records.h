#pragma once

// The service's JSON records: the account, its devices, nodes of the remote
// tree, the account's keys, share links and upload sessions.
//
// Each record is one JSON object whose member names are the field names below.
// Reading is strict (API/JSONDecode.h): a required member that is missing,
// null or of the wrong JSON type fails the whole record with a DecodingError
// naming it; optional members may be missing or null; unknown members are
// ignored. Writing puts every required member and only the optional members
// that are present, in field order when the target keeps order.
//
// Records are plain values, built from all fields in field order
// (e.g. `UploadPart{3, "etag", std::nullopt}`). All integers are signed
// 64-bit; times are milliseconds since 1970-01-01 00:00 UTC; byte strings
// travel as base64url text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hc {

// The signed-in account.
struct Account {
    std::string id;
    std::string email;
    int64_t quotaBytes = 0;
    int64_t usedBytes = 0;
    int64_t createdAt = 0;
    bool hasKeys = false;

    // quotaBytes - usedBytes, never below 0 (and never overflowing).
    int64_t freeBytes() const;

    friend bool operator==(const Account& a, const Account& b);
};

// One signed-in device of the account; identified by `id`.
struct Device {
    std::string id;
    std::string name;
    std::string platform;
    int64_t createdAt = 0;
    int64_t lastSeenAt = 0;
    bool current = false;

    friend bool operator==(const Device& a, const Device& b);
};

// One node (file or folder) of the remote tree as the server holds it.
struct RemoteNode {
    std::string id;                         // the top folder is "root"
    std::optional<std::string> parentId;    // absent for the top folder
    std::string type;                       // "folder"; anything else is a file
    std::string nameEnc;                    // sealed name, base64url
    std::string nameTag;                    // name tag within the parent
    int64_t size = 0;                       // content size in clear
    int64_t encSize = 0;                    // stored (sealed) size
    int64_t pieceSize = 0;                  // piece size of the stored content
    std::optional<std::string> contentId;   // absent without content
    std::optional<std::string> wrappedKey;  // wrapped file key, base64url
    int64_t version = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    std::optional<int64_t> deletedAt;  // set while in the trash
    bool purged = false;
    int64_t seq = 0;  // change-feed sequence of the latest change

    // True exactly when `type` is "folder" (case-sensitive).
    bool isFolder() const { return type == "folder"; }

    friend bool operator==(const RemoteNode& a, const RemoteNode& b);
};

// The account's key record on the server. All four members are always written.
struct KeysRecord {
    int64_t version = 0;
    std::string wrappedMasterKey;
    std::string publicKey;
    std::string wrappedPrivateKey;
};

// One share link as the server stores it; identified by `id`.
struct ShareRecord {
    std::string id;
    std::string url;
    std::string nodeId;
    int64_t createdAt = 0;
    std::optional<int64_t> expiresAt;
    std::optional<int64_t> downloads;

    friend bool operator==(const ShareRecord& a, const ShareRecord& b);
};

// One part of an upload.
struct UploadPart {
    int64_t n = 0;  // counted from 1
    std::string etag;
    std::optional<int64_t> size;
};

// The server's session for one upload. An absent `parts` and an empty list
// are different values.
struct UploadSession {
    std::string uploadId;
    std::string contentId;
    int64_t partSize = 0;
    int64_t partCount = 0;
    std::optional<std::vector<UploadPart>> parts;
};

// True when the two texts are canonically equivalent Unicode (equal after
// normalisation to NFC). Texts that are not valid UTF-8 compare by bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// JSON reading and writing, found by nlohmann's serializer through ADL:
// `json j = record;` and `j.get<RemoteNode>()`.
#define HC_DECLARE_JSON_RECORD(T)                        \
    void to_json(nlohmann::json& j, const T& v);         \
    void to_json(nlohmann::ordered_json& j, const T& v); \
    void from_json(const nlohmann::json& j, T& v);       \
    void from_json(const nlohmann::ordered_json& j, T& v);

HC_DECLARE_JSON_RECORD(Account)
HC_DECLARE_JSON_RECORD(Device)
HC_DECLARE_JSON_RECORD(RemoteNode)
HC_DECLARE_JSON_RECORD(KeysRecord)
HC_DECLARE_JSON_RECORD(ShareRecord)
HC_DECLARE_JSON_RECORD(UploadPart)
HC_DECLARE_JSON_RECORD(UploadSession)

#undef HC_DECLARE_JSON_RECORD

}  // namespace hc
