// The panel's summary state, its status line, and pausing uploads.

#include <cmath>

#include "Model/AppModel.h"
#include "Support/ByteFormat.h"

namespace hc::app {

// Boils the model's flags, account and transfer rows down to one panel state, then turns that
// state into a line of text. The checks run in order and the first match wins, so a paused drive
// with uploads waiting shows as paused. Pausing and resuming edit a copy of the settings and hand
// it to saveSettings; the state is read back from settings_.
AppModel::PanelState AppModel::panelState() const {
    if (!online_) return PanelState::offline;
    if (settings_.isPaused(now())) return PanelState::paused;
    if (phase_ == Phase::ready && !firstSyncDone_) return PanelState::loading;
    if (account_ && account_->quotaBytes > 0) {
        const double quota = static_cast<double>(account_->quotaBytes);
        const double left = account_->usedBytes >= account_->quotaBytes
                                ? 0.0
                                : quota - static_cast<double>(account_->usedBytes);
        // Less than 5% left counts as full: with a quota of 100 GB and 96 GB used, 4 GB is below
        // the 5 GB mark.
        if (0.05 * quota > left) return PanelState::full;
    }
    if (!transfers_.empty()) return PanelState::uploading;
    // Reached only while the model isn't ready, when a file count of 0 may just mean that nothing
    // has been read yet, so the drive isn't called empty.
    if (!firstSyncDone_) return PanelState::synced;
    if (fileCount_ == 0) return PanelState::empty;
    return PanelState::synced;
}

std::string AppModel::statusLine() const {
    switch (panelState()) {
        case PanelState::uploading:
            return "Uploading " + std::to_string(transfers_.size()) +
                   (transfers_.size() == 1 ? " file" : " files") + ", " +
                   ByteFormat::shortText(uploadRemaining()) + " to go";
        case PanelState::synced:
            return "Up to date";
        case PanelState::paused:
            // A pause the user set wins over an automatic one: with both in force the line gives
            // the end time, not the reason.
            if (settings_.autoPauseReason && !settings_.isUserPaused(now())) {
                return "Paused: " + *settings_.autoPauseReason;
            }
            return "Paused until " + timeString(settings_.pausedUntil.value_or(0));
        case PanelState::offline:
            return "Waiting for the internet";
        case PanelState::loading:
            return "Reading your file list";
        case PanelState::empty:
            return "Nothing here yet";
        case PanelState::full:
            return "Nearly full. Uploads stop at " +
                   ByteFormat::shortText(account_ ? account_->quotaBytes : 0);
    }
    return {};
}

int64_t AppModel::uploadRemaining() const {
    int64_t remaining = 0;
    for (const TransferRecord& t : transfers_) {
        // A row whose count has passed its total adds nothing instead of lowering the sum: 4 of 10
        // and 6 of 5 give 6.
        if (t.total > t.done) remaining += t.total - t.done;
    }
    return remaining;
}

std::optional<std::string> AppModel::uploadETA() const {
    const int64_t remaining = uploadRemaining();
    if (remaining < 1) return std::nullopt;
    // The rate comes from the settings, not from measured traffic, in bytes per second: 8 Mbps
    // gives 1,000,000, so 120,000,000 bytes left take 120 seconds.
    const double rate = settings_.uploadSpeed == DriveSettings::UploadSpeed::fast
                            ? 25000000.0
                            : settings_.gentleMbps * 1000000.0 * 0.125;
    // A rate of zero or below (a hand-edited settings file) gives no estimate.
    if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
    const double seconds = static_cast<double>(remaining) / rate;
    if (seconds < 60) return "under a minute";
    return "about " + durationText(seconds, services_.time);
}

std::string AppModel::timeString(int64_t ms) const {
    return app::timeString(ms, now(), services_.time);
}

void AppModel::pause(std::optional<double> seconds) {
    const int64_t start = now();
    int64_t end = 0;
    if (seconds) {
        end = start + static_cast<int64_t>(std::llround(*seconds * 1000.0));
    } else {
        end = tomorrowAtNine(start, services_.time).value_or(start + 24 * 3600 * 1000);
    }
    DriveSettings next = settings_;
    next.pausedUntil = end;
    saveSettings(next);
}

void AppModel::resume() {
    DriveSettings next = settings_;
    next.pausedUntil.reset();
    next.autoPauseReason.reset();
    saveSettings(next);
    applyAutoPause(true);
}

void AppModel::applyAutoPause(bool) {
    std::optional<std::string> reason;
    if (settings_.pauseOnLowDataMode && lowDataMode_) {
        reason = "Low Data Mode is on";
    } else if (settings_.pauseOnBattery && onBattery_) {
        reason = "on battery";
    }
    // Battery and network changes both lead here, so settings are saved only when the reason
    // differs; none before and none now counts as equal.
    if (reason == settings_.autoPauseReason) return;
    DriveSettings next = settings_;
    next.autoPauseReason = std::move(reason);
    saveSettings(next);
}

}  // namespace hc::app
