#pragma once

// The Uploads pane: how fast uploads may go and when they pause by
// themselves, whether they run right now with Pause or Resume, and clearing
// finished uploads from the panel's list.

#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace hc::app {

class SettingsView;

QWidget* makeUploadsPane(SettingsView& view);

// The gentle limit's choices in Mbps, with their exact values.
std::vector<std::pair<QString, double>> gentleLimitChoices();

}  // namespace hc::app
