#pragma once

// The Devices pane: the devices signed in to the account, this computer
// marked, when each was last active, and signing the others out.

#include <QString>
#include <QWidget>

#include <cstdint>

#include "API/Records.h"
#include "Model/TimeText.h"

namespace hc::app {

class SettingsView;

QWidget* makeDevicesPane(SettingsView& view);

// The row's symbol: a laptop for platforms naming a Mac, else a desktop.
QString deviceSymbol(const std::string& platform);
// The row's two lines.
QString deviceTitle(const Device& device);
QString lastActiveText(const Device& device, int64_t nowMs, const TimeTextOptions& options);

}  // namespace hc::app
