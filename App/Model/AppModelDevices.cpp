// Signing other devices out from the Devices pane.

#include <exception>

#include "Engine/Engine.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"

namespace hc::app {

void AppModel::signOutDevice(const std::string& deviceId,
                             std::function<void(std::optional<std::string>)> done) {
    if (!engine_) return;
    std::shared_ptr<APIClient> api = engine_->api();
    // Not tied to the model's stop token: closing the window or the model
    // stopping does not cancel a sign-out under way.
    runThenOnMain<bool>(
        this, {},
        [api, deviceId] {
            api->revokeDevice(deviceId);
            return true;
        },
        [this, done](bool) {
            if (done) done(std::nullopt);
            loadSettingsData();
        },
        [this, done](std::exception_ptr error) {
            std::string text = "Something went wrong.";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            if (done) done(text);
            loadSettingsData();
        });
}

}  // namespace hc::app
