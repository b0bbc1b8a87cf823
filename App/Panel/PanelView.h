#pragma once

// The content of the panel under the tray icon, 384 wide, its height
// following what it shows. From the top: the header (icon, name, status
// line, search and settings buttons); then, when the account is ready,
// either the search or the room, the slot of the file-manager banner, the
// state section and the Free Up Space band; else the setup card; and at the
// bottom the footer. The whole panel takes drops of local files, which go
// to the drive's root; Escape closes the search, else the panel.

#include <QAction>
#include <QMenu>
#include <QMimeData>
#include <QShortcut>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <vector>

#include "Kit/Label.h"
#include "Kit/PanelKit.h"
#include "Model/AppModel.h"
#include "Panel/PanelActions.h"
#include "Panel/PanelFooter.h"
#include "Panel/PanelNudge.h"
#include "Panel/PanelRoom.h"
#include "Panel/PanelSearch.h"
#include "Panel/PanelStateSection.h"

namespace hc::app {

class PanelView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int width = 384;

    PanelView(AppModel& model, PanelActions actions, QWidget* parent = nullptr);
    ~PanelView() override;

    bool searching() const { return searching_; }
    bool dropHover() const { return dropHover_; }
    void beginSearch();
    void endSearch();

    // The local files among the URLs of `data`, in order; anything else is
    // left out.
    static std::vector<std::filesystem::path> urls(const QMimeData* data);

    // The settings menu as it is for the model's phase now.
    QMenu* settingsMenu();
    // Puts a banner in the place of the file-manager banner (the panel takes
    // ownership); it shows while the drive is known not to be mounted.
    void setBanner(QWidget* banner);

    // The parts, for the views that host the panel and for tests.
    Label* statusLabel() const { return status_; }
    IconButton* searchButton() const { return searchButton_; }
    IconButton* settingsButton() const { return settingsButton_; }
    PanelSetupCard* setupCard() const { return setupCard_; }
    PanelSearch* search() const { return search_; }
    PanelRoom* room() const { return room_; }
    QWidget* bannerSlot() const { return bannerSlot_; }
    PanelStateSection* stateSection() const { return state_; }
    PanelNudgeBand* nudgeBand() const { return nudge_; }
    PanelFooter* footer() const { return footer_; }
    QWidget* dropOverlay() const { return overlay_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QWidget* buildHeader();
    void refresh();
    void setDropHover(bool on);

    AppModel& model_;
    PanelActions actions_;
    bool searching_ = false;
    bool dropHover_ = false;

    Label* status_ = nullptr;
    IconButton* searchButton_ = nullptr;
    IconButton* settingsButton_ = nullptr;
    QShortcut* searchShortcut_ = nullptr;
    QAction* settingsAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    PanelSetupCard* setupCard_ = nullptr;
    PanelSearch* search_ = nullptr;
    PanelRoom* room_ = nullptr;
    QWidget* bannerSlot_ = nullptr;
    PanelStateSection* state_ = nullptr;
    PanelNudgeBand* nudge_ = nullptr;
    PanelFooter* footer_ = nullptr;
    QWidget* overlay_ = nullptr;
};

}  // namespace hc::app
