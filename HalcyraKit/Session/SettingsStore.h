#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace hc {

// The user's choices that are not part of the remote drive, kept in
// "settings.json". Every field has its default.
struct DriveSettings {
    enum class UploadSpeed { gentle, fast };
    static constexpr std::array<UploadSpeed, 2> allUploadSpeeds{UploadSpeed::gentle,
                                                                UploadSpeed::fast};
    // "gentle" / "fast", as stored.
    static std::string_view rawValue(UploadSpeed speed);
    static std::optional<UploadSpeed> uploadSpeedFromRaw(std::string_view raw);
    // "Gently" / "As fast as possible", as shown.
    static std::string_view label(UploadSpeed speed);

    UploadSpeed uploadSpeed = UploadSpeed::gentle;
    double gentleMbps = 40.0;
    std::optional<std::int64_t> pausedUntil;  // ms since 1970
    bool pauseOnLowDataMode = true;
    bool pauseOnBattery = false;
    double recentFilesLimitGB = 50.0;
    bool notifyOnUploadDone = true;
    bool nudgeWhenMacIsFull = true;
    double nudgeThresholdGB = 15.0;
    std::int64_t freeUpMinMonths = 3;
    std::int64_t freeUpMinSizeMB = 500;
    bool openAtLogin = true;
    bool showUploadingCount = false;
    std::optional<std::int64_t> dismissedNudgeAt;  // ms since 1970
    std::optional<std::string> autoPauseReason;

    // Bytes per second for the upload rate limiter: none when fast, else
    // gentleMbps × 1,000,000 / 8.
    std::optional<double> uploadBytesPerSecond() const;
    // A pause the user asked for that has not ended yet.
    // The forms without `nowMs` read Clock::nowMs().
    bool isUserPaused(std::int64_t nowMs) const;
    bool isUserPaused() const;
    // Paused by the user, or automatically (autoPauseReason present).
    bool isPaused(std::int64_t nowMs) const;
    bool isPaused() const;

    bool operator==(const DriveSettings&) const = default;
};

// All or nothing: the twelve plain fields are required with their JSON types;
// the three optional ones may be missing or null. Encoding leaves absent
// optionals out.
void to_json(nlohmann::json& j, const DriveSettings& s);
void from_json(const nlohmann::json& j, DriveSettings& s);

// Loads, saves and updates "settings.json" in the data folder. Nothing throws.
class SettingsStore {
  public:
    SettingsStore() = delete;

    // The stored settings, or all defaults when the file can't be used.
    static DriveSettings load();
    // Writes the file (a failure is logged, not reported), then posts the
    // settings notification in every case.
    static void save(const DriveSettings& settings);
    // save() that answers why the file could not be written (none when it
    // was), for callers that show the failure.
    static std::optional<std::string> trySave(const DriveSettings& settings);
    // load(), let `change` edit the value once, save().
    static void update(const std::function<void(DriveSettings&)>& change);
};

}  // namespace hc
