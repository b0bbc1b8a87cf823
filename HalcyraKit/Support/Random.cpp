/*
 * Draws random bytes from OpenSSL; the vector overload fills its buffer through the pointer one,
 * and a count of zero draws nothing.
 */
#include "Support/Random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Support/OpenSSLSetup.h"

namespace hc {

void randomBytes(void* out, std::size_t count) {
    setUpOpenSSL();
    auto* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        // RAND_bytes takes an int count, so 3,000,000,000 bytes need two draws: 2,147,483,647 and
        // then 852,516,353.
        int chunk = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(p, chunk) != 1) {
            std::fputs("halcyra: the system's random source failed\n", stderr);
            std::abort();
        }
        p += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    randomBytes(out.data(), count);
    return out;
}

}  // namespace hc
