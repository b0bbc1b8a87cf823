#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Support/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hc {

// One open connection to one SQLite database file, shared by reference.
//
// Built for two processes writing one file at once: the connection is opened
// full-mutex with a write-ahead journal and a 10 s busy time-out, every
// statement runs under the connection's recursive lock, and transactions start
// with "BEGIN IMMEDIATE" so they take the write lock up front.
class SQLiteDB {
  public:
    // The error of this class; what() and description() give the same text.
    class DBError : public Error {
      public:
        explicit DBError(const std::string& description) : Error(description) {}
        std::string description() const { return what(); }
    };

    // A parameter bound to a positional placeholder.
    class Value {
      public:
        enum class Kind { integer, text, real, null };

        Value() = default;  // SQL NULL
        Value(std::nullptr_t) {}
        template <std::integral T>
        requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<std::int64_t>(v)) {}
        Value(bool) = delete;  // use Value::b
        Value(double v) : v_(v) {}
        Value(std::string v) : v_(std::move(v)) {}
        Value(std::string_view v) : v_(std::string(v)) {}
        Value(const char* v) : v_(std::string(v)) {}

        // Text, or NULL when absent.
        static Value t(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
        // Integer, or NULL when absent.
        static Value i(std::optional<std::int64_t> v) { return v ? Value(*v) : Value(); }
        // Booleans are stored as the integers 1 and 0.
        static Value b(bool v) { return Value(std::int64_t{v ? 1 : 0}); }

        Kind kind() const { return static_cast<Kind>(v_.index()); }
        bool isNull() const { return kind() == Kind::null; }
        std::int64_t integer() const { return std::get<0>(v_); }
        const std::string& text() const { return std::get<1>(v_); }
        double real() const { return std::get<2>(v_); }

        bool operator==(const Value&) const = default;

      private:
        std::variant<std::int64_t, std::string, double, std::monostate> v_{std::monostate{}};
    };

    // The statement standing on a result row; valid only inside the row-mapping
    // function it is handed to. Columns are zero-based.
    class Row {
      public:
        explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
        Row(const Row&) = delete;
        Row& operator=(const Row&) = delete;

        std::string text(int column) const;  // NULL gives ""
        std::optional<std::string> textOrNil(int column) const;
        std::int64_t integer(int column) const;  // NULL gives 0
        std::optional<std::int64_t> integerOrNil(int column) const;
        double real(int column) const;  // NULL gives 0.0
        bool isNull(int column) const;
        sqlite3_stmt* stmt() const { return stmt_; }

      private:
        sqlite3_stmt* stmt_;
    };

    static constexpr std::chrono::milliseconds defaultBusyTimeout{10'000};

    // What an open does when the journal's shared index can't be given room
    // on its file system (the first connection to a database sizes it anew).
    enum class WhenNoRoom {
        fail,
        // The connection holds the database alone, its index in memory: it
        // opens on a full disk, and other connections wait for its end.
        holdAlone,
    };

    // Opens (creating when missing) the database at `path`. A new file is
    // created owner-only, and SQLite gives its journal files the same mode.
    // `busyTimeout` is how long a statement waits for another connection's
    // lock before it fails as busy.
    explicit SQLiteDB(const std::filesystem::path& path,
                      std::chrono::milliseconds busyTimeout = defaultBusyTimeout,
                      WhenNoRoom whenNoRoom = WhenNoRoom::fail);
    ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // Runs SQL text that may hold several statements separated by semicolons.
    void exec(std::string_view sql);

    // Runs the first statement of `sql` once and answers the connection's count
    // of rows changed by its most recent insert, update or delete.
    std::int64_t run(std::string_view sql, const std::vector<Value>& params = {});

    // Runs the first statement of `sql` and maps every result row, in order.
    // An exception thrown by `map` stops the query and is rethrown.
    template <class F>
    auto query(std::string_view sql, const std::vector<Value>& params, F&& map)
        -> std::vector<std::invoke_result_t<F&, const Row&>> {
        std::vector<std::invoke_result_t<F&, const Row&>> out;
        forEachRow(
            sql, params, [&](const Row& row) { out.push_back(map(row)); }, false);
        return out;
    }

    // query() for statements run very often (a lookup on every file-system
    // request): the prepared statement is kept, reset, for the next query of
    // the same text, so only the first one parses it.
    template <class F>
    auto queryKept(std::string_view sql, const std::vector<Value>& params, F&& map)
        -> std::vector<std::invoke_result_t<F&, const Row&>> {
        std::vector<std::invoke_result_t<F&, const Row&>> out;
        forEachRow(
            sql, params, [&](const Row& row) { out.push_back(map(row)); }, true);
        return out;
    }

    // run() for statements run very often (a node's row written for every
    // change the drive learns of): the statement is kept as queryKept keeps it.
    std::int64_t runKept(std::string_view sql, const std::vector<Value>& params = {});

    // Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT" while holding the
    // connection's lock. When the body or the commit throws, the transaction is
    // rolled back (a failing rollback is ignored) and that error is rethrown.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        std::lock_guard guard(lock_);
        exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                body();
                exec("COMMIT");
            } else {
                auto result = body();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }

    sqlite3* handle() const { return handle_; }
    const std::filesystem::path& path() const { return path_; }
    // Whether the open found no room and holds the database alone.
    bool heldAlone() const { return heldAlone_; }

  private:
    void forEachRow(std::string_view sql, const std::vector<Value>& params,
                    const std::function<void(const Row&)>& each, bool keep);
    void rollbackQuietly() noexcept;

    // Kept statements of queryKept, by their text. Guarded by lock_.
    static constexpr std::size_t maxCachedStatements = 32;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;

    std::filesystem::path path_;
    sqlite3* handle_ = nullptr;
    bool heldAlone_ = false;
    std::recursive_mutex lock_;
};

}  // namespace hc
