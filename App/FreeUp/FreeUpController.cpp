/*
 * Finds large items that have gone unopened, uploads the ticked ones and sends their originals to
 * the Trash. Scanning and moving run off the main thread: the workers get copies or shared
 * pointers and hand their results back to the main thread, where the fields change and changed()
 * tells listeners to read them again. A move adds to trashed_, which undo() later works through
 * before it starts a new scan. Of the two free functions, moveToTrash() runs on the worker and
 * putBackFromTrash() on the thread that calls undo().
 */
#include "FreeUp/FreeUpController.h"

#include <fcntl.h>
#include <stdio.h>

#include <QFile>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Support/ByteFormat.h"

namespace hc::app {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& text, std::string_view suffix) {
    // The size test comes first, since the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Archives and installers are offered but not ticked.
bool preselected(const FreeUpCandidate& c) {
    std::string ext = c.url.extension().string();
    // extension() keeps the dot, so "Setup.DMG" gives ".DMG", then "DMG", then "dmg", and stays
    // unticked; a name without an extension ends up ticked.
    if (!ext.empty()) ext.erase(0, 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext != "xip" && ext != "dmg" && ext != "pkg" && ext != "zip";
}

}  // namespace

std::optional<fs::path> moveToTrash(const fs::path& item) {
    const QString path = QString::fromStdString(item.string());
    QFile file(path);
    if (!file.moveToTrash()) {
        const QString reason = file.errorString();
        throw std::runtime_error(reason.isEmpty() ? "The item couldn't be moved to the Trash."
                                                  : reason.toStdString());
    }
    // On success Qt sets the file name to the place in the Trash. An unchanged or empty name means
    // that place isn't known, although the item has been moved.
    if (file.fileName() == path || file.fileName().isEmpty()) return std::nullopt;
    return fs::path(file.fileName().toStdString());
}

bool putBackFromTrash(const fs::path& inTrash, const fs::path& original) {
    // Never over something that now stands at the original path.
    if (::renameat2(AT_FDCWD, inTrash.c_str(), AT_FDCWD, original.c_str(), RENAME_NOREPLACE) != 0) {
        return false;
    }
    // <trash>/files/<name> is described by <trash>/info/<name>.trashinfo.
    if (inTrash.parent_path().filename() == "files") {
        // The item is back by now, so a failure to remove its .trashinfo only lands in ec and the
        // answer stays true.
        std::error_code ec;
        fs::remove(inTrash.parent_path().parent_path() / "info" /
                       (inTrash.filename().string() + ".trashinfo"),
                   ec);
    }
    return true;
}

FreeUpController::FreeUpController(AppModel& model,
                                   std::optional<std::vector<FreeUpCandidate>> preset,
                                   QObject* parent)
    : QObject(parent), model_(model) {
    if (!preset) return;
    candidates_ = std::move(*preset);
    for (const auto& c : candidates_) {
        if (!endsWith(c.name, ".xip") && !endsWith(c.name, ".dmg")) selected_.insert(c.key());
    }
    phase_ = {PhaseKind::ready, {}};
}

void FreeUpController::setPhase(Phase phase) {
    phase_ = std::move(phase);
    emit changed();
}

void FreeUpController::select(const std::string& key, bool on) {
    // insert() and erase() report whether the set changed, so setting a tick to the state it
    // already has emits nothing.
    const bool changedNow = on ? selected_.insert(key).second : selected_.erase(key) > 0;
    if (changedNow) emit changed();
}

int64_t FreeUpController::selectedBytes() const {
    int64_t sum = 0;
    for (const auto& c : candidates_) {
        if (selected_.count(c.key())) sum += c.bytes;
    }
    return sum;
}

std::string FreeUpController::doneText() const {
    std::string text =
        "They're in Halcyra \u203a From This Computer, and open from Files like before.";
    if (movedItems_ > 0) text += " The originals are in the Trash in case you want them back.";
    return text;
}

void FreeUpController::scan() {
    setPhase({PhaseKind::scanning, {}});
    const int64_t months = model_.settings().freeUpMinMonths;
    // Megabytes are decimal here: a setting of 50 becomes 50,000,000 bytes.
    const int64_t minBytes = model_.settings().freeUpMinSizeMB * 1000000;
    std::shared_ptr<FreeUpScanner> scanner = model_.scanner();
    runThenOnMain<std::vector<FreeUpCandidate>>(
        this, {}, [scanner, months, minBytes] { return scanner->scan(months, minBytes); },
        [this](std::vector<FreeUpCandidate> found) {
            candidates_ = std::move(found);
            selected_.clear();
            for (const auto& c : candidates_) {
                if (preselected(c)) selected_.insert(c.key());
            }
            phase_ = {PhaseKind::ready, {}};
            emit changed();
            emit scanFinished();
        },
        [this](std::exception_ptr) {
            // The earlier candidates and ticks stay, and whoever waits for scanFinished() hears it
            // just as after a good scan.
            setPhase({PhaseKind::ready, {}});
            emit scanFinished();
        });
}

void FreeUpController::move() {
    std::shared_ptr<Engine> engine = model_.engine();
    if (!engine) {
        setPhase({PhaseKind::failed, signInFirstText});
        emit moveFinished();
        return;
    }
    std::vector<FreeUpCandidate> items;
    for (const auto& c : candidates_) {
        if (selected_.count(c.key())) items.push_back(c);
    }
    // With nothing ticked the phase stays as it is and moveFinished() isn't emitted.
    if (items.empty()) return;
    // Reset before setPhase() emits changed(), so listeners don't read the last move's figures.
    // trashed_ is left alone, so undo() also covers earlier moves.
    movedBytes_ = 0;
    movedItems_ = 0;
    keptOnMac_.clear();
    keptKeys_.clear();
    undoNote_.reset();
    setPhase({PhaseKind::moving, {}});

    QPointer<QObject> guard(this);
    // The worker owns copies of the items and a share of the engine, so ticks changed meanwhile
    // don't alter what it moves.
    runInBackground([guard, self = this, engine, items] {
        // Each step's effect, applied on the main thread while the
        // controller lives.
        auto post = [&](std::function<void()> fn) { runOnMain(guard, std::move(fn)); };
        auto fail = [&](const std::string& text) {
            post([self, text] {
                self->setPhase({PhaseKind::failed, text});
                emit self->moveFinished();
            });
        };
        for (const FreeUpCandidate& item : items) {
            // Posted functions capture by value, because the loop may be at a later item when they
            // run.
            post([self, name = item.name] {
                self->currentName_ = name;
                emit self->changed();
            });
            std::vector<fs::path> skipped;
            std::optional<fs::path> inTrash;
            try {
                // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
                std::string path(driveFolder);
                path.append("/").append(item.location);
                const LocalNode folder = engine->ensureFolder(path);
                std::string stored;
                AppModel::uploadItem(item.url, folder.id, *engine, skipped, stored);
                // The original is touched only after the upload has returned without throwing or
                // skipping anything. An exception from either step reaches the catch below, which
                // ends the whole loop.
                if (skipped.empty()) inTrash = moveToTrash(item.url);
            } catch (const std::exception& e) {
                fail(e.what());
                return;
            }
            const std::string key = item.key();
            if (!skipped.empty()) {
                post([self, key, name = item.name] {
                    self->keptOnMac_.push_back(name);
                    self->keptKeys_.insert(key);
                    self->selected_.erase(key);
                    emit self->changed();
                });
                continue;
            }
            post([self, key, item, inTrash] {
                // Without a known place in the Trash undo() can't restore the item, but it still
                // counts as moved.
                if (inTrash) self->trashed_.push_back({item.url, *inTrash});
                self->movedBytes_ += item.bytes;
                ++self->movedItems_;
                self->selected_.erase(key);
                std::erase_if(self->candidates_,
                              [&](const FreeUpCandidate& c) { return c.key() == key; });
                emit self->changed();
            });
        }
        // Relies on the posts running in order: finishMove() reads the counters and kept keys that
        // the earlier ones fill in.
        post([self] { self->finishMove(); });
    });
}

void FreeUpController::finishMove() {
    std::erase_if(candidates_, [&](const FreeUpCandidate& c) {
        return keptKeys_.count(c.key()) || selected_.count(c.key());
    });
    selected_.clear();
    setPhase({PhaseKind::done, {}});
    model_.refreshDisk();
    model_.refreshTree();
    model_.refreshAccount();
    model_.setNudge(std::nullopt);
    // Nothing in the Trash: nothing to announce.
    if (movedItems_ > 0) {
        model_.notify(freedTitle, ByteFormat::shortText(movedBytes_) +
                                      " moved to Halcyra. The originals are in the Trash.");
    }
    emit moveFinished();
}

void FreeUpController::undo() {
    // Failures are gathered apart and replace the list after the loop, so a second undo() retries
    // just those.
    std::vector<Trashed> left;
    for (const Trashed& pair : trashed_) {
        if (!putBackFromTrash(pair.inTrash, pair.original)) left.push_back(pair);
    }
    trashed_ = std::move(left);
    if (trashed_.empty()) {
        undoNote_.reset();
    } else if (trashed_.size() == 1) {
        undoNote_ = "1 item couldn't be put back; it's still in the Trash.";
    } else {
        undoNote_ = std::to_string(trashed_.size()) +
                    " items couldn't be put back; they're still in the Trash.";
    }
    emit changed();
    model_.refreshDisk();
    // Restored items left the candidates when they were trashed; the new scan is what can list
    // them again.
    scan();
}

}  // namespace hc::app
