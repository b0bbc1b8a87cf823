#pragma once

// The content of the onboarding window (520 × 600): one screen for the
// controller's current step, inside 36 points of margin left and right and
// 28 at the top and bottom. A change of step brings the new screen in from
// the trailing edge while it fades in, and fades the old one out, on a spring
// (response 0.4 s, damping 0.9); at once when motion is reduced.
//
// The view owns the controller. It also:
// - starts key creation when it is first shown at the recovery key step;
// - moves on from the turn-on step to done once the drive is mounted;
// - presses the screen's default button on Return and its cancel button on
//   Escape;
// - asks before its window closes while a new recovery key waits on screen
//   (unless a new window takes its place).

#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "Onboarding/OnboardingController.h"
#include "Onboarding/OnboardingParts.h"

namespace hc::app {

class OnboardingView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int windowWidth = 520;
    static constexpr int windowHeight = 600;
    static const QMargins margins;

    // Texts of the question asked before closing on a recovery key.
    static constexpr const char* closeQuestion = "Close without saving your recovery key?";
    static constexpr const char* closeDetail =
        "Halcyra shows this key only once. Without it you can't open your files on a new "
        "computer or after a reinstall.";
    static constexpr const char* keepOpenTitle = "Keep Open";
    static constexpr const char* closeTitle = "Close Anyway";

    // `step` none: the step that fits the model. `close` closes the window
    // (the done screen's buttons call it).
    OnboardingView(AppModel& model, std::optional<OnboardingStep> step, std::function<void()> close,
                   OnboardingServices services = {}, QWidget* parent = nullptr);
    ~OnboardingView() override;

    // What the done screen's buttons call to close the window.
    void setCloseAction(std::function<void()> close) { close_ = std::move(close); }

    OnboardingController& controller() const { return *controller_; }
    AppModel& model() const { return model_; }
    // The screen on show (the incoming one while a change runs).
    OnboardingScreen* screen() const { return screen_; }
    OnboardingStep shownStep() const { return shownStep_; }

    // A change of screen is under way; the incoming screen's offset from its
    // place (points towards the trailing edge) and opacity, and the outgoing
    // screen's opacity, at the current AppClock time.
    bool transitioning() const { return outgoing_ != nullptr; }
    double incomingOffset() const;
    double incomingOpacity() const;
    double outgoingOpacity() const;
    // Applies the current frame of a change (the view's timer calls it).
    void transitionFrame();

    // Whether closing the window now asks first: a new recovery key is on
    // screen and not yet confirmed with Continue.
    bool asksBeforeClosing() const;
    // A new onboarding window takes this one's place (and shows the key
    // again): closing it asks nothing.
    void markReplaced() { replaced_ = true; }

    QSize sizeHint() const override { return {windowWidth, windowHeight}; }

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    OnboardingScreen* makeScreen(OnboardingStep step);
    void stepChanged();
    void followMounted();
    void watchWindow();
    bool pressFor(int key);
    // Asks whether to close; true to close.
    bool confirmClose();
    double progress() const;
    void endTransition();

    AppModel& model_;
    std::function<void()> close_;
    std::unique_ptr<OnboardingController> controller_;
    OnboardingScreen* screen_ = nullptr;
    OnboardingStep shownStep_;
    bool shownOnce_ = false;
    bool replaced_ = false;
    QPointer<QWidget> watchedWindow_;

    // The outgoing screen, as a picture, while a change runs.
    QWidget* outgoing_ = nullptr;
    int64_t transitionStart_ = 0;
    QTimer frames_;
};

}  // namespace hc::app
