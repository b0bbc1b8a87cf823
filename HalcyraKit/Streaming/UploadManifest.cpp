/*
 * Converts an upload record between its struct and JSON text, and moves that text through the file
 * layer. Writing encodes the whole record before the file is replaced; reading fetches the text
 * and hands it to the decoder. The result of a read is all or nothing: one bad member discards the
 * record, so callers don't see a half-filled one. The key strings in the encoder and the decoder
 * must match, since both sides spell them out by hand.
 */
#include "Streaming/UploadManifest.h"

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "Platform/FileSystem.h"

namespace hc {

using namespace strict;

namespace {

template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    // An empty optional adds no key at all, while a present false or 0 is written, so the
    // difference survives a round trip.
    if (value) object[key] = *value;
}

// Absent and null both give an empty result, but a value of the wrong kind throws, which makes
// decode() reject the manifest.
std::optional<uint64_t> optionalUInt64(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    // Tested first because is_number_integer() is also true for unsigned values, and one above the
    // signed maximum would not survive get<int64_t>(). So 18446744073709551615 is returned here,
    // while -1 and 5.0 pass neither test and reach the throw.
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    if (value->is_number_integer() && value->get<int64_t>() >= 0) {
        return static_cast<uint64_t>(value->get<int64_t>());
    }
    throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
}

}  // namespace

std::string UploadManifest::encode() const {
    // nlohmann::json keeps members in a sorted map: dump() writes them in
    // ascending key order.
    nlohmann::json object = nlohmann::json::object();
    object["id"] = id;
    put(object, "itemID", itemID);
    object["parentId"] = parentId;
    object["name"] = name;
    put(object, "nodeId", nodeId);
    put(object, "baseContentId", baseContentId);
    object["mtime"] = mtime;
    put(object, "recovered", recovered);
    put(object, "placedHere", placedHere);
    put(object, "snapshotAt", snapshotAt);
    put(object, "createdAt", createdAt);
    put(object, "snapshotFileMtimeNs", snapshotFileMtimeNs);
    put(object, "snapshotFileSize", snapshotFileSize);
    put(object, "outboxKey", outboxKey);
    put(object, "after", after);
    put(object, "withdrawn", withdrawn);
    put(object, "completingContentId", completingContentId);
    // dump() throws if a string is not valid UTF-8.
    return object.dump(2) + "\n";
}

std::optional<UploadManifest> UploadManifest::decode(std::string_view text) {
    // With exceptions off, malformed text comes back as a discarded value, which the next line
    // turns into an empty result.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    try {
        UploadManifest m;
        m.id = requireString(object, "id");
        m.itemID = optionalUInt64(object, "itemID");
        m.parentId = requireString(object, "parentId");
        m.name = requireString(object, "name");
        m.nodeId = optionalString(object, "nodeId");
        m.baseContentId = optionalString(object, "baseContentId");
        m.mtime = requireInt64(object, "mtime");
        m.recovered = optionalBool(object, "recovered");
        m.placedHere = optionalBool(object, "placedHere");
        m.snapshotAt = optionalInt64(object, "snapshotAt");
        m.createdAt = optionalInt64(object, "createdAt");
        m.snapshotFileMtimeNs = optionalInt64(object, "snapshotFileMtimeNs");
        m.snapshotFileSize = optionalInt64(object, "snapshotFileSize");
        m.outboxKey = optionalString(object, "outboxKey");
        m.after = optionalString(object, "after");
        m.withdrawn = optionalBool(object, "withdrawn");
        m.completingContentId = optionalString(object, "completingContentId");
        return m;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::optional<UploadManifest> UploadManifest::read(FileSystem& fs,
                                                   const std::filesystem::path& file) {
    std::optional<std::string> text;
    try {
        text = fs.readFile(file);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    return decode(*text);
}

void UploadManifest::write(FileSystem& fs, const std::filesystem::path& file) const {
    TemporaryFileOptions options;
    options.privateFile = true;
    // encode() finishes before replaceAtomically() is entered, so a failure to encode leaves the
    // existing file untouched.
    fs.replaceAtomically(encode(), file, options);
}

}  // namespace hc
