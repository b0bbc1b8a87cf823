#include "Support/OpenSSLSetup.h"

#include <openssl/crypto.h>

namespace hc {

void setUpOpenSSL() {
    // A failure here shows at the first real call, which reports it.
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)ready;
}

}  // namespace hc
