/*
 * Wraps one SQLite connection, its prepared statements and its transactions in objects that
 * release them on destruction. A Statement is prepared, bound left to right, then stepped, and its
 * columns are read while a row is current. Failures to open, prepare, step or exec become
 * DatabaseError.
 */
#include "Database.h"

namespace hcdev {

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        throw DatabaseError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Clearing the source's pointer leaves one owner to finalize the statement; next_ moves along so
// binding continues at the same parameter.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), next_(other.next_) {
    other.stmt_ = nullptr;
}

Statement& Statement::bind(int64_t v) {
    sqlite3_bind_int64(stmt_, next_++, v);
    return *this;
}

Statement& Statement::bind(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary that dies before
    // step().
    sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(std::nullptr_t) {
    sqlite3_bind_null(stmt_, next_++);
    return *this;
}

Statement& Statement::bind(const std::optional<std::string>& v) {
    return v ? bind(*v) : bind(nullptr);
}

Statement& Statement::bind(const std::optional<int64_t>& v) {
    return v ? bind(*v) : bind(nullptr);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError(std::string("step: ") + sqlite3_errmsg(db_));
}

void Statement::run() {
    while (step()) {
    }
}

int64_t Statement::integer(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string Statement::text(int col) const {
    // The text is fetched before its byte count, because sqlite3_column_bytes must measure the
    // converted UTF-8 form. NULL gives an empty string; optText() keeps the two apart.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Statement::isNull(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::optional<std::string> Statement::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}

std::optional<int64_t> Statement::optInteger(int col) const {
    if (isNull(col)) return std::nullopt;
    return integer(col);
}

Database::Database(const std::string& path) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // A failed open can still leave a handle, and the destructor won't run after a throw here,
        // so it is closed by hand.
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("open " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

Database::~Database() {
    if (db_) sqlite3_close(db_);
}

void Database::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw DatabaseError(msg);
    }
}

Transaction::Transaction(Database& db) : db_(db) {
    // Takes the write lock at the start, so a later write can't fail on upgrading from a read
    // lock.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace hcdev
