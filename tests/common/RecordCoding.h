#pragma once

// Helpers for tests of JSON records decoded with the strict readers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "API/JSONDecode.h"

namespace hctest {

template <class T>
T decodeText(const std::string& text) {
    return hc::strict::decode<T>(text);
}

template <class T>
nlohmann::json encode(const T& record) {
    nlohmann::json j = record;
    return j;
}

// Decoding `text` must fail with `problem` naming `member`; with
// `messageNamesMember`, the error's text must quote the member too.
template <class T>
void expectDecodingFailure(const std::string& text, hc::DecodingError::Problem problem,
                           const std::string& member, bool messageNamesMember) {
    try {
        (void)decodeText<T>(text);
        ADD_FAILURE() << "decoded: " << text;
    } catch (const hc::DecodingError& e) {
        EXPECT_EQ(e.problem(), problem) << text;
        EXPECT_EQ(e.member(), member) << text;
        if (messageNamesMember && !member.empty()) {
            EXPECT_NE(std::string(e.what()).find("\"" + member + "\""), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace hctest
