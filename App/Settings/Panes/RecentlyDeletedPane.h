#pragma once

// The Recently Deleted pane: what was deleted from the drive and not yet
// purged (the model's trash list, newest first), how long each item stays,
// "Restore" per row (numbering the name when it is taken) and "Empty…",
// which asks "Delete everything in Recently Deleted?" before purging. A
// restore says its result on the message line; an emptying says only its
// failure there, after the list was read again from the service.

#include <QWidget>

#include "Mirror/LocalNode.h"

class QMessageBox;

namespace hc {
class QuietButton;
}

namespace hc::app {

class SettingsView;
class SettingsGroup;

class RecentlyDeletedPane : public QWidget {
    Q_OBJECT
  public:
    explicit RecentlyDeletedPane(SettingsView& view, QWidget* parent = nullptr);

    static constexpr const char* emptyText = "Nothing in Recently Deleted.";

    QuietButton* emptyButton() const { return empty_; }
    SettingsGroup* list() const { return list_; }
    // The confirmation while it is up.
    QMessageBox* confirmation() const { return confirmation_; }
    // What the confirmation's "Delete for Good" does.
    void deleteForGood();

  private:
    void rebuild();
    void showConfirmation();
    QWidget* itemRow(const LocalNode& node, bool first);

    SettingsView& view_;
    QuietButton* empty_;
    SettingsGroup* list_;
    QMessageBox* confirmation_ = nullptr;
};

// The pane's view for the Settings window's table of panes.
QWidget* makeRecentlyDeletedPane(SettingsView& view);

}  // namespace hc::app
