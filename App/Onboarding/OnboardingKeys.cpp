// The onboarding controller: account keys, the recovery key and unlock.

#include <QPointer>
#include <QTimer>

#include "Engine/AccountSetup.h"
#include "Kit/RecoveryKeyDocument.h"
#include "Model/Clipboard.h"
#include "Model/MainThread.h"
#include "Onboarding/OnboardingController.h"

namespace hc::app {

OnboardingStep OnboardingController::nextAfterKey() const {
    return model_.domainEnabled() == true ? OnboardingStep::done : OnboardingStep::turnOnDrive;
}

// Called by finishRecoveryKey() before the key leaves the screen. A failure shows the error and
// keeps the unsaved session, so the user can simply try again.
bool OnboardingController::saveUnsavedKeys() {
    const std::optional<StoredSession> unsaved = model_.unsavedKeysSession();
    if (!unsaved) return true;
    try {
        SessionStore::save(*unsaved);
    } catch (...) {
        fail(std::current_exception());
        return false;
    }
    // Cleared only after the save has worked; clearing it earlier would lose the session on a
    // failure.
    model_.setUnsavedKeysSession(std::nullopt);
    model_.reloadSession();
    return true;
}

// The service call runs on a worker, while the save and all model changes happen on the main
// thread. `then` is called without a check, so it must not be empty; it gets a null pointer on
// success.
void OnboardingController::createKeys(const StoredSession& session, std::shared_ptr<APIClient> api,
                                      std::function<void(std::exception_ptr)> then) {
    request<AccountSetup::NewKeys>(
        [session, api] { return AccountSetup::createKeys(session, *api); },
        [this, then](AccountSetup::NewKeys keys) {
            std::exception_ptr saveError;
            try {
                SessionStore::save(keys.session);
            } catch (...) {
                // The service holds the new keys now. Dropping the recovery key
                // here would lose the account's keys on both sides: keep it
                // shown (it unlocks this or any computer) and keep the session
                // to save again when the user goes on.
                saveError = std::current_exception();
                model_.setUnsavedKeysSession(keys.session);
            }
            // Set before the step changes, so the recovery key screen finds the key when changed()
            // arrives.
            model_.setPendingRecoveryKey(keys.recoveryKey);
            // After a failed save there is no new session in the store to load, so the reload
            // waits for saveUnsavedKeys().
            if (!saveError) model_.reloadSession();
            setStep(OnboardingStep::recoveryKey);
            then(saveError);
        },
        [then](std::exception_ptr error) { then(error); });
}

void OnboardingController::createKeysIfNeeded() {
    // A pending key means the keys were already made and only await the user's confirmation; going
    // on would start a second creation.
    if (model_.pendingRecoveryKey()) return;
    if (!model_.session()) return;
    // A copy, since the model's session may change while the requests run.
    const StoredSession session = *model_.session();
    setBusy(true);
    auto client = APIClient::make(session.serverURL, session.token);
    request<std::optional<KeysRecord>>([client] { return client->keys(); },
                                       [this, session, client](std::optional<KeysRecord> keys) {
                                           // The service already holds keys for this account, so
                                           // the step moves to unlock and nothing is created.
                                           if (keys) {
                                               setStep(OnboardingStep::unlock);
                                               setBusy(false);
                                               return;
                                           }
                                           // Busy stays on across both requests and ends in this
                                           // callback, whether the keys were made or not.
                                           createKeys(session, client,
                                                      [this](std::exception_ptr error) {
                                                          if (error) fail(error);
                                                          setBusy(false);
                                                      });
                                       },
                                       [this](std::exception_ptr error) {
                                           fail(error);
                                           setBusy(false);
                                       });
}

void OnboardingController::finishRecoveryKey() {
    // Moving on before the keys' session is saved would leave this computer
    // locked without the key on screen.
    if (!saveUnsavedKeys()) return;
    // Comes after the save, which may have set an error of its own. Once the pending key is
    // dropped below, copyKey(), saveKeyPDF() and printKey() do nothing.
    setError(std::nullopt);
    model_.setPendingRecoveryKey(std::nullopt);
    setStep(nextAfterKey());
}

// The worker turns the stored session and the typed key into an unlocked session, which is then
// saved on the main thread. Without a session there is nothing to unlock, so the user is sent back
// to sign in.
void OnboardingController::unlock() {
    if (!model_.session()) {
        setStep(OnboardingStep::welcome);
        return;
    }
    const StoredSession session = *model_.session();
    setError(std::nullopt);
    setBusy(true);
    auto client = APIClient::make(session.serverURL, session.token);
    const std::string typed = recoveryInput_;
    request<StoredSession>(
        [session, typed, client] { return AccountSetup::unlock(session, typed, *client); },
        [this](StoredSession unlocked) {
            // Saving can throw, and then the typed key stays in its field and the step stays put,
            // so the user can try again without typing it once more. The field is cleared only
            // after the save and the reload.
            try {
                SessionStore::save(unlocked);
                model_.reloadSession();
                setRecoveryInput({});
                setStep(nextAfterKey());
            } catch (...) {
                fail(std::current_exception());
            }
            setBusy(false);
        },
        [this](std::exception_ptr error) {
            fail(error);
            setBusy(false);
        });
}

void OnboardingController::copyKey() {
    const std::optional<std::string> key = model_.pendingRecoveryKey();
    if (!key) return;
    // Runs even after the window has gone; leaves anything copied later alone.
    Clipboard::copySecretFor(QString::fromStdString(*key), services_.clipboardKeep);
    setCopied(true);

    QPointer<OnboardingController> self(this);
    // This only ends the "copied" notice, after 2000 ms by default; the key itself may stay on the
    // clipboard for clipboardKeep, 120000 ms by default.
    QTimer::singleShot(services_.copiedFor, this, [self] {
        if (self) self->setCopied(false);
    });
}

void OnboardingController::saveKeyPDF() {
    const std::optional<std::string> key = model_.pendingRecoveryKey();
    if (!key) return;
    // Without a session the page is made with an empty e-mail; the key alone is enough to go on.
    const QString email =
        model_.session() ? QString::fromStdString(model_.session()->email) : QString();
    const std::optional<QString> path = services_.chooseSavePath(QString(documentName));
    // A cancelled dialog is no error, and nothing was saved.
    if (!path || path->isEmpty()) return;
    try {
        RecoveryKeyDocument::writePDF(*path, QString::fromStdString(*key), email);
    } catch (const std::exception& e) {
        setError(std::string(e.what()));
        return;
    }
    // Reached only when the file was written, so savedKey_ isn't set by a cancelled dialog or a
    // failed write. A cancel also leaves an earlier error showing.
    setError(std::nullopt);
    setSavedKey(true);
}

void OnboardingController::printKey() {
    const std::optional<std::string> key = model_.pendingRecoveryKey();
    if (!key) return;
    const QString email =
        model_.session() ? QString::fromStdString(model_.session()->email) : QString();
    // Unlike saving the PDF, printing doesn't set savedKey_.
    services_.printPage(QString::fromStdString(*key), email);
}

void OnboardingController::signOut() {
    // The model may finish after the window has closed, so the callback holds a guarded pointer
    // and does nothing once the controller is gone.
    QPointer<OnboardingController> self(this);
    model_.signOut([self] {
        if (self) self->setStep(OnboardingStep::welcome);
    });
}

}  // namespace hc::app
