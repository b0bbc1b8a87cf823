#pragma once

// The record beside every staging copy (fs/"staging") and every snapshot
// waiting for upload (fs/"outbox"): what the bytes are for. After a crash or a
// restart the manifests are all that tells the drive what those files mean;
// the application also reads `name` and `nodeId` when it rescues files that
// were never uploaded.
//
// JSON: one object with the members below (absent ones left out, never null),
// written pretty-printed in ascending key order and replaced atomically.
// Reading requires id, parentId, name (text) and mtime (integer); optional
// members also read as absent when null; unknown members are ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hc {

class FileSystem;

struct UploadManifest {
    // The key naming the bytes and the manifest (<id>.data, <id>.json).
    std::string id;
    // The drive item of the file; absent in a snapshot moved by recovery.
    std::optional<uint64_t> itemID;
    // Remote folder to upload into ("root" for the drive's root).
    std::string parentId;
    std::string name;
    // The remote file this upload is a new version of, if any.
    std::optional<std::string> nodeId;
    // The remote content the staging copy started from.
    std::optional<std::string> baseContentId;
    int64_t mtime = 0;  // ms since 1970
    // Set on a staging copy that recovery moved for a file that has a node.
    std::optional<bool> recovered;
    // Set when `nodeId` is a node that a new file of this disk took the place
    // of: the name and folder were chosen here, and the upload gives them to
    // the node.
    std::optional<bool> placedHere;
    // Staging manifests: when the last snapshot was taken (ms since 1970).
    std::optional<int64_t> snapshotAt;
    // Outbox manifests: when the snapshot was made (ms since 1970).
    std::optional<int64_t> createdAt;

    // Staging manifests: the staging file as it stood when it was last
    // snapshotted (its modification time in ns since 1970 and its size), so
    // that recovery treats the copy as already uploaded only while it is
    // unchanged since.
    std::optional<int64_t> snapshotFileMtimeNs;
    std::optional<int64_t> snapshotFileSize;
    // Staging manifests: the key of the snapshot being taken, written before
    // its bytes reach the outbox, so that recovery can tell whose snapshot a
    // data file left without a manifest is.
    std::optional<std::string> outboxKey;
    // Outbox manifests: the key of the snapshot of the same file taken
    // before this one and still waiting when this one was taken. This one
    // uploads only after it, and its upload gives this one the node and
    // the content it produced, so that the two land as successive versions
    // of one node, also across a restart.
    std::optional<std::string> after;
    // Outbox manifests: the file was deleted on the disk while this snapshot
    // was being uploaded; whatever is left of it is dropped, never uploaded.
    std::optional<bool> withdrawn;
    // Outbox manifests: the content id the service was about to be asked to
    // complete this snapshot's upload with, written just before it is asked,
    // so that a restart finding a node that holds it knows the upload landed.
    std::optional<std::string> completingContentId;

    // The pretty-printed JSON text with sorted keys.
    std::string encode() const;
    // None when the text is not a readable manifest.
    static std::optional<UploadManifest> decode(std::string_view text);

    // Reads the file through the file layer; none when missing or unreadable.
    static std::optional<UploadManifest> read(FileSystem& fs, const std::filesystem::path& file);
    // Replaces the file atomically and durably (owner-only); throws the file
    // layer's error, leaving any previous file as it was.
    void write(FileSystem& fs, const std::filesystem::path& file) const;

    friend bool operator==(const UploadManifest&, const UploadManifest&) = default;
};

}  // namespace hc
