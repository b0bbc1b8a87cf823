/*
 * Builds the turn-on step and keeps checking the mount while the controller stays on that step.
 * The constructor lays out the widgets and wires them to the controller, the model and the volume;
 * refresh() copies state back into the lede and the login box when the volume reports a change. A
 * show made by the application registers the helper, asks for the mount and starts a repeating
 * timer, which ends itself once the step has moved on.
 */
#include "Onboarding/TurnOnDriveScreen.h"

#include <QShowEvent>

#include "Brand/BrandFont.h"
#include "Drive/StreamingSwitchesCard.h"
#include "Drive/VolumeController.h"

namespace hc::app {

StreamingTurnOnDrive::StreamingTurnOnDrive(OnboardingController& controller,
                                           VolumeController& volume, QWidget* parent,
                                           std::chrono::milliseconds checkEvery)
    : OnboardingScreen(controller, parent), volume_(volume), checkEvery_(checkEvery) {
    lede_ = addHeading(3, QString(titleText), {}).lede;
    stack_->addSpacing(22);
    stack_->addWidget(new StreamingSwitchesCard(volume_));
    // What "Turn On…" couldn't do shows under the card (the stretch below
    // takes the room while there is nothing to show).
    stack_->addSpacing(12);
    addErrorLine();
    stack_->addStretch(1);

    login_ = new QCheckBox(QStringLiteral("Open Halcyra when I log in"));
    login_->setFont(BrandFont::system(13));
    connect(login_, &QCheckBox::toggled, this, [this](bool on) {
        // refresh() also toggles the box, when the setting changed elsewhere; the comparison keeps
        // that from being written back to the model.
        if (on != model().settings().openAtLogin) model().setOpenAtLogin(on);
    });
    stack_->addWidget(login_, 0, Qt::AlignLeft);
    stack_->addSpacing(12);

    skip_ = new QuietButton(QStringLiteral("Skip for Now"), true);
    connect(skip_, &QAbstractButton::clicked, this, [this] { c_.setStep(OnboardingStep::done); });
    turnOn_ = new PrimaryButton(QStringLiteral("Turn On…"), true);
    connect(turnOn_, &QAbstractButton::clicked, this, [this] {
        // Clears the old message first, so an earlier failure doesn't stay up while the settings
        // open.
        c_.setError(std::nullopt);
        volume_.openSettings();
    });
    connect(&volume_, &VolumeController::turnOnFailed, this,
            [this](const QString& message) { c_.setError(message.toStdString()); });
    addButtonRow(skip_, turnOn_);
    default_ = turnOn_;

    connect(&volume_, &VolumeController::changed, this, &StreamingTurnOnDrive::refresh);
    follow();
}

QString StreamingTurnOnDrive::ledeText() const {
    return lede_->text();
}

void StreamingTurnOnDrive::refresh() {
    lede_->setText(QString(volume_.helperPathApplies() ? helperLede : plainLede));
    const bool on = model().settings().openAtLogin;
    if (login_->isChecked() != on) login_->setChecked(on);
}

void StreamingTurnOnDrive::showEvent(QShowEvent* event) {
    OnboardingScreen::showEvent(event);
    // Spontaneous shows come from the window system, such as a restored window, and start no
    // further timer.
    if (!event->spontaneous()) startChecking();
}

void StreamingTurnOnDrive::startChecking() {
    AppModel& m = model();
    // Snapshot mode leaves before the helper is registered, a mount is asked for or a timer
    // exists.
    if (m.snapshotMode()) return;
    volume_.registerHelper();
    m.streaming().streamingMount();
    // The timer belongs to the controller, not to this screen: it looks at
    // the step on every tick and ends at the first tick after the step has
    // left the turn-on screen.
    auto* timer = new QTimer(&c_);
    timer->setInterval(checkEvery_);
    OnboardingController* c = &c_;
    // Captures no `this`, so a tick stays valid after the screen is destroyed. `c` is the timer's
    // parent and so outlives it.
    connect(timer, &QTimer::timeout, timer, [timer, c] {
        if (c->step() != OnboardingStep::turnOnDrive) {
            timer->stop();
            // Deletion has to wait for the event loop because this runs inside the timer's own
            // signal; timer_, a QPointer, then turns null by itself.
            timer->deleteLater();
            return;
        }
        AppModel& model = c->model();
        if (model.phase() == AppModel::Phase::ready && !model.snapshotMode()) {
            model.streaming().streamingCheck();
        }
    });
    timer->start();
    timer_ = timer;
}

}  // namespace hc::app
