// The panes built into the Settings window: one line per pane, naming the
// function that makes its view (declared in the pane's own header). A pane
// not listed shows its heading over an empty pane.

#include "Settings/Panes/AccountPane.h"
#include "Settings/Panes/DevicesPane.h"
#include "Settings/Panes/EncryptionPane.h"
#include "Settings/Panes/GeneralPane.h"
#include "Settings/Panes/RecentlyDeletedPane.h"
#include "Settings/Panes/SharedLinksPane.h"
#include "Settings/Panes/StoragePane.h"
#include "Settings/Panes/UploadsPane.h"
#include "Settings/SettingsPanes.h"

namespace hc::app {

void addBuiltInSettingsPanes(const std::function<void(SettingsPane, SettingsPaneFactory)>& add) {
    add(SettingsPane::general, makeGeneralPane);
    add(SettingsPane::storage, makeStoragePane);
    add(SettingsPane::uploads, makeUploadsPane);
    add(SettingsPane::encryption, makeEncryptionPane);
    add(SettingsPane::sharing, makeSharedLinksPane);
    add(SettingsPane::deleted, makeRecentlyDeletedPane);
    add(SettingsPane::devices, makeDevicesPane);
    add(SettingsPane::account, makeAccountPane);
}

}  // namespace hc::app
