#pragma once

// The callbacks through which the panel reaches the rest of the application.
// Each one may be empty, and does nothing then (the owner is gone).

#include <QString>

#include <functional>

namespace hc::app {

struct PanelActions {
    // Closes the panel.
    std::function<void()> close;
    // Opens Settings at a pane ("deleted", "sharing", "account", …); an empty
    // name opens the general pane.
    std::function<void(const QString& pane)> showSettings;
    // Opens onboarding at a step; an empty name takes the step that fits.
    std::function<void(const QString& step)> showOnboarding;
    std::function<void()> showFreeUp;
    // Lets the user choose files and folders to upload into the drive's root.
    std::function<void()> chooseFilesToUpload;
};

// Calls `action` with `args` when it is set.
template <class F, class... Args>
void perform(const F& action, Args&&... args) {
    if (action) action(std::forward<Args>(args)...);
}

}  // namespace hc::app
