#pragma once

// The room: the free space in large type, a grid of 100 squares each one
// hundredth of the quota (its tooltip the stored bytes by kind), and a legend
// with the used amount and the size of one square.

#include <QWidget>

#include "Brand/RoomGrid.h"
#include "Kit/PanelKit.h"
#include "Model/AppModel.h"

namespace hc::app {

class PanelRoom : public QWidget {
    Q_OBJECT
  public:
    explicit PanelRoom(AppModel& model, QWidget* parent = nullptr);

    // Rereads the model.
    void refresh();

    RoomGrid* grid() const { return grid_; }
    PanelLabel* freeText() const { return free_; }
    PanelLabel* freeDetail() const { return detail_; }
    PlaceholderBlock* placeholder() const { return placeholder_; }
    PanelLabel* legendUsed() const { return legendUsed_; }
    PanelLabel* legendSquare() const { return legendSquare_; }

  private:
    AppModel& model_;
    PlaceholderBlock* placeholder_;
    PanelLabel* free_;
    PanelLabel* detail_;
    RoomGrid* grid_;
    PanelLabel* legendUsed_;
    PanelLabel* legendSquare_;
};

}  // namespace hc::app
