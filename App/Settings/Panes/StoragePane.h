#pragma once

// The Storage pane: the room on this computer's file system, the piece
// cache of streamed files (its limit, clearing it, what waits to upload) and
// the items kept on this computer.
//
// StreamingCacheControls are the cache's rows. The limit slider runs over
// 1 to 200 GB; while dragging only the number changes, and on release the
// value is rounded to a whole number (halves away from zero) and stored in
// streaming.json, which the file-system module also follows. "Clear…"
// empties the application's cache except the pieces of kept files and says
// what it freed. Measuring reads the allocated size of the staging and
// outbox folders' entries off the main thread, then rescans the cache.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Mirror/LocalNode.h"

namespace hc {
class DriveMirror;
class QuietButton;
}  // namespace hc

namespace hc::app {

class AppModel;
class SettingsView;
class SettingsGroup;
class StreamingModel;
class Label;
class TintedSlider;

class StreamingCacheControls : public QWidget {
    Q_OBJECT
  public:
    explicit StreamingCacheControls(AppModel& model, QWidget* parent = nullptr);

    double limit() const { return limit_; }
    int64_t used() const { return used_; }
    int64_t staged() const { return staged_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& message() const { return message_; }

    TintedSlider* slider() const { return slider_; }
    QuietButton* clearButton() const { return clear_; }
    Label* limitLabel() const { return limitLabel_; }
    Label* usageLabel() const { return usage_; }
    // The waiting-to-upload row; hidden while nothing waits.
    QWidget* waitingRow() const { return waitingRow_; }

    // Starts one measurement and returns at once; measured() follows.
    void reload();
    void clear();

    // The limit row's number: the value truncated toward zero, then " GB".
    static QString limitText(double gigabytes);
    // The slider's value on release.
    static double roundedLimit(double gigabytes);
    // "Nothing to clear." below one byte, else "Cleared <size>.".
    static QString clearedText(int64_t freed);
    // The allocated bytes of the direct entries of the data folder's staging
    // and outbox folders; a folder or entry that can't be read counts 0.
    static int64_t stagedBytes(const std::filesystem::path& dataDir);

  signals:
    void measured();
    void cleared();

  private:
    void released();
    void showState();
    StreamingModel* streaming() const;

    AppModel& model_;
    double limit_ = 10;
    int64_t used_ = 0;
    int64_t staged_ = 0;
    bool busy_ = false;
    std::optional<QString> message_;
    Label* limitLabel_;
    TintedSlider* slider_;
    Label* usage_;
    QuietButton* clear_;
    QWidget* waitingRow_;
    Label* waitingValue_;
};

class StoragePane : public QWidget {
    Q_OBJECT
  public:
    explicit StoragePane(SettingsView& view, QWidget* parent = nullptr);

    static constexpr const char* noneKeptText =
        "Nothing yet. Search for a file or folder in the menu bar panel, click \u2026, and choose "
        "Keep on This Computer to have it work offline.";

    // "Halcyra › " and the node's own path with " › " between its names.
    static QString keptLocation(const DriveMirror& mirror, const LocalNode& node);
    // The used share of the disk bar: 0 without a total, else
    // max(total − free, 0) / total.
    static double usedFraction(int64_t total, int64_t free);

    StreamingCacheControls* cacheControls() const { return cache_; }
    Label* diskLabel() const { return disk_; }
    SettingsGroup* keptGroup() const { return kept_; }

  private:
    void rebuildKept();

    SettingsView& view_;
    Label* disk_;
    StreamingCacheControls* cache_;
    SettingsGroup* kept_;
};

// The pane's view for the Settings window's table of panes.
QWidget* makeStoragePane(SettingsView& view);

}  // namespace hc::app
