// JSON coding and derived values of DriveSettings.
#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "Session/JSONNumber.h"
#include "Session/SettingsStore.h"
#include "Support/Clock.h"

namespace hc {

using nlohmann::json;

// Must stay the inverse of uploadSpeedFromRaw: a text written here but not recognised there would
// make the whole settings file undecodable.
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

// None means no limit, not a rate of zero. The factor 0.125 turns bits into bytes: the default 40
// Mbps gives 40 × 1,000,000 × 0.125 = 5,000,000 bytes per second.
std::optional<double> DriveSettings::uploadBytesPerSecond() const {
    if (uploadSpeed == UploadSpeed::fast) return std::nullopt;
    return gentleMbps * 1'000'000.0 * 0.125;
}

// The end time itself no longer counts as paused: with `pausedUntil` 1000, 999 is paused and 1000
// is not. An expired value stays stored and simply stops matching.
bool DriveSettings::isUserPaused(std::int64_t nowMs) const {
    return pausedUntil && nowMs < *pausedUntil;
}
bool DriveSettings::isUserPaused() const {
    return isUserPaused(Clock::nowMs());
}

bool DriveSettings::isPaused(std::int64_t nowMs) const {
    // An automatic pause has no end time; it holds for as long as a reason is present, even an
    // empty one.
    return isUserPaused(nowMs) || autoPauseReason.has_value();
}
bool DriveSettings::isPaused() const {
    return isPaused(Clock::nowMs());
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

// A field added as required makes files written before it fail to decode, and
// SettingsStore::load() then answers defaults for every setting; an optional read avoids that.
void from_json(const json& j, DriveSettings& out) {
    namespace f = strict;
    f::requireObject(j);
    // Filled separately and moved to `out` at the very end, so a throw halfway leaves the caller's
    // value unchanged.
    DriveSettings s;
    auto speed = DriveSettings::uploadSpeedFromRaw(f::requireString(j, "uploadSpeed"));
    // An unknown speed rejects the whole record instead of falling back to gentle.
    if (!speed) throw DecodingError(DecodingError::Problem::wrongType, "uploadSpeed");
    s.uploadSpeed = *speed;
    s.gentleMbps = settingsjson::requireNumber(j, "gentleMbps");
    s.pausedUntil = f::optionalInt64(j, "pausedUntil");
    s.pauseOnLowDataMode = f::requireBool(j, "pauseOnLowDataMode");
    s.pauseOnBattery = f::requireBool(j, "pauseOnBattery");
    s.recentFilesLimitGB = settingsjson::requireNumber(j, "recentFilesLimitGB");
    s.notifyOnUploadDone = f::requireBool(j, "notifyOnUploadDone");
    s.nudgeWhenMacIsFull = f::requireBool(j, "nudgeWhenMacIsFull");
    s.nudgeThresholdGB = settingsjson::requireNumber(j, "nudgeThresholdGB");
    s.freeUpMinMonths = f::requireInt64(j, "freeUpMinMonths");
    s.freeUpMinSizeMB = f::requireInt64(j, "freeUpMinSizeMB");
    s.openAtLogin = f::requireBool(j, "openAtLogin");
    s.showUploadingCount = f::requireBool(j, "showUploadingCount");
    s.dismissedNudgeAt = f::optionalInt64(j, "dismissedNudgeAt");
    s.autoPauseReason = f::optionalString(j, "autoPauseReason");
    out = std::move(s);
}

}  // namespace hc
