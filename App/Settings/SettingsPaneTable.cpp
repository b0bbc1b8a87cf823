// The panes built into the Settings window: one line per pane, naming the
// function that makes its view (declared in the pane's own header). A pane
// not listed shows its heading over an empty pane.

#include "Settings/SettingsPanes.h"

namespace hc::app {

void addBuiltInSettingsPanes(const std::function<void(SettingsPane, SettingsPaneFactory)>& add) {
    (void)add;
    // add(SettingsPane::general, makeGeneralPane);
}

}  // namespace hc::app
