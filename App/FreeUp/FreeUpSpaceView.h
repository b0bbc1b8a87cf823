#pragma once

// The content of the Free Up Space window, 680 wide: a header with two grids
// that picture this computer's disk and the drive before and after the move,
// then one pane by the controller's phase:
// - scanning: four placeholder bars and "Looking for big files…";
// - done: what moved, where it is, what stayed here, "Put Originals Back" and
//   "Show in Files";
// - ready, moving or failed: the candidates with their checkboxes and the
//   footer (the selection, "Not Now", the Move button, a failure line and the
//   reassurance line), or "Nothing to move right now." without candidates.
//
// The view owns one FreeUpController for its life. Shown with no candidates
// while scanning, it starts the scan (a controller built over a preset is
// ready and is not scanned). Ticking a row changes the header's figure, both
// free-space texts and both grids at once. The Move button is disabled while
// nothing is selected, while a move runs, and while the account is not ready;
// handled items leave the selection, so after a failure it moves what is left.
// The list ignores the pointer while a move runs. Escape is "Not Now" and
// Return the Move button.

#include <QVector>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "API/Records.h"
#include "Brand/RoomGrid.h"
#include "FreeUp/FreeUpController.h"
#include "Model/Probes.h"

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace hc {
class PrimaryButton;
class QuietButton;
}  // namespace hc

namespace hc::app {

class AppModel;
class IconLabel;
class Label;
class TintedCheckBox;

// One candidate's row: checkbox, thumbnail, name, last opened, size, location.
class FreeUpRow : public QWidget {
    Q_OBJECT
  public:
    FreeUpRow(const FreeUpCandidate& candidate, bool selected, QWidget* parent = nullptr);

    const std::string& key() const { return key_; }
    TintedCheckBox* checkBox() const { return check_; }
    void setSelected(bool on);
    // The texts of the name, last-opened, size and location cells.
    QString nameText() const;
    QString lastOpenedText() const;
    QString sizeText() const;
    QString locationText() const;

  signals:
    void toggled(const std::string& key, bool on);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string key_;
    TintedCheckBox* check_;
    Label* name_;
    Label* lastOpened_;
    Label* size_;
    Label* location_;
};

class FreeUpSpaceView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int viewWidth = 680;
    // The window's height, unless its content needs more.
    static constexpr int windowHeight = 520;
    enum class Pane { scanning, done, list, nothing };

    explicit FreeUpSpaceView(AppModel& model,
                             std::optional<std::vector<FreeUpCandidate>> preset = std::nullopt,
                             QWidget* parent = nullptr);

    FreeUpController& controller() const { return *controller_; }

    // The grids: 25 cells of this computer's disk, 100 of the drive.
    static QVector<CellState> macCells(const DiskInfo& disk, int64_t selectedBytes);
    static QVector<CellState> driveCells(const std::optional<Account>& account, int64_t liveBytes,
                                         int64_t selectedBytes);
    QVector<CellState> cellsForMac() const;
    QVector<CellState> cellsForDrive() const;
    // "<size> free after" under each grid.
    static std::string macFreeText(const DiskInfo& disk, int64_t selectedBytes);
    static std::string driveFreeText(const std::optional<Account>& account, int64_t selectedBytes);

    // What is on screen, for the window and tests.
    Pane pane() const { return pane_; }
    RoomGrid* macGrid() const { return macGrid_; }
    RoomGrid* driveGrid() const { return driveGrid_; }
    Label* selectedLabel() const { return selectedLabel_; }
    Label* macFreeLabel() const { return macFree_; }
    Label* driveFreeLabel() const { return driveFree_; }
    const std::vector<FreeUpRow*>& rows() const { return rows_; }
    // The list's scroll area and the line of column titles above it.
    QScrollArea* listScroll() const { return scroll_; }
    QWidget* columnTitles() const { return columns_; }
    QWidget* list() const { return list_; }
    hc::PrimaryButton* moveButton() const { return move_; }
    hc::QuietButton* notNowButton() const { return notNow_; }
    hc::QuietButton* putBackButton() const { return putBack_; }
    hc::PrimaryButton* showButton() const { return show_; }
    Label* summaryLabel() const { return summary_; }
    Label* summaryDetailLabel() const { return summaryDetail_; }
    IconLabel* failureLabel() const { return failure_; }
    Label* noteLabel() const { return note_; }
    Label* doneTitleLabel() const { return doneTitle_; }
    Label* doneTextLabel() const { return doneText_; }
    Label* keptLabel() const { return kept_; }
    Label* nothingTextLabel() const { return nothingText_; }

    QSize sizeHint() const override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* buildHeader();
    QWidget* buildScanning();
    QWidget* buildDone();
    QWidget* buildList();
    QWidget* buildNothing();
    void refresh();
    void rebuildRows();
    void showInFiles();
    void fitWindow();

    AppModel& model_;
    FreeUpController* controller_;
    Pane pane_ = Pane::scanning;

    QWidget* header_ = nullptr;
    RoomGrid* macGrid_ = nullptr;
    RoomGrid* driveGrid_ = nullptr;
    Label* selectedLabel_ = nullptr;
    Label* macFree_ = nullptr;
    Label* driveFree_ = nullptr;
    QStackedWidget* panes_ = nullptr;
    QWidget* scanningPane_ = nullptr;
    QWidget* donePane_ = nullptr;
    QWidget* listPane_ = nullptr;
    QWidget* nothingPane_ = nullptr;
    QWidget* list_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* columns_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<FreeUpRow*> rows_;
    std::vector<std::string> rowKeys_;
    hc::PrimaryButton* move_ = nullptr;
    hc::QuietButton* notNow_ = nullptr;
    hc::QuietButton* putBack_ = nullptr;
    hc::PrimaryButton* show_ = nullptr;
    Label* summary_ = nullptr;
    Label* summaryDetail_ = nullptr;
    IconLabel* failure_ = nullptr;
    Label* note_ = nullptr;
    Label* doneTitle_ = nullptr;
    Label* doneText_ = nullptr;
    Label* kept_ = nullptr;
    Label* nothingText_ = nullptr;
};

}  // namespace hc::app
