#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace hcdev {

struct DatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One prepared statement. Values are bound in order with bind(); step() runs it.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;

    Statement& bind(int64_t v);
    Statement& bind(int v) { return bind(static_cast<int64_t>(v)); }
    Statement& bind(bool v) { return bind(static_cast<int64_t>(v ? 1 : 0)); }
    Statement& bind(const std::string& v);
    Statement& bind(const char* v) { return bind(std::string(v)); }
    Statement& bind(std::nullptr_t);
    Statement& bind(const std::optional<std::string>& v);
    Statement& bind(const std::optional<int64_t>& v);

    // True while a row is available; false when done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    int64_t integer(int col) const;
    std::string text(int col) const;
    bool isNull(int col) const;
    std::optional<std::string> optText(int col) const;
    std::optional<int64_t> optInteger(int col) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int next_ = 1;
};

// The service's state database. Every use goes through lock() so that the
// server's worker threads take turns on the one connection.
class Database {
  public:
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::unique_lock<std::recursive_mutex> lock() {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }
    void exec(const char* sql);
    Statement prepare(const char* sql) { return Statement(db_, sql); }
    int changes() const { return sqlite3_changes(db_); }

  private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left without commit().
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

  private:
    Database& db_;
    bool done_ = false;
};

}  // namespace hcdev
