#include "Storage/SQLiteDB.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "Platform/FileSystem.h"

namespace hc {

namespace {

// Finalizes a prepared statement however the scope is left.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard() { sqlite3_finalize(stmt); }
};

// Creates a missing database file owner-only before SQLite opens it, so the
// mode never depends on the process's umask. SQLite creates the -wal and -shm
// companions with the mode of the database file.
void precreateOwnerOnly(const std::filesystem::path& path) {
    const std::string& p = path.native();
    if (p.empty() || p == ":memory:" || p.starts_with("file:")) return;
    try {
        FileSystem& files = fileSystem();
        files.close(files.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    } catch (const FileError&) {
        // Any failure (file exists, folder missing) is left to SQLite's own open.
    }
}

}  // namespace

std::string SQLiteDB::Row::text(int column) const {
    const unsigned char* s = sqlite3_column_text(stmt_, column);
    if (!s) return {};
    int n = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(s), static_cast<std::size_t>(n));
}

std::optional<std::string> SQLiteDB::Row::textOrNil(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::int64_t SQLiteDB::Row::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> SQLiteDB::Row::integerOrNil(int column) const {
    if (isNull(column)) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
}

double SQLiteDB::Row::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

bool SQLiteDB::Row::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

namespace {

sqlite3* openConnection(const std::filesystem::path& path, std::chrono::milliseconds busyTimeout) {
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK || !db) {
        sqlite3_close_v2(db);
        throw SQLiteDB::DBError("Can't open database at " + path.string());
    }
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
    return db;
}

// Whether the file system of `path` has no room for a database's shared
// index (32 KiB).
bool lacksRoom(const std::filesystem::path& path) {
    struct statvfs st {};
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return ::statvfs(folder.c_str(), &st) == 0 &&
           static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < 32 * 1024;
}

// Runs `sql` on a connection being opened. On failure the connection is
// closed, and SQLite's error thrown unless the file system had no room for
// the shared index and `mayLackRoom`: then the answer is false.
bool setUp(sqlite3* db, const std::filesystem::path& path, const char* sql, bool mayLackRoom) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The first connection to a database sizes the shared index file anew
    // (SQLite truncates it), and a full file system gives it no block.
    const int code = sqlite3_extended_errcode(db);
    const bool index = code == SQLITE_IOERR_SHMSIZE || code == SQLITE_IOERR_SHMOPEN ||
                       code == SQLITE_IOERR_SHMMAP;
    const int error = sqlite3_system_errno(db);
    const bool noRoom = index && (error == ENOSPC || error == EDQUOT || lacksRoom(path));
    std::string description = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close_v2(db);
    if (mayLackRoom && noRoom) return false;
    throw SQLiteDB::DBError(description);
}

constexpr const char* kSetUp =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;";

}  // namespace

SQLiteDB::SQLiteDB(const std::filesystem::path& path, std::chrono::milliseconds busyTimeout,
                   WhenNoRoom whenNoRoom)
    : path_(path) {
    precreateOwnerOnly(path);
    handle_ = openConnection(path, busyTimeout);
    if (setUp(handle_, path, kSetUp, whenNoRoom == WhenNoRoom::holdAlone)) return;
    // Held in exclusive locking mode before the journal is first read, the
    // connection keeps its index in memory and needs no block of the disk to
    // read, nor to write while the journal has room.
    handle_ = openConnection(path, busyTimeout);
    heldAlone_ = true;
    const std::string alone = std::string("PRAGMA locking_mode=EXCLUSIVE; ") + kSetUp;
    setUp(handle_, path, alone.c_str(), false);
}

SQLiteDB::~SQLiteDB() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(handle_);
}

void SQLiteDB::exec(std::string_view sql) {
    std::lock_guard guard(lock_);
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string description = message ? message : sqlite3_errmsg(handle_);
        sqlite3_free(message);
        throw DBError(description);
    }
    sqlite3_free(message);
}

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view sql) {
    throw SQLiteDB::DBError(std::string(sqlite3_errmsg(db)) + " in: " + std::string(sql));
}

sqlite3_stmt* bind(sqlite3* db, std::string_view sql, const std::vector<SQLiteDB::Value>& params,
                   sqlite3_stmt* stmt) {
    int rc = SQLITE_OK;
    int index = 1;
    for (const auto& v : params) {
        switch (v.kind()) {
            case SQLiteDB::Value::Kind::integer:
                rc = sqlite3_bind_int64(stmt, index, v.integer());
                break;
            case SQLiteDB::Value::Kind::text:
                rc = sqlite3_bind_text64(stmt, index, v.text().data(), v.text().size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case SQLiteDB::Value::Kind::real:
                rc = sqlite3_bind_double(stmt, index, v.real());
                break;
            case SQLiteDB::Value::Kind::null:
                rc = sqlite3_bind_null(stmt, index);
                break;
        }
        // More parameters than placeholders must not pass silently.
        if (rc != SQLITE_OK) fail(db, sql);
        ++index;
    }
    return stmt;
}

sqlite3_stmt* prepareAndBind(sqlite3* db, std::string_view sql,
                             const std::vector<SQLiteDB::Value>& params, StatementGuard& guard) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &guard.stmt, nullptr);
    if (rc != SQLITE_OK || !guard.stmt) fail(db, sql);
    return bind(db, sql, params, guard.stmt);
}

}  // namespace

std::int64_t SQLiteDB::run(std::string_view sql, const std::vector<Value>& params) {
    std::lock_guard guard(lock_);
    StatementGuard statement;
    sqlite3_stmt* stmt = prepareAndBind(handle_, sql, params, statement);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(handle_, sql);
    return sqlite3_changes64(handle_);
}

std::int64_t SQLiteDB::runKept(std::string_view sql, const std::vector<Value>& params) {
    std::lock_guard guard(lock_);
    forEachRow(
        sql, params, [](const Row&) {}, true);
    return sqlite3_changes64(handle_);
}

void SQLiteDB::forEachRow(std::string_view sql, const std::vector<Value>& params,
                          const std::function<void(const Row&)>& each, bool keep) {
    std::lock_guard guard(lock_);
    // A kept statement of an earlier query of the same text is taken out of
    // the cache while it runs (a nested query of that text prepares its own)
    // and goes back reset, with its bindings cleared, however the query ends.
    StatementGuard statement;
    if (auto cached = keep ? cache_.find(std::string(sql)) : cache_.end(); cached != cache_.end()) {
        statement.stmt = cached->second;
        cache_.erase(cached);
    }
    struct Return {
        SQLiteDB& db;
        std::string_view sql;
        StatementGuard& statement;
        bool keep;
        ~Return() {
            if (!keep || !statement.stmt) return;
            sqlite3_reset(statement.stmt);
            sqlite3_clear_bindings(statement.stmt);
            if (db.cache_.size() < maxCachedStatements &&
                db.cache_.emplace(std::string(sql), statement.stmt).second)
                statement.stmt = nullptr;  // kept; the guard finalizes nothing
        }
    } giveBack{*this, sql, statement, keep};
    sqlite3_stmt* stmt = statement.stmt ? bind(handle_, sql, params, statement.stmt)
                                        : prepareAndBind(handle_, sql, params, statement);
    Row row(stmt);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            each(row);
        } else if (rc == SQLITE_DONE) {
            return;
        } else {
            fail(handle_, sql);
        }
    }
}

void SQLiteDB::rollbackQuietly() noexcept {
    std::lock_guard guard(lock_);
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace hc
