#pragma once

// Which view each Settings pane shows. A pane's view is made by its factory
// each time the pane is chosen, with the settings view it goes into (for the
// model, the shared state, group(), row() and binding()). A pane's view
// updates itself from the model's changed() signal.
//
// The panes built into the application are listed in SettingsPaneTable.cpp,
// one line each; registerSettingsPane() replaces or adds one at run time.

#include <QWidget>

#include <functional>

#include "Settings/SettingsPane.h"

namespace hc::app {

class SettingsView;

using SettingsPaneFactory = std::function<QWidget*(SettingsView& view)>;

// The factory of `pane`; empty when the pane has none (it shows empty).
SettingsPaneFactory settingsPaneFactory(SettingsPane pane);
// Makes `factory` the one of `pane` (an empty one removes it).
void registerSettingsPane(SettingsPane pane, SettingsPaneFactory factory);

// The built-in table (SettingsPaneTable.cpp) adds its panes through `add`.
void addBuiltInSettingsPanes(const std::function<void(SettingsPane, SettingsPaneFactory)>& add);

}  // namespace hc::app
