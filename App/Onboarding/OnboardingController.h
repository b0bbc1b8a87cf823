#pragma once

// The state machine behind the onboarding window: which screen it shows,
// whether a request runs, the last error and every field of its screens. It
// signs in (through the browser with a polled link, or with an e-mailed
// code), saves the session, creates the account's keys and keeps the new
// recovery key in the model until the user has put it somewhere safe, or
// unlocks this computer with a typed recovery key.
//
// Main thread only. Requests run on the library's workers under the
// controller's stop token, so they end when the controller goes; their
// results come back to the main thread. Every change of an observed property
// emits changed().

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "API/APIClient.h"
#include "API/Records.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Model/OnboardingStep.h"
#include "Session/SessionStore.h"

namespace hc::app {

// What the controller works with besides the model and the service. Empty
// members get the real ones.
struct OnboardingServices {
    // The pause between two looks at a browser sign-in link.
    std::chrono::milliseconds pollInterval{1500};
    // How long "copied" shows after a copy.
    std::chrono::milliseconds copiedFor{2000};
    // How long a copied recovery key may stay on the clipboard.
    std::chrono::milliseconds clipboardKeep{120000};
    // Opens a page in the default browser (QDesktopServices).
    std::function<void(const QUrl&)> openURL;
    // Asks where to save a file, starting with `suggestedName`; none when the
    // user cancels (QFileDialog).
    std::function<std::optional<QString>(const QString& suggestedName)> chooseSavePath;
    // Shows the print dialog and prints the recovery key page.
    std::function<void(const QString& key, const QString& email)> printPage;
    // The name this computer gives itself at sign-in; empty: deviceName().
    std::string deviceName;
};

class OnboardingController : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* platform = "Linux";
    static constexpr const char* linkExpiredText = "That sign-in link expired. Start again.";
    static constexpr const char* rateLimitedText =
        "Too many tries. Wait a few minutes, then try again.";
    static constexpr const char* wrongCodeText = "That code didn't work. Check it and try again.";
    static constexpr const char* invalidServerText = "That server address isn't valid.";
    static constexpr const char* documentName = "Halcyra Recovery Key.pdf";

    // Starts at `step`, or at initialStep(model) when none is given.
    explicit OnboardingController(AppModel& model,
                                  std::optional<OnboardingStep> step = std::nullopt,
                                  OnboardingServices services = {}, QObject* parent = nullptr);
    // Stops a running poll and every request still under way.
    ~OnboardingController() override;

    // The step that fits the model: the recovery key while one waits to be
    // confirmed, else by the account phase.
    static OnboardingStep initialStep(const AppModel& model);
    // The text shown for a failure.
    static std::string friendly(std::exception_ptr error);
    static std::string friendly(const std::exception& error);
    // The pretty host name of /etc/machine-info, else the host name.
    static std::string deviceName();
    // The same, read from the given machine-info file.
    static std::string deviceName(const std::string& machineInfoPath);

    // ---- observed properties ----
    OnboardingStep step() const { return step_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& email() const { return email_; }
    const std::string& code() const { return code_; }
    const std::optional<std::string>& challengeId() const { return challengeId_; }
    const std::optional<std::string>& devCode() const { return devCode_; }
    const std::string& recoveryInput() const { return recoveryInput_; }
    bool savedKey() const { return savedKey_; }
    bool copied() const { return copied_; }
    const std::string& serverURL() const { return serverURL_; }
    const std::optional<std::string>& pendingLinkURL() const { return pendingLinkURL_; }

    // Writers for the screens.
    void setStep(OnboardingStep value);
    void setError(std::optional<std::string> value);
    void setEmail(std::string value);
    void setCode(std::string value);
    void setChallengeId(std::optional<std::string> value);
    void setRecoveryInput(std::string value);
    void setSavedKey(bool value);
    void setServerURL(std::string value);

    // ---- plain fields ----
    bool openBrowser = true;
    const std::optional<std::string>& linkSession() const { return linkSession_; }
    const std::optional<QUrl>& linkURL() const { return linkURL_; }
    // A poll loop runs.
    bool polling() const { return pollStop_.has_value(); }
    AppModel& model() const { return model_; }

    // A client for serverURL, without token.
    std::shared_ptr<APIClient> api() const;

    // ---- sign-in ----
    void signInWithBrowser();
    // Replaces the poll loop of the current link session.
    void poll();
    // Stops the poll loop (the waiting screen's Cancel, a closed window).
    void cancelPoll();
    // Opens the sign-in page of the current link again; nothing without one.
    void openLinkAgain();
    void sendCode();
    void verifyCode();
    // Saves the new session and goes on to unlock or to key creation; calls
    // `then` when it is over. Failures land in error().
    void finishSignIn(const std::string& token, const Account& account, const Device& device,
                      std::function<void()> then = {});

    // ---- keys, recovery key and unlock ----
    // Makes the account's keys on a worker; `then` gets the failure, if any.
    void createKeys(const StoredSession& session, std::shared_ptr<APIClient> api,
                    std::function<void(std::exception_ptr)> then);
    void createKeysIfNeeded();
    void finishRecoveryKey();
    void unlock();
    // Signs this computer out (the unlock screen's Sign Out): tells the
    // service when the model has an engine, ignoring failures, forgets the
    // account here and goes back to the welcome step.
    void signOut();
    void copyKey();
    void saveKeyPDF();
    void printKey();

  signals:
    void changed();
    // The window should come to the front (a sign-in finished in the browser).
    void activateRequested();

  private:
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        emit changed();
    }
    void setBusy(bool value);
    void setCopied(bool value);
    void fail(std::exception_ptr error);
    OnboardingStep nextAfterKey() const;
    std::string signInDeviceName() const;
    // Saves a session whose keys the service already holds but whose save
    // failed earlier; true when none waits or the save worked.
    bool saveUnsavedKeys();
    // Runs `work` on a worker under the controller's stop token; the result
    // or the failure comes back on the main thread while the controller lives.
    template <class T>
    void request(std::function<T()> work, std::function<void(T)> onValue,
                 std::function<void(std::exception_ptr)> onError) {
        runThenOnMain<T>(this, stop_.get_token(), std::move(work), std::move(onValue),
                         std::move(onError));
    }

    AppModel& model_;
    OnboardingServices services_;

    OnboardingStep step_;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::string email_;
    std::string code_;
    std::optional<std::string> challengeId_;
    std::optional<std::string> devCode_;
    std::string recoveryInput_;
    bool savedKey_ = false;
    bool copied_ = false;
    std::string serverURL_;
    std::optional<std::string> pendingLinkURL_;

    std::optional<std::string> linkSession_;
    std::optional<QUrl> linkURL_;
    // The running poll loop's stop source and its number; a result of an
    // older loop is dropped.
    std::optional<std::stop_source> pollStop_;
    uint64_t pollGeneration_ = 0;
    std::stop_source stop_;
};

}  // namespace hc::app
