#pragma once

// Internal to the mirror: how its readers and bookkeeping writers turn a
// database error into an empty answer.

#include "Platform/Log.h"
#include "Storage/SQLiteDB.h"

namespace hc::mirror_detail {

inline const Logger& mirrorLog() {
    static const Logger* log = new Logger("app.halcyra.kit", "mirror");
    return *log;
}

// f(), or T{} when it throws a database error (logged).
template <class T, class F>
T orEmpty(F&& f) {
    try {
        return f();
    } catch (const SQLiteDB::DBError& error) {
        mirrorLog().error(std::string("read nothing after a database error: ") + error.what());
        return T{};
    }
}

// Runs f(), dropping a database error after logging it. Only for writes that
// may be lost (bookkeeping); a write that belongs with others in one
// transaction must throw instead.
template <class F>
void ignoringErrors(F&& f) {
    try {
        f();
    } catch (const SQLiteDB::DBError& error) {
        mirrorLog().error(std::string("dropped a write after a database error: ") + error.what());
    }
}

}  // namespace hc::mirror_detail
