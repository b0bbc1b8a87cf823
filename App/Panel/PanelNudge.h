#pragma once

// The dark band under the panel's state section that suggests moving big,
// long-unopened files to the drive when the computer runs short of space.

#include <QWidget>

#include "Brand/Buttons.h"
#include "Kit/Label.h"
#include "Kit/PanelKit.h"
#include "Model/AppModel.h"
#include "Model/FreeUpScanner.h"
#include "Panel/PanelActions.h"

namespace hc::app {

class PanelNudgeBand : public QWidget {
    Q_OBJECT
  public:
    PanelNudgeBand(AppModel& model, const PanelActions& actions, QWidget* parent = nullptr);

    // Shows the texts for `summary` and the model's disk.
    void setSummary(const FreeUpSummary& summary);

    Label* headline() const { return headline_; }
    Label* detail() const { return detail_; }
    PrimaryButton* moveButton() const { return move_; }
    QAbstractButton* notNowButton() const { return notNow_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    AppModel& model_;
    Label* headline_;
    Label* detail_;
    PrimaryButton* move_;
    QAbstractButton* notNow_;
};

}  // namespace hc::app
