/*
 * Carries out the work behind several settings panes: rotating and saving the recovery key,
 * revoking links, restoring and purging deleted items. The service actions share one pattern. They
 * take weak pointers to the window and a strong one to whatever the worker needs, do the blocking
 * call off the main thread, then refresh the model and report through `done`. The model's refresh
 * does not depend on the window, so lists stay current after it closes. Writing the PDF is the
 * exception and runs entirely in the caller's thread.
 */
#include "Settings/Panes/PaneActions.h"

#include <QPointer>

#include "Engine/AccountSetup.h"
#include "Engine/EngineError.h"
#include "Kit/RecoveryKeyDocument.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Settings/SettingsView.h"

namespace hc::app::PaneActions {

namespace {

constexpr int64_t dayMs = 86'400'000;
// 29 days are 2,505,600,000 ms, more than a 32-bit int can hold, so these constants and the sums
// made with them stay in int64_t.
constexpr int64_t tomorrowAfterMs = 29 * dayMs;

// Runs `work` on a worker while the model lives, then `after` on the main
// thread with the failure (none on success).
void runForModel(AppModel& model, std::function<void()> work,
                 std::function<void(std::exception_ptr)> after) {
    // runThenOnMain is used with a result type, so the void work answers a dummy true that is
    // thrown away. Both endings lead to `after`: a null pointer means success, and an exception
    // thrown by `work` arrives as the error.
    runThenOnMain<bool>(
        &model, {},
        [work = std::move(work)] {
            work();
            return true;
        },
        [after](bool) { after(nullptr); }, after);
}

// `done` with `message`, unless the window has gone.
void finish(const QPointer<QObject>& window, const Done& done, std::optional<QString> message) {
    // Tests `done` as well as the window, since calling an empty std::function would throw.
    if (window && done) done(std::move(message));
}

std::optional<QString> messageOf(std::exception_ptr error) {
    if (!error) return std::nullopt;
    return errorText(error);
}

}  // namespace

QString errorText(std::exception_ptr error) {
    // Rethrowing is the only way to get at the exception's type and text. The pointer must not be
    // null, because std::rethrow_exception requires a real exception; callers that may hold null
    // go through messageOf().
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("Something went wrong.");
    }
}

void makeNewRecoveryKey(AppModel& model, const StoredSession& session, QObject* window,
                        std::function<void(Rotation)> done) {
    QPointer<QObject> guard(window);
    runThenOnMain<std::string>(
        &model, {},
        [session] {
            // A client of its own: the rotation must not depend on the engine
            // of the moment (it may go while the window stays).
            const auto api = APIClient::make(session.serverURL, session.token);
            // Runs on the worker with its own copy of the session, so the caller's object may go
            // away meanwhile. An exception from here ends up in the failure callback below.
            return AccountSetup::rotateRecoveryKey(session, *api);
        },
        [guard, done](std::string key) {
            // Exactly one member of the Rotation is set: the key here, the message in the failure
            // callback. Callers can decide by testing the key alone.
            if (guard) done({std::move(key), std::nullopt});
        },
        [guard, done](std::exception_ptr error) {
            if (!guard) return;
            QString text = errorText(error);
            // The error is thrown a second time just to learn its type, which errorText() does not
            // pass on. An EngineError keeps its text as it is; for another exception, "Timed out."
            // would become "Timed out. Your old key still works."
            try {
                std::rethrow_exception(error);
            } catch (const EngineError&) {
                // No record or no master key here: nothing was sent.
            } catch (...) {
                // The record was read again after the failure and does not
                // hold the new key: the service still has the old one.
                text += QStringLiteral(" ") + QString::fromLatin1(oldKeyWorksText);
            }
            done({std::nullopt, text});
        });
}

std::optional<QString> saveRecoveryKeyPDF(const QString& key, const QString& email,
                                          const std::function<std::optional<QString>()>& choose) {
    // `choose` may block, as a save dialog does, and its empty path counts as cancelled.
    // Cancelling and succeeding both answer none, so a caller cannot tell them apart.
    const std::optional<QString> path = choose();
    if (!path || path->isEmpty()) return std::nullopt;
    try {
        RecoveryKeyDocument::writePDF(*path, key, email);
    } catch (...) {
        return errorText(std::current_exception());
    }
    return std::nullopt;
}

void revokeShare(AppModel& model, const std::string& shareId, QObject* window, Done done) {
    QPointer<QObject> guard(window);
    QPointer<AppModel> owner(&model);
    // The shared_ptr is captured by the worker, which keeps this engine alive until the call ends
    // even if the model lets go of it in the meantime.
    std::shared_ptr<Engine> engine = model.engine();
    if (!engine) {
        model.refreshTree();
        finish(guard, done, std::nullopt);
        return;
    }
    runForModel(
        model, [engine, shareId] { engine->revokeShare(shareId); },
        [owner, guard, done](std::exception_ptr error) {
            // Refreshes whether or not the call failed, and before `done`, so the reread is
            // already requested when the message is set. The model is checked separately from the
            // window because either can go first.
            if (owner) owner->refreshTree();
            finish(guard, done, messageOf(error));
        });
}

void revokeRequest(AppModel& model, const std::string& requestId, QObject* window, Done done) {
    QPointer<QObject> guard(window);
    QPointer<AppModel> owner(&model);
    std::shared_ptr<Engine> engine = model.engine();
    if (!engine) return;
    runForModel(
        model, [engine, requestId] { engine->api()->revokeRequest(requestId); },
        [owner, guard, done](std::exception_ptr error) {
            // Request links belong to the settings data, so this reloads that and not the tree as
            // revokeShare() does.
            if (owner) owner->loadSettingsData();
            finish(guard, done, messageOf(error));
        });
}

QString daysLeft(const LocalNode& node, int64_t nowMs) {
    if (!node.deletedAt) return {};
    const int64_t elapsed = nowMs - *node.deletedAt;
    // Within the first day the count is 30. At 28 days and 23 hours the division gives 28 and the
    // text says 2 days; from exactly 29 days on this line answers instead, so "1 days" cannot
    // appear. A deletion stamped a few hours after nowMs also gives 30, since the division
    // truncates toward zero.
    if (elapsed >= tomorrowAfterMs) return QStringLiteral("Deleted for good tomorrow");
    const int64_t days = 30 - elapsed / dayMs;
    return QStringLiteral("Deleted for good in %1 days").arg(days);
}

void restore(AppModel& model, const LocalNode& node, QObject* window, Done done) {
    QPointer<QObject> guard(window);
    QPointer<AppModel> owner(&model);
    std::shared_ptr<Engine> engine = model.engine();
    if (!engine) {
        model.refreshTree();
        return;
    }
    // Copied now, because `node` is the caller's reference and may be gone when the worker or the
    // callback runs.
    const std::string id = node.id;
    const QString name = QString::fromStdString(node.name);
    runForModel(
        model, [engine, id] { engine->restoreAvoidingConflicts(id); },
        [owner, guard, done, name](std::exception_ptr error) {
            // A failed restore leaves the list alone and only reports. This is also the one action
            // here whose success has a text of its own.
            if (error) {
                finish(guard, done, errorText(error));
                return;
            }
            if (owner) owner->refreshTree();
            finish(guard, done, QStringLiteral("Restored \u201c%1\u201d.").arg(name));
        });
}

void emptyTrash(AppModel& model, QObject* window, Done done) {
    QPointer<QObject> guard(window);
    QPointer<AppModel> owner(&model);
    std::shared_ptr<Engine> engine = model.engine();
    // Shared by the path without an engine and by the normal ending. It captures only the weak
    // pointer, so it is harmless to run after the model has gone.
    auto reread = [owner] {
        if (!owner) return;
        owner->refreshTree();
        owner->refreshAccount();
    };
    if (!engine) {
        reread();
        finish(guard, done, std::nullopt);
        return;
    }
    runForModel(
        model,
        [engine] {
            try {
                engine->emptyTrash();
            } catch (...) {
                // What was purged before the failure is gone on the service;
                // read the drive again so the list stops showing it.
                const std::exception_ptr failure = std::current_exception();
                // This runs on the worker, before the main thread rereads the list. A standard
                // exception from the sync is swallowed so that the user is told why the emptying
                // failed, not why the reread did.
                try {
                    engine->sync();
                } catch (const std::exception&) {
                }
                // Passes the first failure on to runForModel(), which would otherwise treat the
                // work as a success.
                std::rethrow_exception(failure);
            }
        },
        [reread, guard, done](std::exception_ptr error) {
            reread();
            finish(guard, done, messageOf(error));
        });
}

std::function<void(std::optional<QString>)> toMessageLine(SettingsView& view) {
    // The returned function can outlive the window, so it carries its own weak pointer and does
    // not rely on the check in finish().
    QPointer<SettingsView> window(&view);
    return [window](std::optional<QString> message) {
        if (window && message) window->setMessage(std::move(message));
    };
}

}  // namespace hc::app::PaneActions
