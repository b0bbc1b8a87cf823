#pragma once

// The room: the free space in large type, a grid of 100 squares each one
// hundredth of the quota (its tooltip the stored bytes by kind), and a legend
// with the used amount and the size of one square.

#include <QWidget>

#include "Brand/RoomGrid.h"
#include "Kit/Label.h"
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
    Label* freeText() const { return free_; }
    Label* freeDetail() const { return detail_; }
    PlaceholderBlock* placeholder() const { return placeholder_; }
    Label* legendUsed() const { return legendUsed_; }
    Label* legendSquare() const { return legendSquare_; }

  private:
    AppModel& model_;
    PlaceholderBlock* placeholder_;
    Label* free_;
    Label* detail_;
    RoomGrid* grid_;
    Label* legendUsed_;
    Label* legendSquare_;
};

}  // namespace hc::app
