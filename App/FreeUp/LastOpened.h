#pragma once

// When a Free Up Space candidate was last opened, as its row shows it:
// "Never" for a file never opened (the distant past), else the full month
// name and the day of the month in the user's locale ("March 4" in English),
// without a year.

#include <string>

#include "Model/FreeUpScanner.h"
#include "Model/TimeText.h"

namespace hc::app {

std::string lastOpenedText(FreeUpTime lastUsed, const TimeTextOptions& options = {});

}  // namespace hc::app
