// The Free Up Space suggestion: looked for when the disk runs short of space,
// snoozed for 72 hours by "Not Now".

#include <cmath>
#include <limits>

#include "Model/AppModel.h"
#include "Model/MainThread.h"

namespace hc::app {

namespace {

// GB (10^9 bytes) as a byte count; a value past the 64-bit range is clamped
// rather than converted (which would be undefined), a NaN counts as 0.
int64_t gigabytesToBytes(double gb) {
    const double bytes = gb * 1e9;
    if (std::isnan(bytes)) return 0;
    constexpr double limit = 9.2e18;  // just below 2^63
    if (bytes >= limit) return std::numeric_limits<int64_t>::max();
    if (bytes <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(bytes);
}

}  // namespace

void AppModel::setNudge(std::optional<FreeUpSummary> value) {
    assign(nudge_, std::move(value));
}

void AppModel::updateNudge(bool force) {
    if (phase_ != Phase::ready || !settings_.nudgeWhenMacIsFull) {
        setNudge(std::nullopt);
        return;
    }
    refreshDisk();
    const int64_t threshold = gigabytesToBytes(settings_.nudgeThresholdGB);
    if (settings_.dismissedNudgeAt && !force &&
        now() - *settings_.dismissedNudgeAt < nudgeSnoozeMs) {
        setNudge(std::nullopt);
        return;
    }
    if (!(disk_.free < threshold || force)) {
        setNudge(std::nullopt);
        return;
    }
    const int64_t months = settings_.freeUpMinMonths;
    const int64_t minBytes = settings_.freeUpMinSizeMB * 1000000;
    std::shared_ptr<FreeUpScanner> scanner = scanner_;
    runThenOnMain<std::vector<FreeUpCandidate>>(
        this, stop_.get_token(),
        [scanner, months, minBytes] { return scanner->scan(months, minBytes); },
        [this](std::vector<FreeUpCandidate> found) {
            int64_t bytes = 0;
            for (const auto& c : found) bytes += c.bytes;
            if (bytes > 0) {
                setNudge(FreeUpSummary{std::move(found)});
            } else {
                setNudge(std::nullopt);
            }
            emit nudgeScanned();
        },
        [this](std::exception_ptr) { emit nudgeScanned(); });
}

void AppModel::dismissNudge() {
    DriveSettings copy = settings_;
    copy.dismissedNudgeAt = now();
    saveSettings(copy);
    setNudge(std::nullopt);
}

}  // namespace hc::app
