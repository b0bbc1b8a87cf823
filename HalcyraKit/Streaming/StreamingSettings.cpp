/*
 * Turns the cache limit into bytes and keeps it as a small JSON file. An update reads the file
 * again, edits that value in memory and writes it back, so it starts from what is stored, not from
 * an earlier copy. Decoding is strict, while loading falls back to the default.
 */
#include "Streaming/StreamingSettings.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "Platform/HCNotify.h"
#include "Platform/Log.h"
#include "Session/JSONNumber.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"

namespace hc {

using nlohmann::json;

std::int64_t StreamingSettings::cacheLimitBytes() const {
    // Below 1 GB (and anything that is not a number) counts as 1 GB.
    double gb = cacheLimitGB >= 1.0 ? cacheLimitGB : 1.0;
    // A limit of 0.5 is raised to 1 and gives 1,000,000,000 bytes; 1.5 gives 1,500,000,000.
    double bytes = std::trunc(gb * 1e9);
    // 2^63 is the first double past the signed 64-bit range.
    if (bytes >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Converting a double outside the integer's range is undefined, so the check above must come
    // first.
    return static_cast<std::int64_t>(bytes);
}

void to_json(json& j, const StreamingSettings& s) {
    j = json{{"cacheLimitGB", s.cacheLimitGB}};
}

void from_json(const json& j, StreamingSettings& s) {
    strict::requireObject(j);
    s.cacheLimitGB = settingsjson::requireNumber(j, "cacheLimitGB");
}

std::filesystem::path StreamingSettingsStore::file() {
    return HCPaths::shared() / "streaming.json";
}

StreamingSettings StreamingSettingsStore::load() {
    return JSONFile::read<StreamingSettings>(file()).value_or(StreamingSettings{});
}

void StreamingSettingsStore::save(const StreamingSettings& settings) {
    try {
        JSONFile::write(settings, file(), /*privateFile=*/true);
    } catch (const std::exception& e) {
        static const Logger log("app.halcyra", "streaming");
        log.error(std::string("cannot write streaming.json: ") + e.what());
    }
    // Posted after the write, so a listener that loads the file on this notification finds the new
    // value.
    HCNotify::post(StreamingPaths::settingsChanged);
}

void StreamingSettingsStore::update(const std::function<void(StreamingSettings&)>& change) {
    StreamingSettings settings = load();
    change(settings);
    save(settings);
}

}  // namespace hc
