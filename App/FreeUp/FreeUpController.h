#pragma once

// The state behind one Free Up Space window: scans with the user's limits,
// holds the candidates and the selection, moves the selected items to the
// drive and can put the originals back.
//
// A move handles the selected candidates in list order, one after another on
// a worker (the engine blocks); every change is posted to the main thread,
// where all of this object's state lives. For each item: the drive folder
// "From This Computer/<location>" is found or made, the item is uploaded
// into it (numbered when its name is taken), and then
// - when the upload skipped something (a symbolic link or a special file at
//   any depth), the original stays here and its name joins keptOnMac;
// - otherwise the original goes to the freedesktop Trash and the pair
//   (original, place in the Trash) is recorded in trashed.
// An item leaves the selection as soon as it is handled, and the candidate
// list once it is in the Trash, so a retry after a failure goes on with the
// items not handled yet. The first failure (folder, upload or Trash) ends the
// move in `failed` with its text. After the last item: kept items leave the
// list too, the model refreshes disk, tree and account and drops its nudge,
// and "Space freed" is posted when something went to the Trash.
//
// undo() moves every recorded original back (never over something that now
// stands at its path) and removes its Trash entry's .trashinfo; pairs that
// can't be put back stay recorded and undoNote says how many.

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Model/FreeUpScanner.h"

namespace hc::app {

class AppModel;

class FreeUpController : public QObject {
    Q_OBJECT
  public:
    enum class PhaseKind { scanning, ready, moving, done, failed };
    struct Phase {
        PhaseKind kind = PhaseKind::scanning;
        std::string text;  // for failed
        friend bool operator==(const Phase&, const Phase&) = default;
    };
    struct Trashed {
        std::filesystem::path original;
        std::filesystem::path inTrash;
        friend bool operator==(const Trashed&, const Trashed&) = default;
    };

    static constexpr const char* signInFirstText = "Sign in first.";
    static constexpr const char* driveFolder = "From This Computer";
    static constexpr const char* freedTitle = "Space freed";

    // Without a preset: empty and scanning (the window starts the scan). With
    // one: ready over it, everything selected but names ending ".xip" or
    // ".dmg".
    explicit FreeUpController(AppModel& model,
                              std::optional<std::vector<FreeUpCandidate>> preset = std::nullopt,
                              QObject* parent = nullptr);

    const Phase& phase() const { return phase_; }
    const std::vector<FreeUpCandidate>& candidates() const { return candidates_; }
    const std::set<std::string>& selected() const { return selected_; }
    int64_t movedBytes() const { return movedBytes_; }
    const std::string& currentName() const { return currentName_; }
    const std::vector<Trashed>& trashed() const { return trashed_; }
    const std::vector<std::string>& keptOnMac() const { return keptOnMac_; }
    // "N items couldn't be put back; …" after an undo that left some.
    const std::optional<std::string>& undoNote() const { return undoNote_; }
    AppModel& model() const { return model_; }

    // Ticks (true) or unticks a candidate by its key.
    void select(const std::string& key, bool on);
    // Bytes of the candidates whose key is selected.
    int64_t selectedBytes() const;
    // The done pane's explanation; the Trash sentence only when something
    // went there in the last move.
    std::string doneText() const;

    void scan();
    void move();
    void undo();

  signals:
    void changed();
    // A scan's result has been applied.
    void scanFinished();
    // A move ended, done or failed.
    void moveFinished();

  private:
    void setPhase(Phase phase);
    void finishMove();

    AppModel& model_;
    Phase phase_;
    std::vector<FreeUpCandidate> candidates_;
    std::set<std::string> selected_;
    int64_t movedBytes_ = 0;
    std::string currentName_;
    std::vector<Trashed> trashed_;
    std::vector<std::string> keptOnMac_;
    std::optional<std::string> undoNote_;
    // Items of the current move sent to the Trash, and those kept here.
    int64_t movedItems_ = 0;
    std::set<std::string> keptKeys_;
};

// Moves `item` to the freedesktop Trash; answers where it went (none when
// the Trash doesn't say). Throws std::runtime_error with the reason.
std::optional<std::filesystem::path> moveToTrash(const std::filesystem::path& item);
// Moves an item back out of the Trash to `original` without replacing
// anything there, and removes its .trashinfo. False when it can't.
bool putBackFromTrash(const std::filesystem::path& inTrash, const std::filesystem::path& original);

}  // namespace hc::app
