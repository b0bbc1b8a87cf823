#pragma once

// The eight panes of the Settings window, in the sidebar's order. Each has a
// raw value, which also names it in "settings" URLs, in the panel's request
// to open Settings and in snapshots; a title, shown in the sidebar and as the
// pane's heading; and the symbol of its sidebar row.

#include <QString>

#include <array>
#include <optional>

namespace hc::app {

enum class SettingsPane {
    general,
    storage,
    uploads,
    encryption,
    sharing,
    deleted,
    devices,
    account
};

inline constexpr std::array<SettingsPane, 8> allSettingsPanes{
    SettingsPane::general, SettingsPane::storage, SettingsPane::uploads, SettingsPane::encryption,
    SettingsPane::sharing, SettingsPane::deleted, SettingsPane::devices, SettingsPane::account};

// "general", "storage", …
QString rawValue(SettingsPane pane);
// "General", "Storage", "Uploads", "Encryption", "Shared Links",
// "Recently Deleted", "Devices", "Account".
QString title(SettingsPane pane);
// The sidebar symbol (Brand/Symbols.h).
QString symbolName(SettingsPane pane);
// The pane whose raw value is exactly `raw` (case-sensitive); none otherwise.
std::optional<SettingsPane> settingsPane(const QString& raw);

}  // namespace hc::app
