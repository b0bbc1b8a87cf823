// What onboarding keeps in the model beyond one window's life.

#include "Model/AppModel.h"

namespace hc::app {

void AppModel::setUnsavedKeysSession(std::optional<StoredSession> value) {
    unsavedKeysSession_ = std::move(value);
}

}  // namespace hc::app
