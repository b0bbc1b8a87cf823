#pragma once

// Runs `f` and answers the APIError it throws; a call that throws none is a
// test failure.

#include <gtest/gtest.h>

#include "API/APIError.h"

namespace hctest {

template <class F>
hc::APIError apiErrorOf(F&& f) {
    try {
        f();
    } catch (const hc::APIError& e) {
        return e;
    }
    ADD_FAILURE() << "no APIError";
    return hc::APIError(-1, "", "");
}

}  // namespace hctest
