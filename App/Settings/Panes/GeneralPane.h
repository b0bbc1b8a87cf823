#pragma once

// The General pane: opening at login, the hot key, the big-upload notice,
// when to suggest moving files and how old they must be, a way into Free Up
// Space, the server with its online state, and About.

#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace hc::app {

class SettingsView;
class VolumeController;

QWidget* makeGeneralPane(SettingsView& view);

// The About group's rows: the streaming drive with the version, then the
// disk's volume row.
QWidget* makeStreamingAbout(VolumeController& volume);

// The choices of the two pop-up menus, with their exact values.
std::vector<std::pair<QString, double>> freeSpaceChoices();
std::vector<std::pair<QString, int64_t>> unopenedChoices();

}  // namespace hc::app
