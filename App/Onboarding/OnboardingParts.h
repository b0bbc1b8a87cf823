#pragma once

// The pieces every onboarding screen is made of: the step label, title and
// lede texts, the orange error line, cards on the subtle fill, the small
// spinner, the primary button that shows it, text fields that submit on
// Return, and OnboardingScreen, the base of every screen.
//
// Screens keep no state of their own: they read the controller and the model
// in refresh(), which runs whenever either of them changes, and write back
// only through the controller.

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/Spinner.h"
#include "Kit/Label.h"
#include "Kit/RoundedBox.h"
#include "Motion/Animation.h"
#include "Onboarding/OnboardingController.h"

namespace hc::app {

namespace OnboardingText {

// "Step <n> of 3", system font 12, secondary.
Label* stepLabel(int number);
// A screen's title: Archivo 28, width 120, weight 700, wrapping.
Label* title(const QString& text);
// A screen's lede: system font 14, secondary, wrapping.
Label* lede(const QString& text);
// A field's label: system font 12.5, semibold.
Label* fieldLabel(const QString& text);
// A small note: system font `size`, secondary, wrapping.
Label* note(const QString& text, double size);
// The system's fixed-pitch font at `size` and `weight`.
QFont monospaced(double size, QFont::Weight weight = QFont::Normal);

}  // namespace OnboardingText

// The primary large button that shows a white spinner before its label while
// the controller is busy.
class BusyButton : public PrimaryButton {
    Q_OBJECT
  public:
    explicit BusyButton(const QString& text, QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool busy() const { return spinner_->isVisibleTo(this); }
    Spinner* spinner() const { return spinner_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void placeSpinner();
    Spinner* spinner_;
};

// A text field that calls submitted() on Return or Enter and keeps that key
// from also pressing the window's default button.
class SubmitField : public QLineEdit {
    Q_OBJECT
  public:
    SubmitField(const QString& placeholder, const QFont& font, QWidget* parent = nullptr);
    // Sets the text unless it already is that text (keeps the cursor).
    void sync(const QString& text);

  signals:
    void submitted();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The error line: nothing while the controller has no error, else an
// exclamation-mark triangle and the text in orange, system font 12.5,
// wrapping.
class ErrorLine : public QWidget {
    Q_OBJECT
  public:
    explicit ErrorLine(QWidget* parent = nullptr);
    void setError(const std::optional<std::string>& error);
    QString text() const;
    Label* label() const { return label_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Label* label_;
};

// A fact card of the welcome screen: the value in Archivo 16 (width 112,
// weight 700) over a caption in the system font 11.5, secondary.
CardFrame* factCard(const QString& value, const QString& caption);

// The base of every screen: a leading-aligned vertical stack with no spacing,
// refreshed whenever the controller or the model changes. A screen names its
// default button (Return presses it while enabled) and its cancel button
// (Escape), when it has them.
class OnboardingScreen : public QWidget {
    Q_OBJECT
  public:
    explicit OnboardingScreen(OnboardingController& controller, QWidget* parent = nullptr);

    OnboardingController& controller() const { return c_; }
    AppModel& model() const { return c_.model(); }
    QAbstractButton* defaultButton() const { return default_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    // Re-reads the controller and the model.
    virtual void refresh() {}

  protected:
    struct Heading {
        Label* title;
        Label* lede;
    };
    // Adds "Step <step> of 3" (none for 0), the title with 6 points above
    // it and the lede with 8 points above it.
    Heading addHeading(int step, const QString& title, const QString& lede);
    // Adds the error line with its 10 points below.
    ErrorLine* addErrorLine();
    // A row of buttons: `leading`, flexible space, `trailing` (either may be
    // null).
    void addButtonRow(QWidget* leading, QWidget* trailing);
    // Connects the controller's and the model's changes to refresh() and
    // runs it once; the screen's constructor calls it last.
    void follow();

    OnboardingController& c_;
    QVBoxLayout* stack_;
    ErrorLine* errorLine_ = nullptr;
    QPointer<QAbstractButton> default_;
    QPointer<QAbstractButton> cancel_;
};

}  // namespace hc::app
