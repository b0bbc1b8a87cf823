/*
 * Holds the fixed texts of the panes in one table and looks them up both ways. From a pane, the
 * enum's number is the index; from a raw value, the panes are tried in order until one matches.
 */
#include "Settings/SettingsPane.h"

namespace hc::app {

namespace {

struct PaneInfo {
    const char* raw;
    const char* title;
    const char* symbol;
};

// In the order of SettingsPane.
constexpr std::array<PaneInfo, 8> infos{{
    {"general", "General", "gearshape"},
    {"storage", "Storage", "square.grid.2x2"},
    {"uploads", "Uploads", "arrow.up"},
    {"encryption", "Encryption", "lock"},
    {"sharing", "Shared Links", "link"},
    {"deleted", "Recently Deleted", "trash"},
    {"devices", "Devices", "laptopcomputer"},
    {"account", "Account", "person.crop.circle"},
}};

const PaneInfo& info(SettingsPane pane) {
    // The index is not checked, so table and enum must keep the same order and length: uploads is
    // 2 and reads infos[2].
    return infos[static_cast<size_t>(pane)];
}

}  // namespace

QString rawValue(SettingsPane pane) {
    return QString::fromLatin1(info(pane).raw);
}

QString title(SettingsPane pane) {
    return QString::fromLatin1(info(pane).title);
}

QString symbolName(SettingsPane pane) {
    return QString::fromLatin1(info(pane).symbol);
}

std::optional<SettingsPane> settingsPane(const QString& raw) {
    for (SettingsPane pane : allSettingsPanes) {
        if (raw == QLatin1String(info(pane).raw)) return pane;
    }
    return std::nullopt;
}

}  // namespace hc::app
