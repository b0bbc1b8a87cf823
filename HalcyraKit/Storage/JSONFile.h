#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hc {

// Whole-file JSON records: a file holds one JSON object, written
// pretty-printed with the members of every object in ascending key order and
// replaced atomically (a reader sees the old file or the new one, never a
// partial one). Records are coded through nlohmann's to_json / from_json.
class JSONFile {
  public:
    JSONFile() = delete;

    // Encodes `record` and replaces the file at `to`. A private file is
    // readable and writable by the owner only (0600) from its first byte;
    // other files get the mode the umask gives new files. Throws the
    // encoder's error (nlohmann::json::exception) or the file system's
    // (FileError); the old file then stays as it was.
    template <class Record>
    static void write(const Record& record, const std::filesystem::path& to,
                      bool privateFile = false) {
        const nlohmann::json value = record;
        writeValue(value, to, privateFile);
    }

    // Reads and decodes the record at `from`. A missing or unreadable file,
    // invalid JSON, a value that is not an object or that the record's
    // decoding rejects all give nullopt; nothing is thrown or reported.
    template <class Record>
    static std::optional<Record> read(const std::filesystem::path& from) {
        std::optional<nlohmann::json> value = readValue(from);
        if (!value || !value->is_object()) return std::nullopt;
        try {
            return value->get<Record>();
        } catch (...) {
            return std::nullopt;
        }
    }

    // The untyped forms of write and read (read answers any JSON value).
    static void writeValue(const nlohmann::json& value, const std::filesystem::path& to,
                           bool privateFile = false);
    static std::optional<nlohmann::json> readValue(const std::filesystem::path& from);

    // The exact text write() puts in a file.
    static std::string encode(const nlohmann::json& value);

    // Writes `bytes` to `to` through the file layer's replaceAtomically
    // (temporary file beside it, created exclusively, 0600 for a private
    // file; fsync, rename, sync the folder).
    // `onTemporaryCreated`, when given, is called with the temporary file's
    // path right after it is created and before anything is written to it.
    static void replaceAtomically(
        const std::string& bytes, const std::filesystem::path& to, bool privateFile,
        const std::function<void(const std::filesystem::path&)>& onTemporaryCreated = {});
};

}  // namespace hc
