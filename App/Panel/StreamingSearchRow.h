#pragma once

// One result of the panel's drive search: the item's kind, its name (with a
// mark when it or a folder above it is kept on this computer), where it lies
// in the drive, and a file's size. Clicking the row shows the item in the
// file manager and closes the panel; the "ellipsis.circle" button and the
// context menu offer StreamingItemMenu. The row redraws its mark whenever
// the model announces a change.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

#include "Kit/Label.h"
#include "Mirror/LocalNode.h"

class QMenu;
class QToolButton;

namespace hc {
class DriveMirror;
}

namespace hc::app {

class AppModel;

namespace PaneKit {
class Line;
class Symbol;
}  // namespace PaneKit

class StreamingSearchRow : public QWidget {
    Q_OBJECT
  public:
    StreamingSearchRow(AppModel& model, LocalNode node, std::function<void()> close,
                       QWidget* parent = nullptr);

    const LocalNode& node() const { return node_; }

    // "Halcyra" for an item at the top, else "Halcyra › " and the folders
    // down to the item's own (not the item).
    static QString locationLine(const DriveMirror& mirror, const LocalNode& node);
    QString location() const;
    bool keptMarkShown() const;

    // The main button (the whole row but the menu button) and the menu button.
    QAbstractButton* mainButton() const { return main_; }
    QToolButton* menuButton() const { return menuButton_; }
    // A menu filled as the menu button and the context menu show it.
    QMenu* makeMenu(QWidget* parent);

    static constexpr const char* keptTip = "Kept on this computer";
    static constexpr const char* menuTip = "Keep on this computer, share, request files";

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void updateMark();

    AppModel& model_;
    LocalNode node_;
    std::function<void()> close_;
    QAbstractButton* main_ = nullptr;
    Label* location_ = nullptr;
    PaneKit::Symbol* mark_ = nullptr;
    QToolButton* menuButton_ = nullptr;
};

}  // namespace hc::app
