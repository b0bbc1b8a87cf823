#pragma once

// Putting text on the clipboard. Secrets (recovery keys, share links) carry
// the hint that tells clipboard managers and password managers' history not
// to keep them.

#include <QString>

#include <chrono>

namespace hc::app::Clipboard {

// Replaces the clipboard's contents with `text`; with `secret`, marked with
// the password-manager hint. Does nothing outside a GUI application.
void copy(const QString& text, bool secret = false);

// Copies `text` as a secret and clears the clipboard after `keep` when it
// still holds that same text; anything copied meanwhile is left alone. The
// clearing runs even when the window that copied has gone.
void copySecretFor(const QString& text, std::chrono::milliseconds keep);

// The MIME type and value of the password-manager hint.
inline constexpr const char* secretHintType = "x-kde-passwordManagerHint";
inline constexpr const char* secretHintValue = "secret";

}  // namespace hc::app::Clipboard
