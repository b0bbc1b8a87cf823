/*
 * Supplies equality and JSON coding for file requests, received items and the two list answers
 * that wrap them. Single records are written and read member by member; the list records delegate
 * to those through writeList and requireArray. Reading fills a temporary and assigns it last, so a
 * decoding error leaves the target untouched. Text comparison is borrowed from canonicallyEqual in
 * Records.cpp, which keeps all these records under one notion of equal text.
 */
#include "API/RequestRecords.h"

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "API/Records.h"

namespace hc {

namespace {

// Absent matches only absent, so a request without a title differs from one with an empty title.
// The unnamed namespace keeps this helper from clashing with the one of the same name in
// Records.cpp.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || canonicallyEqual(*a, *b);
}

}  // namespace

// Texts compare as the other records do: canonically equivalent Unicode is equal.
bool operator==(const FileRequest& a, const FileRequest& b) {
    return canonicallyEqual(a.id, b.id) && canonicallyEqual(a.url, b.url) &&
           canonicallyEqual(a.folderId, b.folderId) && optionalTextEqual(a.title, b.title) &&
           a.createdAt == b.createdAt && a.expiresAt == b.expiresAt && a.revokedAt == b.revokedAt &&
           a.received == b.received;
}

// Texts made only of ASCII, such as base64url, are settled by their bytes inside canonicallyEqual
// and never reach normalisation.
bool operator==(const RequestItem& a, const RequestItem& b) {
    return canonicallyEqual(a.id, b.id) && canonicallyEqual(a.requestId, b.requestId) &&
           canonicallyEqual(a.folderId, b.folderId) && a.size == b.size && a.encSize == b.encSize &&
           canonicallyEqual(a.contentId, b.contentId) &&
           canonicallyEqual(a.sealedName, b.sealedName) &&
           canonicallyEqual(a.sealedKey, b.sealedKey) &&
           canonicallyEqual(a.ephemeralPublicKey, b.ephemeralPublicKey) &&
           a.createdAt == b.createdAt;
}

namespace {

using namespace strict;

template <class J>
void write(J& j, const FileRequest& v) {
    // Clears any earlier content of `j`, so no stale optional member can survive when the new
    // value lacks it.
    j = J::object();
    j["id"] = v.id;
    j["url"] = v.url;
    j["folderId"] = v.folderId;
    putOptional(j, "title", v.title);
    j["createdAt"] = v.createdAt;
    putOptional(j, "expiresAt", v.expiresAt);
    putOptional(j, "revokedAt", v.revokedAt);
    putOptional(j, "received", v.received);
}

template <class J>
void read(const J& j, FileRequest& v) {
    requireObject(j);
    // Members are read in field order, so the first bad one is the one reported, and `v` changes
    // only at the final move.
    FileRequest r;
    r.id = requireString(j, "id");
    r.url = requireString(j, "url");
    r.folderId = requireString(j, "folderId");
    r.title = optionalString(j, "title");
    r.createdAt = requireInt64(j, "createdAt");
    r.expiresAt = optionalInt64(j, "expiresAt");
    r.revokedAt = optionalInt64(j, "revokedAt");
    r.received = optionalInt64(j, "received");
    v = std::move(r);
}

template <class J>
void write(J& j, const RequestItem& v) {
    j = J::object();
    j["id"] = v.id;
    j["requestId"] = v.requestId;
    j["folderId"] = v.folderId;
    j["size"] = v.size;
    j["encSize"] = v.encSize;
    j["contentId"] = v.contentId;
    j["sealedName"] = v.sealedName;
    j["sealedKey"] = v.sealedKey;
    j["ephemeralPublicKey"] = v.ephemeralPublicKey;
    j["createdAt"] = v.createdAt;
}

template <class J>
void read(const J& j, RequestItem& v) {
    requireObject(j);
    // No member is optional here: a single missing or null one rejects the item, and through
    // RequestItemList the whole list.
    RequestItem r;
    r.id = requireString(j, "id");
    r.requestId = requireString(j, "requestId");
    r.folderId = requireString(j, "folderId");
    r.size = requireInt64(j, "size");
    r.encSize = requireInt64(j, "encSize");
    r.contentId = requireString(j, "contentId");
    r.sealedName = requireString(j, "sealedName");
    r.sealedKey = requireString(j, "sealedKey");
    r.ephemeralPublicKey = requireString(j, "ephemeralPublicKey");
    r.createdAt = requireInt64(j, "createdAt");
    v = std::move(r);
}

// Must stay below the write overloads for the element types and above those for the lists. The
// call to write inside is resolved among overloads declared so far, since argument-dependent
// lookup does not search the unnamed namespace.
template <class J, class T>
void writeList(J& j, const char* key, const std::vector<T>& list) {
    J array = J::array();
    for (const T& element : list) {
        J one;
        write(one, element);
        array.push_back(std::move(one));
    }
    // The key is written even for an empty list, giving {"requests":[]}, because the reader
    // requires it to be present.
    j = J::object();
    j[key] = std::move(array);
}

template <class J>
void write(J& j, const FileRequestList& v) {
    writeList(j, "requests", v.requests);
}

template <class J>
void read(const J& j, FileRequestList& v) {
    requireObject(j);
    // The vector is decoded in full before the assignment, so a bad last element does not leave a
    // shortened list in `v`.
    v = FileRequestList{requireArray<FileRequest>(j, "requests")};
}

template <class J>
void write(J& j, const RequestItemList& v) {
    writeList(j, "items", v.items);
}

template <class J>
void read(const J& j, RequestItemList& v) {
    requireObject(j);
    // Same rule as for requests, under the key "items"; the key must match the one given to
    // writeList.
    v = RequestItemList{requireArray<RequestItem>(j, "items")};
}

}  // namespace

// Placed after all the templates and outside the unnamed namespace, so that the functions promised
// in the header can forward to them.
HC_JSON_RECORD_CODING(FileRequest)
HC_JSON_RECORD_CODING(RequestItem)
HC_JSON_RECORD_CODING(FileRequestList)
HC_JSON_RECORD_CODING(RequestItemList)

}  // namespace hc
