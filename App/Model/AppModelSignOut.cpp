// The user's sign-out: the service is told first, then the local state goes.

#include "API/APIClient.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"

namespace hc::app {

void AppModel::signOut(std::function<void()> done) {
    auto local = [this, done] {
        signOutLocally(std::nullopt);
        if (done) done();
    };
    if (!engine_) return local();
    std::shared_ptr<APIClient> api = engine_->api();
    // A failure (offline, refused, the token already gone) changes nothing:
    // this computer signs out all the same.
    runThenOnMain<bool>(
        this, stop_.get_token(),
        [api] {
            api->signOut();
            return true;
        },
        [local](bool) { local(); }, [local](std::exception_ptr) { local(); });
}

}  // namespace hc::app
