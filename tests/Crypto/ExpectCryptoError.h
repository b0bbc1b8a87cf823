#pragma once

// Runs `f` and expects it to throw the library's CryptoError with `code`.

#include <gtest/gtest.h>

#include <string>

#include "Crypto/HCCrypto.h"

namespace cryptotest {

template <typename F>
void expectCryptoError(hc::HCCrypto::CryptoError::Code code, F&& f, const std::string& what = "") {
    try {
        f();
        ADD_FAILURE() << "no error: " << what;
    } catch (const hc::HCCrypto::CryptoError& e) {
        EXPECT_EQ(e.code(), code) << what << ": " << e.what();
    }
}

}  // namespace cryptotest
