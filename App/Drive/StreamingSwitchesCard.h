#pragma once

// Where the switches are that let the drive mount, whether they are on, and
// what became of the mount. The card only reads the volume controller and
// redraws when it changes; nothing in it can be flipped.
//
// The card gives two views, the rows (rowsView) and the status line
// (statusView), which it stacks 14 apart; a screen may place them itself.
// The two-switch form (the FUSE device and the helper's systemd unit) is
// shown where the mount point needs the helper (the volume controller's
// helperPathApplies()); every other case shows the one switch for FUSE.

#include <QLabel>
#include <QString>
#include <QWidget>

#include "Drive/VolumeController.h"

class QVBoxLayout;

namespace hc::app {

class Label;

class StreamingSwitchesCard : public QWidget {
    Q_OBJECT
  public:
    // One switch row's texts.
    struct SwitchRowText {
        QString place;
        QString detail;
    };
    static const SwitchRowText fuseRow;
    static const SwitchRowText helperRow;

    explicit StreamingSwitchesCard(VolumeController& volume, QWidget* parent = nullptr);

    // Whether `volume` shows both switches (the same test for the rows, the
    // status line, the turn-on screen's lede and the mount).
    static bool twoSwitchForm(const VolumeController& volume);
    // The status line's text for `state` in the given form.
    static QString statusText(const VolumeController::State& state, bool twoSwitches);
    // The status line's leading symbol for `state`; empty for the spinner.
    static QString statusSymbol(const VolumeController::State& state);

    // One switch row: the place's header line over the application line with
    // a read-only switch showing `on`. A row that is not first carries a rule
    // along its top edge.
    static QWidget* switchRow(const QString& place, const QString& detail, bool on, bool first);

    QWidget* rowsView() const { return rows_; }
    QWidget* statusView() const { return status_; }
    // The status line's text now.
    QString shownStatus() const;

  private:
    void rebuild();

    VolumeController& volume_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QWidget* status_;
    QWidget* statusIcon_ = nullptr;
    Label* statusText_;
};

}  // namespace hc::app
