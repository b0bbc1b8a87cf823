#pragma once

// The process-wide "reduce motion" flag. Views read it when they appear: with
// it on nothing pulses, grows in or slides, and every view shows its final
// state from the first frame. Tests and snapshots turn it on.

namespace hc::Motion {

bool reduced();
void setReduced(bool on);

}  // namespace hc::Motion
