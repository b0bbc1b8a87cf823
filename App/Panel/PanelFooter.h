#pragma once

// The panel's setup card (in place of its content until the account is
// ready) and its footer: what "Encrypted here" means, the pause control and
// the button that opens the drive in the file manager.

#include <QMenu>
#include <QWidget>

#include <memory>

#include "Brand/Buttons.h"
#include "Kit/Label.h"
#include "Kit/PanelKit.h"
#include "Model/AppModel.h"
#include "Panel/PanelActions.h"

namespace hc::app {

class PanelSetupCard : public QWidget {
    Q_OBJECT
  public:
    PanelSetupCard(AppModel& model, const PanelActions& actions, QWidget* parent = nullptr);

    void refresh();

    Label* title() const { return title_; }
    Label* lede() const { return lede_; }
    Label* error() const { return error_; }
    PrimaryButton* button() const { return button_; }

  private:
    AppModel& model_;
    Label* title_;
    Label* lede_;
    Label* error_;
    PrimaryButton* button_;
};

// "Resume" while uploads are paused; otherwise "Pause", which opens the menu
// of pauses and the upload speed.
class PauseControl : public QuietButton {
    Q_OBJECT
  public:
    explicit PauseControl(AppModel& model, QWidget* parent = nullptr);

    void refresh();
    bool showsResume() const { return resume_; }
    // The menu "Pause" opens, built for the settings of now.
    QMenu* menu();

  private:
    void activate();

    AppModel& model_;
    bool resume_ = false;
    std::unique_ptr<QMenu> menu_;
};

class PanelFooter : public PanelSection {
    Q_OBJECT
  public:
    PanelFooter(AppModel& model, const PanelActions& actions, QWidget* parent = nullptr);

    void refresh();

    Label* encrypted() const { return encrypted_; }
    PauseControl* pauseControl() const { return pause_; }
    PrimaryButton* openButton() const { return open_; }

  private:
    AppModel& model_;
    Label* encrypted_;
    PauseControl* pause_;
    PrimaryButton* open_;
};

}  // namespace hc::app
