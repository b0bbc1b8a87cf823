#pragma once

// The Encryption pane: how files are protected, and a new recovery key.
//
// "Make New Key…" (enabled while the account is ready and no key is being
// made) asks "Make a new recovery key?"; "Make New Key" then rewraps the
// master key under a fresh recovery key on the service
// (PaneActions::makeNewRecoveryKey). The new key is shown once, on two lines,
// with "Save PDF", "Copy" and "I Saved It"; it lives in the window's state,
// so switching panes keeps it and a new window does not. A failure goes to
// the message line, saying that the old key still works when the service
// was found to hold the old record.

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QMessageBox;

namespace hc {
class BrandButton;
}

namespace hc::app {

class SettingsView;
class SettingsGroup;

class EncryptionPane : public QWidget {
    Q_OBJECT
  public:
    // What the pane asks of the desktop; tests replace them.
    struct Options {
        // The PDF's path; none when the user cancelled. The save dialog by default.
        std::function<std::optional<QString>(const QString& suggestedName)> chooseSavePath;
        // How long a copied key may stay on the clipboard.
        std::chrono::milliseconds clipboardKeep{120000};
    };
    static Options& options();

    explicit EncryptionPane(SettingsView& view, QWidget* parent = nullptr);

    static constexpr const char* documentName = "Halcyra Recovery Key.pdf";

    // The confirmation "Make a new recovery key?" while it is up.
    QMessageBox* confirmation() const { return confirmation_; }
    // What the confirmation's "Make New Key" does.
    void makeNewKey();
    // The new-key block's actions.
    void savePDF();
    void copyKey();
    void savedIt();

  private:
    void rebuild();
    void showConfirmation();

    SettingsView& view_;
    SettingsGroup* keyGroup_ = nullptr;
    QWidget* keyContent_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
};

// The pane's view for the Settings window's table of panes.
QWidget* makeEncryptionPane(SettingsView& view);

}  // namespace hc::app
