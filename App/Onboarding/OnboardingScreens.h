#pragma once

// The screens of the onboarding window, one per step (the turn-on screen
// lives with the streaming views). Each is laid out top to bottom in the
// window's 448 × 544 content area and reads everything it shows from the
// controller and the model.

#include <QCheckBox>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "API/Records.h"
#include "Brand/RoomGrid.h"
#include "Model/Probes.h"
#include "Onboarding/OnboardingParts.h"

namespace hc::app {

// "An halcyra for your computer.": the icon, two facts, an empty terabyte
// of squares, and the two ways to sign in.
class WelcomeScreen : public OnboardingScreen {
    Q_OBJECT
  public:
    explicit WelcomeScreen(OnboardingController& controller, QWidget* parent = nullptr);
    void refresh() override;
    BusyButton* signInButton() const { return signIn_; }
    RoomGrid* grid() const { return grid_; }

  private:
    BusyButton* signIn_;
    RoomGrid* grid_;
};

// While the browser sign-in runs: a spinner, Cancel and Open the Page Again.
class WaitingScreen : public OnboardingScreen {
    Q_OBJECT
  public:
    explicit WaitingScreen(OnboardingController& controller, QWidget* parent = nullptr);
};

// The e-mailed code: the e-mail half until the service has sent a code, then
// the code half.
class CodeScreen : public OnboardingScreen {
    Q_OBJECT
  public:
    explicit CodeScreen(OnboardingController& controller, QWidget* parent = nullptr);
    void refresh() override;

    bool codeHalf() const { return c_.challengeId().has_value(); }
    SubmitField* emailField() const { return email_; }
    SubmitField* codeField() const { return code_; }
    SubmitField* serverField() const { return server_; }
    QAbstractButton* serverDisclosure() const { return disclosure_; }
    // The development code line; empty while none came.
    QString devCodeText() const;

  private:
    Label* title_;
    Label* lede_;
    Label* fieldLabel_;
    SubmitField* email_;
    SubmitField* code_;
    Label* devCode_;
    QAbstractButton* disclosure_;
    SubmitField* server_;
    PrimaryButton* sendCode_;
    PrimaryButton* signIn_;
    std::optional<bool> shownHalf_;
};

// The new recovery key, shown once, with Save PDF, Print and Copy, and the
// confirmation that it is kept somewhere safe.
class RecoveryKeyScreen : public OnboardingScreen {
    Q_OBJECT
  public:
    explicit RecoveryKeyScreen(OnboardingController& controller, QWidget* parent = nullptr);
    void refresh() override;

    QLabel* keyLabel() const { return key_; }
    QWidget* makingRow() const { return making_; }
    QuietButton* saveButton() const { return save_; }
    QuietButton* printButton() const { return print_; }
    QuietButton* copyButton() const { return copy_; }
    QCheckBox* savedBox() const { return saved_; }

  private:
    CardFrame* keyBox_;
    QLabel* key_;
    QWidget* making_;
    QuietButton* save_;
    QuietButton* print_;
    QuietButton* copy_;
    QCheckBox* saved_;
    PrimaryButton* continue_;
};

// A computer without the master key: the recovery key is typed once.
class UnlockScreen : public OnboardingScreen {
    Q_OBJECT
  public:
    explicit UnlockScreen(OnboardingController& controller, QWidget* parent = nullptr);
    void refresh() override;

    // Letters and digits in `text` (Unicode); dashes, spaces and marks don't count.
    static int keyCharacters(const QString& text);
    static constexpr int keyLength = 32;

    SubmitField* keyField() const { return field_; }
    BusyButton* unlockButton() const { return unlock_; }
    QuietButton* signOutButton() const { return signOut_; }

  private:
    SubmitField* field_;
    BusyButton* unlock_;
    QuietButton* signOut_;
};

// How the done screen words a size ratio for its title.
namespace RoomCopy {
QString multiple(double ratio);
}

// The numbers behind the done screen: the computer's start-up disk as 25
// squares, the drive as 100, one square's area standing for the same number
// of bytes on both sides.
struct DoneFigures {
    int64_t macBytes = 1;
    int macUsedSquares = 0;
    int macSquaresLeft = 25;
    int64_t driveBytes = 0;
    int driveUsedSquares = 0;
    double ratio = 0;
    int64_t gigabytesPerSquare = 0;
    double macCell = 22;
    double driveCell = 0;
    double gap = 4.4;
    QString title;
    QString lede;
    QString macCaption;
    QString driveCaption;

    static DoneFigures compute(const DiskInfo& disk, const std::optional<Account>& account);
};

// The end of onboarding: how much room the drive adds, then Done or Open
// Halcyra in Files.
class DoneScreen : public OnboardingScreen {
    Q_OBJECT
  public:
    DoneScreen(OnboardingController& controller, std::function<void()> close,
               QWidget* parent = nullptr);
    void refresh() override;

    const DoneFigures& figures() const { return figures_; }
    RoomGrid* macGrid() const { return macGrid_; }
    RoomGrid* driveGrid() const { return driveGrid_; }

  private:
    void rebuildGrids();

    std::function<void()> close_;
    DoneFigures figures_;
    Label* title_;
    Label* lede_;
    QHBoxLayout* grids_;
    RoomGrid* macGrid_ = nullptr;
    RoomGrid* driveGrid_ = nullptr;
    Label* macCaption_;
    Label* driveCaption_;
};

}  // namespace hc::app
