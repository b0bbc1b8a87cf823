#pragma once

// What the Encryption, Shared Links and Recently Deleted panes do, apart from
// their widgets. Each action runs its service calls on a worker, holds the
// model (not the window: closing the window cancels nothing), updates the
// model's lists on the main thread and then hands `done` its outcome there.
// `done` belongs to the window: it is dropped when `window` has gone.
//
// Failures that the window shows go to its message line as the error's own
// text. A revocation or an emptying that fails still rereads the lists, so
// a row that stays is explained by the message beside it.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Mirror/LocalNode.h"
#include "Session/SessionStore.h"

namespace hc::app {

class AppModel;
class SettingsView;

namespace PaneActions {

// The outcome of an action: the message line's new text, or none to leave it.
using Done = std::function<void(std::optional<QString> message)>;

// ---- Encryption ----

// How a new recovery key ended: the new key (8 groups of 4 joined by "-")
// when the service holds the record wrapped under it, else the message.
struct Rotation {
    std::optional<std::string> key;
    std::optional<QString> message;
};

// Said after a failed rotation: the record on the service was read again
// and still opens with the old key (or nothing was sent at all).
inline constexpr const char* oldKeyWorksText = "Your old key still works.";

// Rewraps the master key of `session` under a new recovery key on the
// service named by the session, through a client of its own. When sending
// the record fails, the record is read again and compared with what was
// sent: the key is answered when the service holds it, since then only the
// new key opens the account.
void makeNewRecoveryKey(AppModel& model, const StoredSession& session, QObject* window,
                        std::function<void(Rotation)> done);

// How long a copied recovery key stays on the clipboard.
inline constexpr std::chrono::milliseconds recoveryKeyClipboardKeep{120000};

// Writes the recovery key page to a PDF at a path the user picks (`choose`
// answers none when cancelled). Answers the message line's text when the
// file could not be written, none otherwise.
std::optional<QString> saveRecoveryKeyPDF(const QString& key, const QString& email,
                                          const std::function<std::optional<QString>()>& choose);

// ---- Shared Links ----

// Turns a share link off and rereads the model's share list.
void revokeShare(AppModel& model, const std::string& shareId, QObject* window, Done done);
// Turns a request link off and reloads the model's settings lists.
void revokeRequest(AppModel& model, const std::string& requestId, QObject* window, Done done);

// ---- Recently Deleted ----

// The retention line of a Recently Deleted row at `nowMs`: empty without a
// deletion time, "Deleted for good tomorrow" from 29 days on, else
// "Deleted for good in N days" with N = 30 minus the whole days elapsed.
QString daysLeft(const LocalNode& node, int64_t nowMs);

// Puts the node back (numbering its name when taken), rereads the list and
// answers "Restored “name”." or the error's text.
void restore(AppModel& model, const LocalNode& node, QObject* window, Done done);

// Purges everything in Recently Deleted. After a failure part-way the drive
// is read again from the service, so the list shows what is still there;
// the failure is the message.
void emptyTrash(AppModel& model, QObject* window, Done done);

// The error's user-facing text.
QString errorText(std::exception_ptr error);

// What an action's outcome does to the window: a text goes to its message
// line (none leaves the line as it is); nothing once the window has gone.
std::function<void(std::optional<QString>)> toMessageLine(SettingsView& view);

}  // namespace PaneActions

}  // namespace hc::app
