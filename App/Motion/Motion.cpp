/*
 * Holds one atomic flag; relaxed order is enough because it guards no other data.
 */
#include "Motion/Motion.h"

#include <atomic>

namespace hc::Motion {

namespace {
std::atomic<bool> reducedFlag{false};
}

bool reduced() {
    return reducedFlag.load(std::memory_order_relaxed);
}

void setReduced(bool on) {
    reducedFlag.store(on, std::memory_order_relaxed);
}

}  // namespace hc::Motion
