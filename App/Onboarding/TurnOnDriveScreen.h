#pragma once

// The onboarding step that turns the drive on: how many things Linux needs
// before the disk can mount, the switches card, the login item, and the
// button that turns on what is missing. While it is on screen it keeps
// asking the model to mount; the onboarding window moves on by itself once
// the drive is mounted.

#include <QCheckBox>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include "Onboarding/OnboardingParts.h"

namespace hc::app {

class VolumeController;

class StreamingTurnOnDrive : public OnboardingScreen {
    Q_OBJECT
  public:
    static constexpr const char* titleText = "Turn on Halcyra's disk.";
    static constexpr const char* helperLede =
        "Linux needs two things before the disk can mount: the file system in "
        "user space, and "
        "the helper that sets up /Volumes. Turn on both. This window moves on by "
        "itself.";
    static constexpr const char* plainLede =
        "Linux needs the file system in user space before the disk can mount. "
        "Turn it on. This "
        "window moves on by itself.";

    // `checkEvery`: how often the screen asks the model to check the mount.
    StreamingTurnOnDrive(OnboardingController& controller, VolumeController& volume,
                         QWidget* parent = nullptr,
                         std::chrono::milliseconds checkEvery = std::chrono::milliseconds(2000));
    void refresh() override;

    QString ledeText() const;
    QCheckBox* loginBox() const { return login_; }
    QAbstractButton* skipButton() const { return skip_; }
    QAbstractButton* turnOnButton() const { return turnOn_; }
    // The check timer of the latest showing, while it runs.
    QTimer* checkTimer() const { return timer_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void startChecking();

    VolumeController& volume_;
    std::chrono::milliseconds checkEvery_;
    Label* lede_;
    QCheckBox* login_;
    QuietButton* skip_;
    PrimaryButton* turnOn_;
    QPointer<QTimer> timer_;
};

}  // namespace hc::app
