/*
 * Moves DriveSettings between memory and settings.json without a cached copy, so each load reads
 * the file again. Both save() and update() end in trySave(), which replaces the whole file, logs a
 * failed write and notifies observers either way.
 */
#include "Session/SettingsStore.h"

#include "Platform/HCNotify.h"
#include "Platform/Log.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"

namespace hc {

DriveSettings SettingsStore::load() {
    // Nothing is salvaged from a damaged file: one mistyped field resets them all.
    return JSONFile::read<DriveSettings>(HCPaths::settingsFile()).value_or(DriveSettings{});
}

void SettingsStore::save(const DriveSettings& settings) {
    trySave(settings);
}

std::optional<std::string> SettingsStore::trySave(const DriveSettings& settings) {
    std::optional<std::string> failure;
    try {
        JSONFile::write(settings, HCPaths::settingsFile(), /*privateFile=*/true);
    } catch (const std::exception& e) {
        static const Logger log("app.halcyra", "app");
        log.error(std::string("settings: cannot write settings.json: ") + e.what());
        failure = e.what();
    }
    // Observers reread the file, which is the old one when the write failed.
    HCNotify::post(HCNotify::settings);
    return failure;
}

void SettingsStore::update(const std::function<void(DriveSettings&)>& change) {
    DriveSettings settings = load();
    change(settings);
    save(settings);
}

}  // namespace hc
