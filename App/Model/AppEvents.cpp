/*
 * Keeps one process-wide hub on the heap, never deleted at exit.
 */
#include "Model/AppEvents.h"

namespace hc::app {

AppEvents& AppEvents::shared() {
    static AppEvents* hub = new AppEvents();
    return *hub;
}

}  // namespace hc::app
