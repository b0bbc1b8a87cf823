#include "Storage/JSONFile.h"

#include "Platform/FileSystem.h"

namespace hc {

namespace fs = std::filesystem;

std::string JSONFile::encode(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a sorted map, so dump() writes
    // them in ascending key order. Invalid UTF-8 in a string throws here.
    return value.dump(2) + "\n";
}

void JSONFile::writeValue(const nlohmann::json& value, const fs::path& to, bool privateFile) {
    replaceAtomically(encode(value), to, privateFile);
}

void JSONFile::replaceAtomically(const std::string& bytes, const fs::path& to, bool privateFile,
                                 const std::function<void(const fs::path&)>& onTemporaryCreated) {
    TemporaryFileOptions options;
    options.privateFile = privateFile;
    options.onCreated = onTemporaryCreated;
    fileSystem().replaceAtomically(bytes, to, options);
}

std::optional<nlohmann::json> JSONFile::readValue(const fs::path& from) {
    std::optional<std::string> bytes;
    try {
        bytes = fileSystem().readFile(from);
    } catch (const FileError&) {
        return std::nullopt;  // unreadable reads as absent, as documented
    }
    if (!bytes) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace hc
