#pragma once

// The menu of one drive item, as the search row's menu button and its
// context menu show it. Built anew each time it opens, from the mirror's
// state at that moment:
//   1. "Open in Files" (folder) / "Show in Files" (file): reveals the item,
//      then closes the panel;
//   2. a divider;
//   3. "Don't Keep on This Computer" when the item itself is kept, else
//      "Keep on This Computer" (also inside a kept folder);
//   4. "Request Files…" (folder) / "Copy Share Link" (file);
//   5. "Turn Off Share Link", for a file whose link the mirror holds.
// Only entry 1 closes the panel. The link entries do nothing without an
// engine; their results and failures are the model's toasts.

#include <QString>

#include <functional>
#include <vector>

#include "Mirror/LocalNode.h"

class QMenu;
class QWidget;

namespace hc::app {

class AppModel;

class StreamingItemMenu {
  public:
    struct Entry {
        QString title;                 // empty for the divider
        std::function<void()> action;  // none for the divider
    };

    // The entries for `node` now.
    static std::vector<Entry> entries(AppModel& model, const LocalNode& node,
                                      std::function<void()> close);
    // Replaces the contents of `menu` with entries().
    static void fill(QMenu& menu, AppModel& model, const LocalNode& node,
                     std::function<void()> close);

    // Reveals the item in the file manager as a main-thread task (after the
    // click or the menu has been handled).
    static void reveal(AppModel& model, const LocalNode& node);

    static constexpr const char* openFolderTitle = "Open in Files";
    static constexpr const char* showFileTitle = "Show in Files";
    static constexpr const char* keepTitle = "Keep on This Computer";
    static constexpr const char* dontKeepTitle = "Don't Keep on This Computer";
    static constexpr const char* requestTitle = "Request Files\u2026";
    static constexpr const char* copyLinkTitle = "Copy Share Link";
    static constexpr const char* turnOffLinkTitle = "Turn Off Share Link";
};

}  // namespace hc::app
