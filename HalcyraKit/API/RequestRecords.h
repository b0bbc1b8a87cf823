#pragma once

// The service's records of file requests: a request link that lets anyone send
// files into one of the owner's folders, and a received file that waits until
// the owner takes it into the drive.
//
// Reading and writing follow the rules of API/Records.h: strict reading
// (required members present, non-null and of their JSON type; optional
// members missing or null read as absent; unknown members ignored), and
// writing puts every required member and only the optional members that are
// present, in field order when the target keeps order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hc {

// One request link; identified by `id`. Built from all eight fields in order.
struct FileRequest {
    std::string id;                    // the request's id; the path component of revoking
    std::string url;                   // the link handed to senders
    std::string folderId;              // the folder received files go to
    std::optional<std::string> title;  // shown to senders
    int64_t createdAt = 0;
    std::optional<int64_t> expiresAt;  // when the link stops accepting files
    std::optional<int64_t> revokedAt;  // when the owner revoked the link
    std::optional<int64_t> received;   // files that arrived through the link

    friend bool operator==(const FileRequest& a, const FileRequest& b);
};

// One received file waiting for adoption. Every member is required. The
// three sealed members are base64url without padding (Requests/RequestCrypto.h).
struct RequestItem {
    std::string id;         // the path component of discarding and adopting
    std::string requestId;  // the FileRequest it came through; bound into its key
    std::string folderId;   // the folder the request link points at
    int64_t size = 0;       // plain size in bytes
    int64_t encSize = 0;    // stored, sealed size in bytes
    std::string contentId;  // the stored content object
    std::string sealedName;
    std::string sealedKey;
    std::string ephemeralPublicKey;
    int64_t createdAt = 0;

    friend bool operator==(const RequestItem& a, const RequestItem& b);
};

// The list answers: {"requests": [...]} and {"items": [...]}. The key is
// required; one element that does not decode fails the whole list.
struct FileRequestList {
    std::vector<FileRequest> requests;
    friend bool operator==(const FileRequestList&, const FileRequestList&) = default;
};

struct RequestItemList {
    std::vector<RequestItem> items;
    friend bool operator==(const RequestItemList&, const RequestItemList&) = default;
};

// JSON reading and writing, found by nlohmann's serializer through ADL.
void to_json(nlohmann::json& j, const FileRequest& v);
void to_json(nlohmann::ordered_json& j, const FileRequest& v);
void from_json(const nlohmann::json& j, FileRequest& v);
void from_json(const nlohmann::ordered_json& j, FileRequest& v);

void to_json(nlohmann::json& j, const RequestItem& v);
void to_json(nlohmann::ordered_json& j, const RequestItem& v);
void from_json(const nlohmann::json& j, RequestItem& v);
void from_json(const nlohmann::ordered_json& j, RequestItem& v);

void to_json(nlohmann::json& j, const FileRequestList& v);
void to_json(nlohmann::ordered_json& j, const FileRequestList& v);
void from_json(const nlohmann::json& j, FileRequestList& v);
void from_json(const nlohmann::ordered_json& j, FileRequestList& v);

void to_json(nlohmann::json& j, const RequestItemList& v);
void to_json(nlohmann::ordered_json& j, const RequestItemList& v);
void from_json(const nlohmann::json& j, RequestItemList& v);
void from_json(const nlohmann::ordered_json& j, RequestItemList& v);

}  // namespace hc
