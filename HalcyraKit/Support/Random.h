#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hc {

// Fills `out` with `count` bytes from the system's cryptographic random source.
// A failed draw is fatal: the process aborts rather than continue with weak bytes.
void randomBytes(void* out, std::size_t count);
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace hc
