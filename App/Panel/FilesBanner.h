#pragma once

// The panel's banner while the drive is not mounted: a drive symbol, "Halcyra
// isn't mounted" over the reason (the mount failure's message, else how to
// turn it on, at most three lines), and "Turn On", which opens onboarding at
// the turn-on step. A rounded card on the subtle fill, 16 points in from the
// panel's sides and 12 above the next section.

#include <QAbstractButton>
#include <QWidget>

#include <functional>

#include "Kit/Label.h"

namespace hc::app {

class AppModel;
class VolumeController;

class StreamingFilesBanner : public QWidget {
    Q_OBJECT
  public:
    static constexpr const char* headline = "Halcyra isn't mounted";
    static constexpr const char* standardDetail = "Turn it on and it appears in Files.";

    // `turnOn` opens onboarding at the turn-on step; when empty the banner
    // asks through the model's event hub.
    explicit StreamingFilesBanner(AppModel& model, std::function<void()> turnOn = {},
                                   QWidget* parent = nullptr);

    // Whether the panel shows the banner, as far as the model tells: the
    // account is ready and the drive known not to be mounted. (The panel
    // also hides it while searching.)
    static bool wanted(const AppModel& model);

    QString detailText() const;
    Label* detailLabel() const { return detail_; }
    QAbstractButton* turnOnButton() const { return button_; }

  private:
    void refresh();

    AppModel& model_;
    VolumeController& volume_;
    std::function<void()> turnOn_;
    Label* detail_;
    QAbstractButton* button_;
};

}  // namespace hc::app
