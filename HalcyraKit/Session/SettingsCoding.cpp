// JSON coding and derived values of DriveSettings.
#include <chrono>
#include <nlohmann/json.hpp>

#include "Session/JSONFields.h"
#include "Session/SettingsStore.h"

namespace hc {

using nlohmann::json;

std::string_view DriveSettings::rawValue(UploadSpeed speed) {
    return speed == UploadSpeed::fast ? "fast" : "gentle";
}

std::optional<DriveSettings::UploadSpeed> DriveSettings::uploadSpeedFromRaw(std::string_view raw) {
    if (raw == "gentle") return UploadSpeed::gentle;
    if (raw == "fast") return UploadSpeed::fast;
    return std::nullopt;
}

std::string_view DriveSettings::label(UploadSpeed speed) {
    return speed == UploadSpeed::fast ? "As fast as possible" : "Gently";
}

std::optional<double> DriveSettings::uploadBytesPerSecond() const {
    if (uploadSpeed == UploadSpeed::fast) return std::nullopt;
    return gentleMbps * 1'000'000.0 * 0.125;
}

std::int64_t DriveSettings::currentTimeMs() {
    using namespace std::chrono;
    return static_cast<std::int64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool DriveSettings::isUserPaused(std::int64_t nowMs) const {
    return pausedUntil && nowMs < *pausedUntil;
}
bool DriveSettings::isUserPaused() const {
    return isUserPaused(currentTimeMs());
}

bool DriveSettings::isPaused(std::int64_t nowMs) const {
    return isUserPaused(nowMs) || autoPauseReason.has_value();
}
bool DriveSettings::isPaused() const {
    return isPaused(currentTimeMs());
}

void to_json(json& j, const DriveSettings& s) {
    j = json::object();
    j["uploadSpeed"] = std::string(DriveSettings::rawValue(s.uploadSpeed));
    j["gentleMbps"] = s.gentleMbps;
    if (s.pausedUntil) j["pausedUntil"] = *s.pausedUntil;
    j["pauseOnLowDataMode"] = s.pauseOnLowDataMode;
    j["pauseOnBattery"] = s.pauseOnBattery;
    j["recentFilesLimitGB"] = s.recentFilesLimitGB;
    j["notifyOnUploadDone"] = s.notifyOnUploadDone;
    j["nudgeWhenMacIsFull"] = s.nudgeWhenMacIsFull;
    j["nudgeThresholdGB"] = s.nudgeThresholdGB;
    j["freeUpMinMonths"] = s.freeUpMinMonths;
    j["freeUpMinSizeMB"] = s.freeUpMinSizeMB;
    j["openAtLogin"] = s.openAtLogin;
    j["showUploadingCount"] = s.showUploadingCount;
    if (s.dismissedNudgeAt) j["dismissedNudgeAt"] = *s.dismissedNudgeAt;
    if (s.autoPauseReason) j["autoPauseReason"] = *s.autoPauseReason;
}

void from_json(const json& j, DriveSettings& out) {
    namespace f = jsonfields;
    DriveSettings s;
    auto speed = DriveSettings::uploadSpeedFromRaw(f::string(j, "uploadSpeed"));
    if (!speed) throw json::type_error::create(302, "unknown uploadSpeed", &j);
    s.uploadSpeed = *speed;
    s.gentleMbps = f::number(j, "gentleMbps");
    s.pausedUntil = f::optionalInteger(j, "pausedUntil");
    s.pauseOnLowDataMode = f::boolean(j, "pauseOnLowDataMode");
    s.pauseOnBattery = f::boolean(j, "pauseOnBattery");
    s.recentFilesLimitGB = f::number(j, "recentFilesLimitGB");
    s.notifyOnUploadDone = f::boolean(j, "notifyOnUploadDone");
    s.nudgeWhenMacIsFull = f::boolean(j, "nudgeWhenMacIsFull");
    s.nudgeThresholdGB = f::number(j, "nudgeThresholdGB");
    s.freeUpMinMonths = f::integer(j, "freeUpMinMonths");
    s.freeUpMinSizeMB = f::integer(j, "freeUpMinSizeMB");
    s.openAtLogin = f::boolean(j, "openAtLogin");
    s.showUploadingCount = f::boolean(j, "showUploadingCount");
    s.dismissedNudgeAt = f::optionalInteger(j, "dismissedNudgeAt");
    s.autoPauseReason = f::optionalString(j, "autoPauseReason");
    out = std::move(s);
}

}  // namespace hc
