/*
 * Gives the service's records their equality and their JSON form. Equality sends text members
 * through canonicallyEqual, so two Unicode spellings of one text match, while numbers, flags and
 * times must match exactly. For JSON, an overloaded pair of write and read templates per record
 * does the work, and the macro lines at the end tie these to the public to_json and from_json.
 * Reading assigns the target only after every member has decoded, so a thrown DecodingError leaves
 * the caller's record as it was. Nothing here keeps state between calls.
 */
#include "API/Records.h"

#include <limits>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"

namespace hc {

namespace {

bool isASCII(std::string_view s) {
    // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would be
    // negative and the test would never fire.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// UTF-8 to UTF-16, or nothing when `s` is not valid UTF-8.
std::optional<icu::UnicodeString> fromUTF8(std::string_view s) {
    // ICU is called twice. This first pass has no buffer and only measures, so for non-empty valid
    // text the overflow status is the expected outcome and not an error. The two bytes C3 A9, for
    // example, give a length of 1. The narrowing of the size relies on canonicallyEqual having
    // refused longer texts.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString out;
    UChar* buffer = out.getBuffer(length);
    // The overflow status left by the measuring pass has to be cleared, because ICU functions
    // return at once when handed a failing status.
    status = U_ZERO_ERROR;
    u_strFromUTF8(buffer, length, &length, s.data(), static_cast<int32_t>(s.size()), &status);
    // The string stays locked after getBuffer until releaseBuffer is called, so this runs on
    // failure too, with length 0, before the return below.
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// An absent text equals only another absent one; a present empty string is a different value.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both sides agree on presence here, so testing `a` alone is enough to keep the dereferences
    // off empty optionals.
    return !a || canonicallyEqual(*a, *b);
}

}  // namespace

// Tests run from cheap to costly: equal bytes, then the ASCII shortcut, then NFC. For example, "é"
// as C3 A9 and as 65 CC 81 (e plus combining acute) differ in bytes, but both normalise to U+00E9
// and so compare equal. A failure inside ICU answers false.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII text has no other canonically equivalent spelling in ASCII, but a
    // non-ASCII text may be equivalent to an ASCII one (e.g. U+212A and "K").
    if (isASCII(a) && isASCII(b)) return false;
    // ICU takes 32-bit lengths, so this must precede the fromUTF8 calls. Longer texts count as
    // different once their bytes differ.
    if (a.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        b.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    auto ua = fromUTF8(a);
    auto ub = fromUTF8(b);
    if (!ua || !ub) return false;  // bytes already differ
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    // One status serves both calls: if the first fails, the second does no work, and the single
    // check below catches either.
    icu::UnicodeString na = nfc->normalize(*ua, status);
    icu::UnicodeString nb = nfc->normalize(*ub, status);
    if (U_FAILURE(status)) return false;
    return na == nb;
}

// Signed overflow is undefined in C++, hence the checked subtraction. Quota 100 with 30 used gives
// 70, and with 130 used gives -30, answered as 0. A quota of INT64_MAX with -1 used overflows and
// answers INT64_MAX.
int64_t Account::freeBytes() const {
    int64_t free = 0;
    if (__builtin_sub_overflow(quotaBytes, usedBytes, &free)) {
        // The true difference lies outside 64 bits: huge when the quota is the
        // larger (used must then be negative), else below 0.
        return quotaBytes > usedBytes ? std::numeric_limits<int64_t>::max() : 0;
    }
    return free < 0 ? 0 : free;
}

// Compares the whole value, not just the identity: two snapshots of one account with different
// usedBytes are unequal.
bool operator==(const Account& a, const Account& b) {
    return canonicallyEqual(a.id, b.id) && canonicallyEqual(a.email, b.email) &&
           a.quotaBytes == b.quotaBytes && a.usedBytes == b.usedBytes &&
           a.createdAt == b.createdAt && a.hasKeys == b.hasKeys;
}

// lastSeenAt takes part, so the same device read at two moments can compare unequal; compare `id`
// to ask whether it is the same device.
bool operator==(const Device& a, const Device& b) {
    return canonicallyEqual(a.id, b.id) && canonicallyEqual(a.name, b.name) &&
           canonicallyEqual(a.platform, b.platform) && a.createdAt == b.createdAt &&
           a.lastSeenAt == b.lastSeenAt && a.current == b.current;
}

// For the optional time, absent and 0 are different values. A field added to the struct must be
// added here by hand, or changes to it go unnoticed.
bool operator==(const RemoteNode& a, const RemoteNode& b) {
    return canonicallyEqual(a.id, b.id) && optionalTextEqual(a.parentId, b.parentId) &&
           canonicallyEqual(a.type, b.type) && canonicallyEqual(a.nameEnc, b.nameEnc) &&
           canonicallyEqual(a.nameTag, b.nameTag) && a.size == b.size && a.encSize == b.encSize &&
           a.pieceSize == b.pieceSize && optionalTextEqual(a.contentId, b.contentId) &&
           optionalTextEqual(a.wrappedKey, b.wrappedKey) && a.version == b.version &&
           a.mtime == b.mtime && a.ctime == b.ctime && a.deletedAt == b.deletedAt &&
           a.purged == b.purged && a.seq == b.seq;
}

// An absent download count is not equal to a count of 0, and the same holds for expiresAt.
bool operator==(const ShareRecord& a, const ShareRecord& b) {
    return canonicallyEqual(a.id, b.id) && canonicallyEqual(a.url, b.url) &&
           canonicallyEqual(a.nodeId, b.nodeId) && a.createdAt == b.createdAt &&
           a.expiresAt == b.expiresAt && a.downloads == b.downloads;
}

// ---- JSON ----------------------------------------------------------------
// One template per record serves both JSON value types; the overloads
// declared in the header forward to it.

namespace {

using namespace strict;

template <class J>
void write(J& j, const Account& v) {
    // Assigning a fresh object drops whatever `j` held. The order of the assignments below is the
    // output order for ordered_json, whereas plain json sorts its keys.
    j = J::object();
    j["id"] = v.id;
    j["email"] = v.email;
    j["quotaBytes"] = v.quotaBytes;
    j["usedBytes"] = v.usedBytes;
    j["createdAt"] = v.createdAt;
    j["hasKeys"] = v.hasKeys;
}

template <class J>
void read(const J& j, Account& v) {
    requireObject(j);
    // Values are matched to fields by position, so this order must follow the struct; swapping
    // quotaBytes and usedBytes would still compile. Braced initialisers are evaluated left to
    // right, so with several bad members the first in field order is reported.
    v = Account{requireString(j, "id"),        requireString(j, "email"),
                requireInt64(j, "quotaBytes"), requireInt64(j, "usedBytes"),
                requireInt64(j, "createdAt"),  requireBool(j, "hasKeys")};
}

template <class J>
void write(J& j, const Device& v) {
    j = J::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["platform"] = v.platform;
    j["createdAt"] = v.createdAt;
    j["lastSeenAt"] = v.lastSeenAt;
    j["current"] = v.current;
}

template <class J>
void read(const J& j, Device& v) {
    requireObject(j);
    // Three strings and then two integers stand side by side, so the compiler would not notice two
    // of a kind changing places.
    v = Device{requireString(j, "id"),        requireString(j, "name"),
               requireString(j, "platform"),  requireInt64(j, "createdAt"),
               requireInt64(j, "lastSeenAt"), requireBool(j, "current")};
}

// A byte count: a negative one is no size at all, and is refused like a value
// of the wrong type.
template <class J>
int64_t requireSize(const J& j, std::string_view key) {
    // A missing or non-integer member already throws here, leaving only the sign to test; 0
    // passes.
    const int64_t v = requireInt64(j, key);
    if (v < 0) throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
    return v;
}

template <class J>
void write(J& j, const RemoteNode& v) {
    j = J::object();
    j["id"] = v.id;
    // An absent parent leaves the key out rather than writing null.
    putOptional(j, "parentId", v.parentId);
    j["type"] = v.type;
    j["nameEnc"] = v.nameEnc;
    j["nameTag"] = v.nameTag;
    j["size"] = v.size;
    j["encSize"] = v.encSize;
    j["pieceSize"] = v.pieceSize;
    putOptional(j, "contentId", v.contentId);
    putOptional(j, "wrappedKey", v.wrappedKey);
    j["version"] = v.version;
    j["mtime"] = v.mtime;
    j["ctime"] = v.ctime;
    putOptional(j, "deletedAt", v.deletedAt);
    j["purged"] = v.purged;
    j["seq"] = v.seq;
}

template <class J>
void read(const J& j, RemoteNode& v) {
    requireObject(j);
    // Filled by name in a local and moved out at the end, so a failure halfway cannot leave `v`
    // with a mix of old and new members.
    RemoteNode n;
    n.id = requireString(j, "id");
    n.parentId = optionalString(j, "parentId");
    n.type = requireString(j, "type");
    n.nameEnc = requireString(j, "nameEnc");
    n.nameTag = requireString(j, "nameTag");
    // Both sizes go through requireSize, so -1 in either fails the whole node.
    n.size = requireSize(j, "size");
    n.encSize = requireSize(j, "encSize");
    n.pieceSize = requireInt64(j, "pieceSize");
    n.contentId = optionalString(j, "contentId");
    n.wrappedKey = optionalString(j, "wrappedKey");
    n.version = requireInt64(j, "version");
    n.mtime = requireInt64(j, "mtime");
    n.ctime = requireInt64(j, "ctime");
    n.deletedAt = optionalInt64(j, "deletedAt");
    n.purged = requireBool(j, "purged");
    n.seq = requireInt64(j, "seq");
    v = std::move(n);
}

template <class J>
void write(J& j, const KeysRecord& v) {
    j = J::object();
    j["version"] = v.version;
    j["wrappedMasterKey"] = v.wrappedMasterKey;
    j["publicKey"] = v.publicKey;
    j["wrappedPrivateKey"] = v.wrappedPrivateKey;
}

template <class J>
void read(const J& j, KeysRecord& v) {
    requireObject(j);
    // The three key texts are all plain strings told apart only by position; keep them in struct
    // order.
    v = KeysRecord{requireInt64(j, "version"), requireString(j, "wrappedMasterKey"),
                   requireString(j, "publicKey"), requireString(j, "wrappedPrivateKey")};
}

template <class J>
void write(J& j, const ShareRecord& v) {
    j = J::object();
    j["id"] = v.id;
    j["url"] = v.url;
    j["nodeId"] = v.nodeId;
    j["createdAt"] = v.createdAt;
    putOptional(j, "expiresAt", v.expiresAt);
    putOptional(j, "downloads", v.downloads);
}

template <class J>
void read(const J& j, ShareRecord& v) {
    requireObject(j);
    v = ShareRecord{requireString(j, "id"),        requireString(j, "url"),
                    requireString(j, "nodeId"),    requireInt64(j, "createdAt"),
                    optionalInt64(j, "expiresAt"), optionalInt64(j, "downloads")};
}

template <class J>
void write(J& j, const UploadPart& v) {
    j = J::object();
    j["n"] = v.n;
    j["etag"] = v.etag;
    putOptional(j, "size", v.size);
}

template <class J>
void read(const J& j, UploadPart& v) {
    requireObject(j);
    v = UploadPart{requireInt64(j, "n"), requireString(j, "etag"), optionalInt64(j, "size")};
}

template <class J>
void write(J& j, const UploadSession& v) {
    j = J::object();
    j["uploadId"] = v.uploadId;
    j["contentId"] = v.contentId;
    j["partSize"] = v.partSize;
    j["partCount"] = v.partCount;
    // An absent list writes no key, while an empty one writes "parts": []. Reading keeps the two
    // apart as well.
    if (v.parts) {
        J parts = J::array();
        for (const auto& p : *v.parts) {
            J element;
            // Calls the UploadPart template, which has to stay above this one: argument-dependent
            // lookup does not reach into the unnamed namespace, so only overloads already declared
            // are found.
            write(element, p);
            parts.push_back(std::move(element));
        }
        j["parts"] = std::move(parts);
    }
}

template <class J>
void read(const J& j, UploadSession& v) {
    requireObject(j);
    // One part that does not decode fails the whole session.
    v = UploadSession{requireString(j, "uploadId"), requireString(j, "contentId"),
                      requireInt64(j, "partSize"), requireInt64(j, "partCount"),
                      optionalArray<UploadPart>(j, "parts")};
}

}  // namespace

// These lines stand outside the unnamed namespace because they supply the functions declared in
// the header. A new record needs its declaration there, a write and a read above, and a line here.
HC_JSON_RECORD_CODING(Account)
HC_JSON_RECORD_CODING(Device)
HC_JSON_RECORD_CODING(RemoteNode)
HC_JSON_RECORD_CODING(KeysRecord)
HC_JSON_RECORD_CODING(ShareRecord)
HC_JSON_RECORD_CODING(UploadPart)
HC_JSON_RECORD_CODING(UploadSession)

}  // namespace hc
