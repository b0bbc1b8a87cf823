/*
 * Hosts one onboarding screen at a time and swaps it when the controller's step changes. A
 * controller change reaches stepChanged(), which takes a picture of the old screen, deletes it,
 * builds the next one and starts a timer; each tick calls transitionFrame() until endTransition()
 * puts the new screen at rest. Whether a change is running is told by outgoing_ alone, and each
 * frame is worked out from the start time, not from a frame count. Model changes can push the step
 * forward through followMounted(). Return, Escape and closing are caught by an event filter on the
 * window, which is installed when the view is shown.
 */
#include "Onboarding/OnboardingView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

#include "Motion/AppClock.h"
#include "Motion/Motion.h"
#include "Onboarding/OnboardingScreens.h"
#include "Onboarding/TurnOnDriveScreen.h"

namespace hc::app {

namespace {

constexpr double springResponse = 0.4;
constexpr double springDamping = 0.9;
// By then the spring has settled to well under a point.
constexpr double transitionSeconds = 0.8;

// The outgoing screen as a picture, fading out where it stood.
class FadingPicture : public QWidget {
  public:
    // Holds a copy of the pixels because the real screen is deleted before the fade starts. Mouse
    // events pass through it, so a fading picture can't swallow clicks.
    FadingPicture(QPixmap picture, QWidget* parent)
        : QWidget(parent), picture_(std::move(picture)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Set by transitionFrame(), which must call update() afterwards for it to show.
    double opacity = 1;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(std::clamp(opacity, 0.0, 1.0));
        painter.drawPixmap(0, 0, picture_);
    }

  private:
    QPixmap picture_;
};

}  // namespace

// Leaves 520 - 72 = 448 by 600 - 56 = 544 for a screen.
const QMargins OnboardingView::margins{36, 28, 36, 28};

OnboardingView::OnboardingView(AppModel& model, std::optional<OnboardingStep> step,
                               std::function<void()> close, OnboardingServices services,
                               QWidget* parent)
    : QWidget(parent),
      model_(model),
      close_(std::move(close)),
      controller_(std::make_unique<OnboardingController>(model, step, std::move(services))) {
    setFixedSize(windowWidth, windowHeight);
    setFocusPolicy(Qt::StrongFocus);
    frames_.setInterval(16);
    connect(&frames_, &QTimer::timeout, this, &OnboardingView::transitionFrame);

    // A window opened at the turn-on step with the drive already mounted
    // moves on at once.
    followMounted();
    // Read only after followMounted() may have moved the step. The signals are connected after the
    // first screen exists, because stepChanged() needs an old screen to replace.
    shownStep_ = controller_->step();
    screen_ = makeScreen(shownStep_);
    screen_->setGeometry(rect().marginsRemoved(margins));

    connect(controller_.get(), &OnboardingController::changed, this, &OnboardingView::stepChanged);
    connect(&model_, &AppModel::changed, this, &OnboardingView::followMounted);
    connect(controller_.get(), &OnboardingController::activateRequested, this, [this] {
        window()->raise();
        window()->activateWindow();
    });
}

// Left to the parent, the screen would be deleted in the QWidget destructor, after controller_ is
// already gone. A picture still fading can wait for that, since it doesn't use the controller.
OnboardingView::~OnboardingView() {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    // The screens refer to the controller: they go first.
    delete screen_;
    screen_ = nullptr;
}

OnboardingScreen* OnboardingView::makeScreen(OnboardingStep step) {
    OnboardingController& c = *controller_;
    OnboardingScreen* screen = nullptr;
    switch (step) {
        case OnboardingStep::welcome:
            screen = new WelcomeScreen(c, this);
            break;
        case OnboardingStep::waiting:
            screen = new WaitingScreen(c, this);
            break;
        case OnboardingStep::code:
            screen = new CodeScreen(c, this);
            break;
        case OnboardingStep::recoveryKey:
            screen = new RecoveryKeyScreen(c, this);
            break;
        case OnboardingStep::unlock:
            screen = new UnlockScreen(c, this);
            break;
        case OnboardingStep::turnOnDrive:
            screen = new StreamingTurnOnDrive(c, model_.volume(), this);
            break;
        case OnboardingStep::done:
            screen = new DoneScreen(
                c,
                [this] {
                    // close_ is looked up at the moment of the call, so an action set later with
                    // setCloseAction() is the one that runs. An empty one does nothing.
                    if (close_) close_();
                },
                this);
            break;
    }
    screen->setObjectName(QString::fromLatin1(OnboardingSteps::name(step)));
    return screen;
}

// Acts only at the turn-on step, so a drive that is mounted earlier doesn't skip the steps before
// it. The new step then comes back through the controller's changed signal.
void OnboardingView::followMounted() {
    if (model_.domainEnabled() == true && controller_->step() == OnboardingStep::turnOnDrive) {
        controller_->setStep(OnboardingStep::done);
    }
}

void OnboardingView::stepChanged() {
    const OnboardingStep step = controller_->step();
    // changed also fires for things other than the step, such as typed text; those must not
    // rebuild the screen and lose its focus.
    if (step == shownStep_) return;
    shownStep_ = step;
    OnboardingScreen* old = screen_;
    const QRect place = rect().marginsRemoved(margins);
    const bool animate = !Motion::reduced() && isVisible();

    // Finishes a change still running before the old screen is grabbed. Otherwise the picture
    // would be taken with the effect still on it, and the earlier picture's pointer would be
    // overwritten.
    endTransition();
    if (animate) {
        auto* picture = new FadingPicture(old->grab(), this);
        picture->setGeometry(old->geometry());
        picture->show();
        outgoing_ = picture;
    }
    // Has to be asked before the delete, which takes the focus away with the old screen.
    const bool hadFocus = old->isAncestorOf(QApplication::focusWidget());
    delete old;

    screen_ = makeScreen(step);
    screen_->setGeometry(place);
    if (animate) {
        screen_->setGraphicsEffect(new QGraphicsOpacityEffect(screen_));
        transitionStart_ = AppClock::steadyMs();
        // Places the first frame before show(), so the new screen doesn't flash at its final place
        // before sliding in.
        transitionFrame();
        frames_.start();
    }
    screen_->show();
    if (hadFocus || !focusWidget()) {
        // A screen that called setFocus() on a field while being built, as the code screen does,
        // is remembered here as having a focus widget. Otherwise the view takes the focus itself,
        // so that Return and Escape still reach the window.
        if (QWidget* first = screen_->focusWidget()) {
            first->setFocus();
        } else {
            setFocus();
        }
    }
}

// With damping below 1 a spring may run slightly past 1. The offset follows it, while both
// opacities are clamped.
double OnboardingView::progress() const {
    return Animation::spring(Animation::secondsSince(transitionStart_), springResponse,
                             springDamping);
}

double OnboardingView::incomingOffset() const {
    if (!transitioning()) return 0;
    return (1 - progress()) * screen_->width();
}

double OnboardingView::incomingOpacity() const {
    return transitioning() ? std::clamp(progress(), 0.0, 1.0) : 1.0;
}

double OnboardingView::outgoingOpacity() const {
    return transitioning() ? std::clamp(1 - progress(), 0.0, 1.0) : 0.0;
}

void OnboardingView::transitionFrame() {
    if (!transitioning()) return;
    // Elapsed time decides the end, so a late tick skips ahead and doesn't lengthen the change.
    if (Animation::secondsSince(transitionStart_) >= transitionSeconds) return endTransition();
    const QRect place = rect().marginsRemoved(margins);
    screen_->move(place.topLeft() + QPoint(qRound(incomingOffset()), 0));
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(screen_->graphicsEffect())) {
        effect->setOpacity(incomingOpacity());
    }
    // The cast holds because stepChanged() only ever stores a FadingPicture in outgoing_.
    static_cast<FadingPicture*>(outgoing_)->opacity = outgoingOpacity();
    outgoing_->update();
}

// Can be called when nothing is running: deleting null is harmless, and the move puts the screen
// where it already is. Clearing the effect also deletes it, as the widget owns it.
void OnboardingView::endTransition() {
    frames_.stop();
    delete outgoing_;
    outgoing_ = nullptr;
    if (screen_) {
        screen_->setGraphicsEffect(nullptr);
        screen_->move(rect().marginsRemoved(margins).topLeft());
    }
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Checked at every show, since the view may sit in a different window by then.
    watchWindow();
    if (shownOnce_) return;
    shownOnce_ = true;
    // Covers only a view whose first show is at this step; showing it again later doesn't ask for
    // keys a second time.
    if (controller_->step() == OnboardingStep::recoveryKey) controller_->createKeysIfNeeded();
    if (!focusWidget()) setFocus();
}

void OnboardingView::watchWindow() {
    QWidget* w = window();
    if (w == watchedWindow_) return;
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    // A QPointer, so it turns null by itself if the window is destroyed before the view.
    watchedWindow_ = w;
    w->installEventFilter(this);
}

bool OnboardingView::asksBeforeClosing() const {
    return !replaced_ && controller_->step() == OnboardingStep::recoveryKey &&
           model_.pendingRecoveryKey().has_value();
}

bool OnboardingView::confirmClose() {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Halcyra"), QString(closeQuestion),
                    QMessageBox::NoButton, window());
    box.setInformativeText(QString(closeDetail));
    QPushButton* keep = box.addButton(QString(keepOpenTitle), QMessageBox::RejectRole);
    QPushButton* close = box.addButton(QString(closeTitle), QMessageBox::DestructiveRole);
    // Keep Open answers both Return and Escape, so only a deliberate choice of the other button
    // makes this return true.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == close;
}

// Returns whether the key was used up. A screen that names no button for it gives false, and the
// key goes on its usual way.
bool OnboardingView::pressFor(int key) {
    QAbstractButton* button = nullptr;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) button = screen_->defaultButton();
    if (key == Qt::Key_Escape) button = screen_->cancelButton();
    if (!button) return false;
    // A disabled or hidden default does nothing, but the key is still used.
    if (button->isEnabled() && button->isVisibleTo(screen_)) button->click();
    return true;
}

bool OnboardingView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        // The question comes last in the condition, so it appears only when a key is at stake.
        // ignore() is what keeps the window open: a close event starts out accepted, and returning
        // true only stops its delivery.
        if (event->type() == QEvent::Close && asksBeforeClosing() && !confirmClose()) {
            event->ignore();
            return true;
        }
        // Keys no widget of the window took: Return and Escape.
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Enter on the number pad carries the keypad modifier and still counts; Ctrl+Return or
            // Shift+Escape is left alone.
            if (key->modifiers() & ~Qt::KeypadModifier) return false;
            if (pressFor(key->key())) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace hc::app
