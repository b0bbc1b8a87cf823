/*
 * Keeps one table for the whole process, from pane to the function that makes its view. The
 * built-in panes fill it on first use, whichever function is called first, and registrations then
 * change it.
 */
#include "Settings/SettingsPanes.h"

#include <map>

namespace hc::app {

namespace {

std::map<SettingsPane, SettingsPaneFactory>& factories() {
    // Built once, so a later registration or removal is not undone by the built-in list.
    static std::map<SettingsPane, SettingsPaneFactory> table = [] {
        std::map<SettingsPane, SettingsPaneFactory> built;
        addBuiltInSettingsPanes([&built](SettingsPane pane, SettingsPaneFactory factory) {
            built[pane] = std::move(factory);
        });
        return built;
    }();
    return table;
}

}  // namespace

SettingsPaneFactory settingsPaneFactory(SettingsPane pane) {
    auto found = factories().find(pane);
    return found == factories().end() ? SettingsPaneFactory() : found->second;
}

void registerSettingsPane(SettingsPane pane, SettingsPaneFactory factory) {
    if (factory) {
        factories()[pane] = std::move(factory);
    } else {
        factories().erase(pane);
    }
}

}  // namespace hc::app
