// The onboarding controller: steps, construction, sign-in and error texts.

#include "Onboarding/OnboardingController.h"

#include <QDesktopServices>
#include <QPointer>
#include <QSysInfo>

#include <fstream>

#include "API/APIError.h"
#include "Engine/AccountSetup.h"
#include "Kit/RecoveryKeyDocument.h"
#include "Model/MainThread.h"
#include "Support/Clock.h"
#include "Support/Task.h"

namespace hc::app {

namespace {

// Spaces and tabs off both ends; line breaks stay.
std::string trimBlanks(const std::string& text) {
    // A text of blanks only returns empty before substr, which throws on a start of npos.
    // Otherwise both ends are kept inclusive: " a b " gives first 1 and last 3, so 3 characters
    // from 1, "a b".
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// What a poll loop ended with.
struct PollOutcome {
    std::optional<APIClient::LinkStatus> finished;  // none: the link expired
};

}  // namespace

// The step is worked out once, here; later changes of the model's phase don't move it, only
// setStep() does. Members are initialised in the header's order, so model_ is ready when the step
// is read from it.
OnboardingController::OnboardingController(AppModel& model, std::optional<OnboardingStep> step,
                                           OnboardingServices services, QObject* parent)
    : QObject(parent),
      model_(model),
      services_(std::move(services)),
      step_(step ? *step : initialStep(model)),
      serverURL_(SessionStore::defaultServer()) {
    // Later code calls these functions without checking them, and calling an empty std::function
    // throws, so each gap is filled before the constructor ends.
    if (!services_.openURL) {
        services_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    }
    if (!services_.chooseSavePath) services_.chooseSavePath = RecoveryKeyDocument::askSavePath;
    if (!services_.printPage) services_.printPage = RecoveryKeyDocument::print;
}

// The poll loop has its own stop source and the other requests share stop_, so both are asked to
// stop. This only asks: a worker may still be running afterwards, which is why poll() hands its
// result over through guarded pointers.
OnboardingController::~OnboardingController() {
    cancelPoll();
    stop_.request_stop();
}

OnboardingStep OnboardingController::initialStep(const AppModel& model) {
    // A key that was made but not yet confirmed is shown again, whatever the
    // phase has become since.
    if (model.pendingRecoveryKey()) return OnboardingStep::recoveryKey;
    switch (model.phase()) {
        case AppModel::Phase::launching:
        case AppModel::Phase::signedOut:
            return OnboardingStep::welcome;
        // No key is pending at this point, as that case returned above; createKeysIfNeeded() is
        // the method that makes one for this step.
        case AppModel::Phase::needsKeys:
            return OnboardingStep::recoveryKey;
        case AppModel::Phase::locked:
            return OnboardingStep::unlock;
        case AppModel::Phase::ready:
            // Only a plain true counts as done; any other answer leads to turnOnDrive, the same
            // rule as in nextAfterKey().
            return model.domainEnabled() == true ? OnboardingStep::done
                                                 : OnboardingStep::turnOnDrive;
    }
    // The switch has no default, and each phase it names returns, so only a value it doesn't name
    // gets here.
    return OnboardingStep::welcome;
}

// Goes from the most specific match to the least: known service codes, then the service's own
// description, then a bad address, then what(). An AddressError with another reason than
// invalidAddress also ends at what().
std::string OnboardingController::friendly(const std::exception& error) {
    if (const auto* api = dynamic_cast<const APIError*>(&error)) {
        if (api->code == "rate_limited") return rateLimitedText;
        if (api->code == "unauthorized") return wrongCodeText;
        return api->errorDescription();
    }
    if (const auto* address = dynamic_cast<const AddressError*>(&error)) {
        if (address->reason() == AddressError::Reason::invalidAddress) return invalidServerText;
    }
    return error.what();
}

std::string OnboardingController::friendly(std::exception_ptr error) {
    try {
        // Rethrowing is the way to get at the type inside the pointer. The pointer must not be
        // null, as rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return friendly(e);
    } catch (...) {
        return "Something went wrong.";
    }
}

// A missing or unreadable file needs no check of its own: the first getline fails, the loop is
// skipped and the host name is used.
std::string OnboardingController::deviceName(const std::string& machineInfoPath) {
    std::ifstream in(machineInfoPath);
    std::string line;
    while (std::getline(in, line)) {
        static const std::string key = "PRETTY_HOSTNAME=";
        // Searching backwards from position 0 can only match at the start of the line, so this is
        // a prefix test.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // Only a matching pair of quotes comes off, and the size check keeps a lone quote from
        // counting as both ends. A value of "My PC" in quotes has 7 characters and becomes the 5
        // from index 1, My PC.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        value = trimBlanks(value);
        // An empty name doesn't end the search; later lines are still tried, then the host name.
        if (!value.empty()) return value;
    }
    std::string host = QSysInfo::machineHostName().toStdString();
    return host.empty() ? "Computer" : host;
}

std::string OnboardingController::deviceName() {
    return deviceName("/etc/machine-info");
}

std::string OnboardingController::signInDeviceName() const {
    return services_.deviceName.empty() ? deviceName() : services_.deviceName;
}

void OnboardingController::setStep(OnboardingStep v) {
    // Emits changed() if the step differs, so observers hear of the new step before the login
    // setting below is written. That write depends on the value passed, not on a change: setting
    // done again repeats it.
    assign(step_, v);
    // Onboarding is over: the login switch shows the setting, so the
    // autostart entry it stands for is written now, not at the next start.
    if (v == OnboardingStep::done && model_.phase() == AppModel::Phase::ready &&
        model_.settings().openAtLogin) {
        model_.setOpenAtLogin(true);
    }
}
void OnboardingController::setBusy(bool v) {
    assign(busy_, v);
}
void OnboardingController::setError(std::optional<std::string> v) {
    assign(error_, std::move(v));
}
void OnboardingController::setEmail(std::string v) {
    assign(email_, std::move(v));
}
void OnboardingController::setCode(std::string v) {
    assign(code_, std::move(v));
}
void OnboardingController::setChallengeId(std::optional<std::string> v) {
    assign(challengeId_, std::move(v));
}
void OnboardingController::setRecoveryInput(std::string v) {
    assign(recoveryInput_, std::move(v));
}
void OnboardingController::setSavedKey(bool v) {
    assign(savedKey_, v);
}
void OnboardingController::setCopied(bool v) {
    assign(copied_, v);
}
void OnboardingController::setServerURL(std::string v) {
    assign(serverURL_, std::move(v));
}

void OnboardingController::fail(std::exception_ptr error) {
    setError(friendly(error));
}

// Builds a new client on each call, so an edited serverURL_ counts from the next request on, while
// a request under way keeps the client it captured.
std::shared_ptr<APIClient> OnboardingController::api() const {
    // An address that does not parse is refused by the client before
    // anything is sent; there is no fallback address.
    return APIClient::make(serverURL_);
}

void OnboardingController::signInWithBrowser() {
    setError(std::nullopt);
    setBusy(true);
    auto client = api();
    // Worked out on the main thread and captured by value, so the worker doesn't touch the
    // controller's members.
    const std::string name = signInDeviceName();
    request<APIClient::LinkStart>([client, name] { return client->startLink(name, platform); },
                                  [this](APIClient::LinkStart start) {
                                      linkSession_ = start.session;
                                      QUrl url(QString::fromStdString(start.url), QUrl::StrictMode);
                                      // Only a complete address is ever opened. A malformed or
                                      // relative one clears linkURL_, which also turns
                                      // openLinkAgain() into a no-op, while pendingLinkURL_ keeps
                                      // the text as the service sent it.
                                      if (url.isValid() && !url.isRelative()) {
                                          linkURL_ = url;
                                      } else {
                                          linkURL_.reset();
                                      }
                                      pendingLinkURL_ = start.url;
                                      // The three link fields above are written directly, not
                                      // through assign(), so the signal has to be sent by hand.
                                      emit changed();
                                      if (openBrowser && linkURL_) services_.openURL(*linkURL_);
                                      setStep(OnboardingStep::waiting);
                                      // Must come after linkSession_ is set, since poll() returns
                                      // at once without a session. Busy ends right after it:
                                      // waiting for the browser counts as polling(), not as
                                      // busy().
                                      poll();
                                      setBusy(false);
                                  },
                                  [this](std::exception_ptr error) {
                                      fail(error);
                                      setBusy(false);
                                  });
}

// Stopping the worker isn't enough, because its result may already be queued for the main thread.
// Raising the generation makes that result stale. linkSession_ stays, so poll() can start again on
// the same link. Calling this with no loop running does no harm.
void OnboardingController::cancelPoll() {
    if (pollStop_) pollStop_->request_stop();
    pollStop_.reset();
    ++pollGeneration_;
}

void OnboardingController::openLinkAgain() {
    if (linkURL_) services_.openURL(*linkURL_);
}

void OnboardingController::poll() {
    cancelPoll();
    if (!linkSession_) return;
    auto client = api();
    const std::string session = *linkSession_;
    const auto interval = services_.pollInterval;
    // Read after cancelPoll() has raised it, so this loop carries a number that no earlier loop
    // had.
    const uint64_t generation = pollGeneration_;
    // A stop source can't be taken back once stopped, so each loop gets a new one.
    pollStop_.emplace();
    // The loop stops with its own source and with the controller's.
    std::stop_source own = *pollStop_;
    std::stop_token controllerToken = stop_.get_token();
    QPointer<OnboardingController> self(this);
    QPointer<QObject> guard(this);
    runInBackground(
        [self, guard, client, session, interval, generation, own, controllerToken]() mutable {
            // The copy in own shares its state with pollStop_, so cancelPoll() reaches this loop
            // directly. The callback adds the controller's stop, and runs at once if that stop was
            // already requested.
            std::stop_callback chained(controllerToken, [&own] { own.request_stop(); });
            StopTokenScope scope(own.get_token());
            std::optional<PollOutcome> outcome;
            while (!own.stop_requested()) {
                try {
                    APIClient::LinkStatus status = client->linkStatus(session);
                    if (status.isFinished()) {
                        outcome = PollOutcome{std::move(status)};
                        break;
                    }
                } catch (const APIError& e) {
                    // These two statuses mean the link is gone and end the loop. Any other API
                    // error, such as a 500, falls through to the pause and is tried again, with no
                    // limit on the number of tries.
                    if (e.status == 404 || e.status == 410) {
                        outcome = PollOutcome{std::nullopt};
                        break;
                    }
                } catch (const std::exception&) {
                    // Offline, cancelled or a bad answer: look again after the pause.
                }
                sleepUnlessCancelled(interval);
            }
            // The loop was stopped from outside, so there is nothing to report and the screen is
            // left alone.
            if (!outcome) return;
            runOnMain(guard, [self, generation, outcome = std::move(*outcome)] {
                // This check and cancelPoll() both run on the main thread, so they can't
                // interleave. If loop 4 finishes but a cancel raises the number to 5 before this
                // runs, 4 no longer matches and the sign-in is dropped.
                if (!self || self->pollGeneration_ != generation) return;
                // The loop is over, so polling() turns false before the step changes and observers
                // are told.
                self->pollStop_.reset();
                if (!outcome.finished) {
                    self->setError(std::string(linkExpiredText));
                    self->setStep(OnboardingStep::welcome);
                    return;
                }
                const APIClient::LinkStatus& s = *outcome.finished;
                // The three values are read without a check of their own, on the strength of
                // isFinished() having been true for this status.
                self->finishSignIn(*s.token, *s.account, *s.device);
            });
        },
        stop_.get_token());
}

void OnboardingController::sendCode() {
    setError(std::nullopt);
    setBusy(true);
    auto client = api();
    // Only the copy that is sent gets trimmed; email_ keeps what the user typed.
    const std::string address = trimBlanks(email_);
    request<APIClient::AuthStart>([client, address] { return client->authStart(address); },
                                  [this](APIClient::AuthStart start) {
                                      setChallengeId(start.challengeId);
                                      assign(devCode_, start.devCode);
                                      // When the answer carries a code, it goes straight into the
                                      // code field, ready for verifyCode().
                                      if (start.devCode) setCode(*start.devCode);
                                      setBusy(false);
                                  },
                                  [this](std::exception_ptr error) {
                                      fail(error);
                                      setBusy(false);
                                  });
}

void OnboardingController::verifyCode() {
    // A code means nothing without the challenge it answers, so nothing happens until sendCode()
    // has succeeded.
    if (!challengeId_) return;
    setError(std::nullopt);
    setBusy(true);
    auto client = api();
    const std::string challenge = *challengeId_;
    const std::string typed = trimBlanks(code_);
    const std::string name = signInDeviceName();
    request<APIClient::AuthResult>(
        [client, challenge, typed, name] {
            return client->authVerify(challenge, typed, name, platform);
        },
        [this](APIClient::AuthResult result) {
            // Busy stays on through saving the session and the key check, and is cleared by the
            // callback once finishSignIn() is over.
            finishSignIn(result.token, result.account, result.device, [this] { setBusy(false); });
        },
        [this](std::exception_ptr error) {
            fail(error);
            setBusy(false);
        });
}

// Runs in a fixed order: save the session, tell the model, ask the service for keys, then go to
// unlock or createKeys(). While the controller lives, each way out calls `then` once, after the
// step or the error has been set.
void OnboardingController::finishSignIn(const std::string& token, const Account& account,
                                        const Device& device, std::function<void()> then) {
    auto finish = [then] {
        if (then) then();
    };
    StoredSession session{serverURL_, token,       account.id,   account.email,
                          device.id,  device.name, std::nullopt, Clock::nowMs()};
    try {
        // Saved before the model hears of it, so a failed save leaves the model as it was and the
        // user on the same step with an error.
        SessionStore::save(session);
    } catch (...) {
        fail(std::current_exception());
        finish();
        return;
    }
    model_.setSession(session);
    model_.setAccount(account);

    // Unlike the client from api(), this one carries the token, as reading the account's keys
    // needs the signed-in user.
    auto client = APIClient::make(serverURL_, token);
    request<std::optional<KeysRecord>>(
        [client] { return client->keys(); },
        [this, session, client, finish](std::optional<KeysRecord> keys) {
            // The account already has keys, so making new ones here would be wrong; this computer
            // has to be unlocked with the recovery key instead.
            if (keys) {
                model_.setPhase(AppModel::Phase::locked);
                setStep(OnboardingStep::unlock);
                emit activateRequested();
                finish();
                return;
            }
            // createKeys() sets the next step itself. It can report an error and still have moved
            // to the recovery key step, when the keys were made but the session could not be
            // saved.
            createKeys(session, client, [this, finish](std::exception_ptr error) {
                if (error) {
                    fail(error);
                } else {
                    emit activateRequested();
                }
                finish();
            });
        },
        [this, finish](std::exception_ptr error) {
            fail(error);
            finish();
        });
}

}  // namespace hc::app
