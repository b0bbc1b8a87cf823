#pragma once

// Internal to the mirror: how its readers and bookkeeping writers turn a
// database error into an empty answer.

#include "Storage/SQLiteDB.h"

namespace hc::mirror_detail {

// f(), or T{} when it throws a database error.
template <class T, class F>
T orEmpty(F&& f) {
    try {
        return f();
    } catch (const SQLiteDB::DBError&) {
        return T{};
    }
}

// Runs f(), dropping a database error.
template <class F>
void ignoringErrors(F&& f) {
    try {
        f();
    } catch (const SQLiteDB::DBError&) {
    }
}

}  // namespace hc::mirror_detail
