#pragma once

// The Account pane: how much of the account's storage is in use, and signing
// this computer out after a confirmation that warns about unfinished uploads.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace hc::app {

class SettingsView;

QWidget* makeAccountPane(SettingsView& view);

// "<used> of <quota>", zero for both without an account.
QString usageText(std::optional<int64_t> usedBytes, std::optional<int64_t> quotaBytes);

// The sign-out confirmation's title and message for `unfinished` uploads.
QString signOutTitle();
QString signOutMessage(size_t unfinished);

}  // namespace hc::app
