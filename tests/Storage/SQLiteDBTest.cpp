/*
 * Runs the SQLite wrapper against real database files in temporary folders: opening, values,
 * errors, kept statements, transactions, and sharing between threads and processes. A typical test
 * opens a connection, runs SQL through it and checks the answers, and where needed asks the raw
 * handle whether a statement is left over or a transaction still open. For the tests with two
 * processes this executable starts itself again with a filter for a single test, and environment
 * variables carry the role and the database path. Parent and child keep in step through lines on
 * the child's output and a file beside the database. The children only insert, so the parent
 * creates the table and closes its connection before it starts them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Storage/SQLiteDB.h"
#include "common/FullFileSystem.h"
#include "common/TestSupport.h"

using hc::SQLiteDB;
using Value = SQLiteDB::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using hctest::modeOf;

namespace {

std::string pragma(SQLiteDB& db, const std::string& name) {
    return db.query("PRAGMA " + name, {}, [](const SQLiteDB::Row& r) { return r.text(0); }).at(0);
}

// A table name can't be bound as a parameter, so it is joined in. COUNT(*) gives one row even for
// an empty table, so at(0) finds it.
std::int64_t count(SQLiteDB& db, const std::string& table) {
    return db
        .query("SELECT COUNT(*) FROM " + table, {},
               [](const SQLiteDB::Row& r) { return r.integer(0); })
        .at(0);
}

// Answers the text of the DBError that f throws. If nothing is thrown, the test is marked as
// failed and an empty text comes back, so the caller's comparison still runs. An exception of
// another type passes through.
std::string dbErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SQLiteDB::DBError& e) {
        EXPECT_EQ(e.description(), std::string(e.what()));
        return e.description();
    }
    ADD_FAILURE() << "no DBError thrown";
    return {};
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The sizes are compared first, because the unsigned subtraction would wrap around for a tail
    // longer than the text.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads the child's output until a line equal to `want` (gtest's own lines are skipped).
bool awaitLine(hctest::ChildProcess& child, const std::string& want) {
    // One deadline covers all lines, and each read gets the time that remains, so a child that
    // keeps printing other lines can't stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        // When no line comes, the wait ends at once instead of trying until the deadline.
        if (!line) return false;
        if (*line == want) return true;
    }
    return false;
}

}  // namespace

// ---- Opening -------------------------------------------------------------------

TEST(SQLiteDB, OpeningInAMissingFolderNamesThePath) {
    hctest::TempDir dir;
    // SQLite creates a missing database file but not the folder around it, so the open itself
    // fails.
    fs::path p = dir / "no-such-folder" / "drive.sqlite";
    EXPECT_EQ(dbErrorOf([&] { SQLiteDB db(p); }), "Can't open database at " + p.string());
}

TEST(SQLiteDB, NewFileIsOwnerOnlyInWriteAheadModeWithTheBusyTimeout) {
    hctest::TempDir dir;
    fs::path p = dir / "drive.sqlite";
    mode_t old = ::umask(0);  // a permissive umask must not widen the files
    {
        SQLiteDB db(p);
        ::umask(old);
        EXPECT_EQ(pragma(db, "journal_mode"), "wal");
        EXPECT_EQ(pragma(db, "busy_timeout"), "10000");
        EXPECT_EQ(pragma(db, "synchronous"), "1");  // NORMAL
        // Foreign keys aren't enforced on a new connection; the test of a failed commit below
        // switches them on for itself.
        EXPECT_EQ(pragma(db, "foreign_keys"), "0");
        db.exec("CREATE TABLE t(x INTEGER)");
        // A write before the bits are read, so that the journal files are in use by then.
        db.run("INSERT INTO t VALUES (1)");
        EXPECT_EQ(modeOf(p), 0600u);
        // SQLite gives the -wal and -shm files the bits of the main file. They are checked while
        // the connection is open, because closing the last one removes them.
        EXPECT_EQ(modeOf(fs::path(p.string() + "-wal")), 0600u);
        EXPECT_EQ(modeOf(fs::path(p.string() + "-shm")), 0600u);
    }
    ::umask(old);
}

TEST(SQLiteDB, AFileThatIsNotADatabaseFailsToOpen) {
    hctest::TempDir dir;
    fs::path p = dir / "junk.sqlite";
    // The content matters: SQLite takes an empty file for a new database. It also reads the header
    // only when it first needs the file, so the constructor has to touch the database for the
    // error to appear this early.
    hctest::writeFile(p, std::string(4096, 'x'));
    EXPECT_EQ(dbErrorOf([&] { SQLiteDB db(p); }), "file is not a database");
}

// ---- Values and rows -------------------------------------------------------------

TEST(SQLiteDB, ValueHelpersMapOptionalsAndBooleans) {
    struct Case {
        Value got;
        Value want;
    } cases[] = {
        {Value::t(std::string("a")), Value("a")},
        {Value::t(std::nullopt), Value()},
        {Value::i(std::int64_t{7}), Value(std::int64_t{7})},
        {Value::i(std::nullopt), Value()},
        {Value::b(true), Value(1)},
        {Value::b(false), Value(0)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // SQLite has no boolean storage class, so a bool has to travel as an integer.
    EXPECT_EQ(Value::b(true).kind(), Value::Kind::integer);
    EXPECT_EQ(Value(2.5).kind(), Value::Kind::real);
    EXPECT_EQ(Value(nullptr).kind(), Value::Kind::null);
}

TEST(SQLiteDB, EveryValueKindRoundTripsAndNullReadsAsTheDefaults) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(i INTEGER, s TEXT, r REAL, n)");
    // Holds a two-byte UTF-8 character and a zero byte: 7 bytes, the zero, then 4 more make 12.
    // Text handled as a C string would end after the first 7. The zero is added as a string of its
    // own because a literal would be cut there.
    const std::string text = std::string("na\xC3\xAFve ") + std::string(1, '\0') + "tail";
    // The integer doesn't fit in 32 bits, so a narrowing on the way in or out would show. 0.25 has
    // an exact binary form and can be compared for equality.
    EXPECT_EQ(db.run("INSERT INTO t VALUES (?, ?, ?, ?)",
                     {Value(std::int64_t{-9'000'000'000'000}), Value(text), Value(0.25), Value()}),
              1);
    db.run("INSERT INTO t VALUES (?, ?, ?, ?)", {Value(), Value(), Value(), Value()});

    // Holds the plain and the optional reading of the same columns side by side, to show what a
    // null looks like in each.
    struct Read {
        std::int64_t i;
        std::optional<std::int64_t> iOrNil;
        std::string s;
        std::optional<std::string> sOrNil;
        double r;
        bool nIsNull;
    };
    auto rows =
        db.query("SELECT i, s, r, n FROM t ORDER BY rowid", {}, [](const SQLiteDB::Row& row) {
            return Read{row.integer(0),   row.integerOrNil(0), row.text(1),
                        row.textOrNil(1), row.real(2),         row.isNull(3)};
        });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].i, -9'000'000'000'000);
    EXPECT_EQ(rows[0].iOrNil, -9'000'000'000'000);
    EXPECT_EQ(rows[0].s, text);
    EXPECT_EQ(rows[0].sOrNil, text);
    EXPECT_EQ(rows[0].r, 0.25);
    EXPECT_TRUE(rows[0].nIsNull);
    // The plain readers turn a null into 0 or an empty text, which can't be told from a stored 0
    // or empty text. Code that needs the difference has to use the OrNil readers or isNull.
    EXPECT_EQ(rows[1].i, 0);
    EXPECT_EQ(rows[1].iOrNil, std::nullopt);
    EXPECT_EQ(rows[1].s, "");
    EXPECT_EQ(rows[1].sOrNil, std::nullopt);
    EXPECT_EQ(rows[1].r, 0.0);
}

TEST(SQLiteDB, QueryReturnsRowsInOrderAndBindsPositionally) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    // exec runs every statement in its text, unlike run further down.
    db.exec(
        "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER); "
        "INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4);");
    // The bounds 1 and 4 leave the values 2 and 3, and the descending order puts c before b. With
    // the two parameters swapped no row would match.
    auto keys = db.query("SELECT k FROM t WHERE v > ? AND v < ? ORDER BY v DESC",
                         {Value(1), Value(4)}, [](const SQLiteDB::Row& r) { return r.text(0); });
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "b"}));
    // Only the first statement is compiled; the rest is ignored.
    EXPECT_EQ(db.run("DELETE FROM t WHERE k = ?; DELETE FROM t", {Value("a")}), 1);
    // One of the four rows is gone. Had the second DELETE run as well, the table would be empty.
    EXPECT_EQ(count(db, "t"), 3);
}

// ---- Failures -------------------------------------------------------------------

TEST(SQLiteDB, StatementErrorsCarrySQLitesMessageAndTheStatement) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    db.run("INSERT INTO t VALUES (1, 'x')");

    const std::string dup = "INSERT INTO t VALUES (1, 'y')";
    // The text starts with SQLite's message and ends with the statement. An empty statement has no
    // message pinned here, since an empty prefix matches anything. The last case has one
    // placeholder for two values, so binding the second one fails.
    struct Case {
        std::string sql;
        std::vector<Value> params;
        std::string starts;
    } cases[] = {
        {dup, {}, "UNIQUE constraint failed: t.id"},
        {"SELEC * FROM t", {}, "near \"SELEC\": syntax error"},
        {"INSERT INTO missing VALUES (1)", {}, "no such table: missing"},
        {"", {}, ""},
        {"SELECT ?", {Value(1), Value(2)}, "column index out of range"},
    };
    // Each statement goes through both run and query. A failed insert changes nothing, so the
    // second attempt meets the same table.
    for (const auto& c : cases) {
        std::string run = dbErrorOf([&] { db.run(c.sql, c.params); });
        EXPECT_TRUE(endsWith(run, " in: " + c.sql)) << run;
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(run.rfind(c.starts, 0), 0u) << run;
        std::string query =
            dbErrorOf([&] { db.query(c.sql, c.params, [](const SQLiteDB::Row&) { return 0; }); });
        EXPECT_TRUE(endsWith(query, " in: " + c.sql)) << query;
    }
    // exec reports SQLite's message alone.
    EXPECT_EQ(dbErrorOf([&] { db.exec("DROP TABLE nothing_here"); }),
              "no such table: nothing_here");
    // Every failed statement was finalized.
    EXPECT_EQ(sqlite3_next_stmt(db.handle(), nullptr), nullptr);
}

TEST(SQLiteDB, RunOfASelectAnswersTheLastChangeCountWithoutReadingRows) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(v INTEGER)");
    EXPECT_EQ(db.run("INSERT INTO t VALUES (1), (2), (3)"), 3);
    // A SELECT doesn't touch SQLite's change count, so the 3 of the insert comes back.
    EXPECT_EQ(db.run("SELECT v FROM t"), 3);
    EXPECT_EQ(db.run("UPDATE t SET v = v + 1 WHERE v > 1"), 2);
    // The table still has three rows, but the update changed two, so the answer is not a row
    // count. It has a meaning only after an insert, update or delete.
    EXPECT_EQ(db.run("SELECT v FROM t"), 2);
}

TEST(SQLiteDB, AThrowingRowMapperStopsFinalizesAndFreesTheLock) {
    hctest::TempDir dir;
    // Shared so that the lambda on the other thread holds its own reference to the connection.
    auto db = std::make_shared<SQLiteDB>(dir / "db.sqlite");
    db->exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3), (4), (5);");
    int calls = 0;
    // A type of its own proves that the mapper's exception arrives unchanged and isn't turned into
    // a DBError.
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };
    EXPECT_THROW(db->query("SELECT v FROM t ORDER BY v", {},
                           [&](const SQLiteDB::Row& r) {
                               ++calls;
                               if (r.integer(0) == 3) throw Stop();
                               return r.integer(0);
                           }),
                 Stop);
    // The third row throws, so rows 4 and 5 are never mapped.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(sqlite3_next_stmt(db->handle(), nullptr), nullptr);
    // Another thread can use the connection, so the lock was released.
    auto other = std::async(std::launch::async, [db] { return db->run("DELETE FROM t"); });
    // A lock still held would show up as a time-out here, before get() could wait without limit.
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(other.get(), 5);
}

TEST(SQLiteDB, KeptStatementsAnswerLikeFreshOnes) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec(
        "CREATE TABLE t(k TEXT, v INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2), ('b', 3);");
    const std::string sql = "SELECT v FROM t WHERE k=? ORDER BY v";
    // The SQL text is the same for every key, so a later call can reuse the statement that an
    // earlier one left.
    auto values = [&](const std::string& key) {
        return db.queryKept(sql, {Value(key)}, [](const SQLiteDB::Row& r) { return r.integer(0); });
    };
    // Kept statements stay prepared, so finding none left can't be the test here. Instead this
    // looks for one that has been stepped but has neither finished nor been reset.
    auto busy = [&] {
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s;
             s = sqlite3_next_stmt(db.handle(), s))
            if (sqlite3_stmt_busy(s)) return true;
        return false;
    };
    // Each call binds afresh: nothing of the previous parameters stays.
    EXPECT_EQ(values("b"), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(values("a"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(values("none"), (std::vector<std::int64_t>{}));
    EXPECT_FALSE(busy());

    // The same text inside its own row mapper runs on a statement of its own.
    std::vector<std::int64_t> nested;
    // The outer statement is in the middle of its rows when the same text runs again. Sharing one
    // statement would rebind and reset the outer query.
    db.queryKept(sql, {Value("b")}, [&](const SQLiteDB::Row& r) {
        for (std::int64_t v : values("a")) nested.push_back(r.integer(0) * 10 + v);
        return 0;
    });
    // The outer rows are 2 and 3 and the inner query gives 1 each time, so 2 * 10 + 1 = 21 and 3 *
    // 10 + 1 = 31.
    EXPECT_EQ(nested, (std::vector<std::int64_t>{21, 31}));

    // A mapper that throws leaves the kept statement reset, not mid-step.
    EXPECT_THROW(db.queryKept(sql, {Value("b")},
                              [](const SQLiteDB::Row&) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_FALSE(busy());
    // Too many parameters still fail, and the statement stays usable.
    EXPECT_THROW(
        db.queryKept(sql, {Value("a"), Value("b")}, [](const SQLiteDB::Row&) { return 0; }),
        SQLiteDB::DBError);
    // A good call right after the failed one shows that the statement has recovered.
    EXPECT_EQ(values("a"), (std::vector<std::int64_t>{1}));

    // A changed schema is picked up by the kept statement.
    db.exec("DROP TABLE t; CREATE TABLE t(v INTEGER, k TEXT); INSERT INTO t VALUES (7, 'a');");
    // The new table has its two columns swapped, so a statement still tied to the old layout
    // couldn't answer 7.
    EXPECT_EQ(values("a"), (std::vector<std::int64_t>{7}));
}

TEST(SQLiteDB, KeptWritesAnswerTheirChangesAndStayUsableAfterAFailure) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
    // The WHERE clause skips an update that wouldn't alter the value. The write then succeeds with
    // 0 changes, so a caller can tell a real change from a repeated one.
    const std::string upsert =
        "INSERT INTO t(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v "
        "WHERE excluded.v != t.v";
    struct Case {
        const char* what;
        std::vector<Value> params;
        std::optional<std::int64_t> changes;  // none: the write fails
    };
    // The order matters, as each case builds on the rows before it: a becomes 1, then 2, and the
    // repeated 2 changes nothing. The null breaks NOT NULL, which the conflict clause on k doesn't
    // cover, and a third value has no placeholder.
    const Case cases[] = {
        {"a new row", {Value("a"), Value(1)}, 1},
        {"the row updated", {Value("a"), Value(2)}, 1},
        {"the update's condition false", {Value("a"), Value(2)}, 0},
        {"a constraint broken", {Value("b"), Value()}, std::nullopt},
        {"too many parameters", {Value("b"), Value(3), Value(4)}, std::nullopt},
        {"after the failures", {Value("b"), Value(3)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.changes) {
            EXPECT_EQ(db.runKept(upsert, c.params), *c.changes);
        } else {
            EXPECT_THROW(db.runKept(upsert, c.params), SQLiteDB::DBError);
        }
        // Never left mid-step, whatever the outcome.
        for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st;
             st = sqlite3_next_stmt(db.handle(), st))
            EXPECT_FALSE(sqlite3_stmt_busy(st)) << sqlite3_sql(st);
    }
    // Joining key and value gives one text for each row. The b row holds the 3 of the last case,
    // so the two failed writes left nothing behind.
    EXPECT_EQ(db.query("SELECT k || v FROM t ORDER BY k", {},
                       [](const SQLiteDB::Row& r) { return r.text(0); }),
              (std::vector<std::string>{"a2", "b3"}));
}

// ---- Transactions ------------------------------------------------------------------

TEST(SQLiteDB, TransactionCommitsAndAnswersTheBodysResult) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(v INTEGER)");
    // The body counts on the same connection and so sees its own uncommitted rows; its answer
    // becomes the answer of transaction.
    auto n = db.transaction([&] {
        db.run("INSERT INTO t VALUES (1)");
        db.exec("INSERT INTO t VALUES (2)");
        return count(db, "t");
    });
    EXPECT_EQ(n, 2);
    // A body that returns nothing has to work as well.
    db.transaction([&] { db.run("INSERT INTO t VALUES (3)"); });
    // A second connection sees committed rows only, so the 3 below proves that both transactions
    // were committed.
    SQLiteDB other(dir / "db.sqlite");
    EXPECT_EQ(count(other, "t"), 3);
}

TEST(SQLiteDB, FailedTransactionsLeaveTheDatabaseAsItWas) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
    db.run("INSERT INTO t VALUES (1)");
    struct BodyError : std::runtime_error {
        BodyError() : std::runtime_error("body") {}
    };

    // The body throws its own error.
    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t VALUES (2)");
        throw BodyError();
    }),
                 BodyError);
    // The body fails on a statement.
    std::string err = dbErrorOf([&] {
        db.transaction([&] {
            db.run("INSERT INTO t VALUES (3)");
            // The id 1 is already there, so this insert fails after the one before it has
            // succeeded, and both have to be undone.
            db.run("INSERT INTO t VALUES (1)");
        });
    });
    EXPECT_TRUE(endsWith(err, " in: INSERT INTO t VALUES (1)")) << err;
    // The rollback fails too (the body already ended the transaction): the
    // body's error still comes through.
    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t VALUES (4)");
        // Ends the transaction behind the wrapper's back, so its own rollback finds none open and
        // gets an error that must not replace the body's.
        db.exec("ROLLBACK");
        throw BodyError();
    }),
                 BodyError);
    EXPECT_EQ(count(db, "t"), 1);
    // Autocommit is off while a transaction is open, so a true answer means that none was left
    // behind.
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

TEST(SQLiteDB, AFailedCommitIsRolledBackAndThrown) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "PRAGMA foreign_keys=ON;");
    // The orphan row only fails at COMMIT, when deferred constraints are checked.
    EXPECT_EQ(dbErrorOf([&] { db.transaction([&] { db.run("INSERT INTO child VALUES (42)"); }); }),
              "FOREIGN KEY constraint failed");
    // SQLite keeps the transaction open when a deferred constraint stops the COMMIT. Without a
    // rollback, the orphan row would still count here.
    EXPECT_EQ(count(db, "child"), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

TEST(SQLiteDB, ABeginThatFailsNeverCallsTheBody) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE t(v INTEGER)");
    bool innerCalled = false;
    db.transaction([&] {
        db.run("INSERT INTO t VALUES (1)");
        // SQLite doesn't nest BEGIN. Getting its error here, rather than waiting forever, also
        // shows that a thread inside a transaction can take the connection's lock again.
        EXPECT_EQ(dbErrorOf([&] { db.transaction([&] { innerCalled = true; }); }),
                  "cannot start a transaction within a transaction");
    });
    EXPECT_FALSE(innerCalled);
    // The outer row is committed, so the failed inner call didn't roll back a transaction that it
    // hadn't begun.
    EXPECT_EQ(count(db, "t"), 1);
}

TEST(SQLiteDB, TransactionsKeepOtherThreadsOutOfTheConnection) {
    hctest::TempDir dir;
    SQLiteDB db(dir / "db.sqlite");
    db.exec("CREATE TABLE c(n INTEGER); INSERT INTO c VALUES (0);");
    // Read, then write back one more: only correct when no other thread's
    // statement lands inside a transaction.
    constexpr int threads = 4, rounds = 50;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                db.transaction([&] {
                    auto n = db.query("SELECT n FROM c", {}, [](const SQLiteDB::Row& r) {
                                   return r.integer(0);
                               }).at(0);
                    // Gives the other threads a chance to run between the read and the write,
                    // where an unguarded update would be lost.
                    std::this_thread::yield();
                    db.run("UPDATE c SET n = ?", {Value(n + 1)});
                });
            }
        });
    }
    for (auto& th : pool) th.join();
    // Four threads with 50 rounds each make 200. Two threads that read the same number would write
    // the same result and leave the sum lower.
    EXPECT_EQ(
        db.query("SELECT n FROM c", {}, [](const SQLiteDB::Row& r) { return r.integer(0); }).at(0),
        threads * rounds);
}

// ---- Two processes on one database ------------------------------------------------------

namespace {

constexpr const char* kRoleVar = "HC_SQLITE_TEST_ROLE";
constexpr const char* kPathVar = "HC_SQLITE_TEST_DB";

// Starts this very executable with a filter that selects the role test alone, so the child doesn't
// run the tests that start children.
hctest::ChildProcess spawnRole(const std::string& role, const fs::path& db) {
    return hctest::ChildProcess(
        {hctest::selfExecutable(), "--gtest_filter=SQLiteChild.Role"},
        {std::string(kRoleVar) + "=" + role, std::string(kPathVar) + "=" + db.string()});
}

}  // namespace

// Runs only when re-started by the tests below, in the role they name.
TEST(SQLiteChild, Role) {
    const char* role = std::getenv(kRoleVar);
    // In an ordinary run of all tests the variable is unset, and the test ends here before it
    // opens anything.
    if (!role) GTEST_SKIP() << "runs only as a child process";
    // spawnRole sets both variables together, so the path is there whenever the role is.
    fs::path path = std::getenv(kPathVar);
    SQLiteDB db(path);
    if (std::string(role) == "hold") {
        // Hold the write lock until the parent leaves a "release" file, then a
        // little longer so that the parent's write has to wait.
        db.transaction([&] {
            // The insert comes before the "locked" line, so the write lock is certainly held when
            // the parent reads it.
            db.run("INSERT INTO t VALUES ('child')");
            // std::endl also flushes. Without that the line could stay in the child's buffer while
            // the parent waits for it.
            std::cout << "locked" << std::endl;
            fs::path release = path.parent_path() / "release";
            while (!fs::exists(release)) std::this_thread::sleep_for(5ms);
            // Far shorter than the default busy time-out of 10 seconds, so the parent's write
            // waits but doesn't give up.
            std::this_thread::sleep_for(300ms);
        });
        // Printed after transaction has returned, and so after the commit.
        std::cout << "released" << std::endl;
    } else if (std::string(role) == "writer") {
        for (int i = 0; i < 100; ++i) {
            // Each row has its own transaction, so the two writers compete for the write lock up
            // to 100 times each instead of running one after the other.
            db.transaction([&] { db.run("INSERT INTO t VALUES (?)", {Value(std::to_string(i))}); });
        }
        std::cout << "written" << std::endl;
    }
}

TEST(SQLiteDB, ABusyDatabaseMakesTheOtherProcessWaitThenWrite) {
    hctest::TempDir dir;
    fs::path p = dir / "drive.sqlite";
    {
        SQLiteDB setup(p);
        setup.exec("CREATE TABLE t(who TEXT)");
    }
    auto child = spawnRole("hold", p);
    // Without the child's lock the busy errors below couldn't occur, so the test stops here if the
    // line doesn't come.
    ASSERT_TRUE(awaitLine(child, "locked"));

    // A short time-out gives up with SQLite's busy message while the lock is held.
    SQLiteDB impatient(p, 100ms);
    std::string err = dbErrorOf([&] { impatient.run("INSERT INTO t VALUES ('parent')"); });
    EXPECT_EQ(err, "database is locked in: INSERT INTO t VALUES ('parent')");
    // Even an empty body fails, so the transaction asks for the write lock when it begins. One
    // that began without the lock would have nothing to wait for and would succeed.
    err = dbErrorOf([&] { impatient.transaction([] {}); });
    EXPECT_EQ(err, "database is locked");

    // The default time-out waits for the other process and then succeeds.
    SQLiteDB db(p);
    // The file has to be there before the write below, because that call blocks this thread until
    // the child lets go.
    hctest::writeFile(dir / "release", "");
    EXPECT_EQ(db.run("INSERT INTO t VALUES ('parent')"), 1);
    auto who = db.query("SELECT who FROM t ORDER BY rowid", {},
                        [](const SQLiteDB::Row& r) { return r.text(0); });
    // The child inserted its row before it reported the lock, so it comes first.
    EXPECT_EQ(who, (std::vector<std::string>{"child", "parent"}));
    EXPECT_TRUE(awaitLine(child, "released"));
    // The child runs gtest itself, so an exit code of 0 also says that its own checks passed.
    EXPECT_EQ(child.wait(20s), 0);
}

TEST(SQLiteDB, TwoProcessesWritingAtOnceLoseNothing) {
    hctest::TempDir dir;
    fs::path p = dir / "drive.sqlite";
    {
        SQLiteDB setup(p);
        setup.exec("CREATE TABLE t(who TEXT)");
    }
    // The second child is started without waiting for the first, so that their writes can overlap.
    auto a = spawnRole("writer", p);
    auto b = spawnRole("writer", p);
    EXPECT_TRUE(awaitLine(a, "written"));
    EXPECT_TRUE(awaitLine(b, "written"));
    EXPECT_EQ(a.wait(20s), 0);
    EXPECT_EQ(b.wait(20s), 0);
    SQLiteDB db(p);
    // Two writers with 100 rows each. A write that gave up on a busy database would leave fewer.
    EXPECT_EQ(count(db, "t"), 200);
}

// A database closed cleanly has no journal files left; when its disk has
// filled meanwhile, the first connection finds no block for the shared index.
// The owner's connection opens all the same, holding the database alone, and
// writes once there is room again; with room, it shares the database.
TEST(SQLiteDB, TheOwnersConnectionOpensOnAFullDisk) {
    hctest::TempDir dir;
    // Declared after the folder it is mounted on and therefore destroyed before it.
    hctest::SmallFileSystem small;
    if (!small.mount(dir.path(), "1m")) GTEST_SKIP() << "mounting a file system needs root";
    const fs::path p = dir / "drive.sqlite";
    {
        SQLiteDB setup(p);
        setup.exec("CREATE TABLE t(who TEXT); INSERT INTO t VALUES ('before')");
    }
    {
        // With room, nothing is held alone: another connection reads beside.
        SQLiteDB owner(p, SQLiteDB::defaultBusyTimeout, SQLiteDB::WhenNoRoom::holdAlone);
        EXPECT_FALSE(owner.heldAlone());
        // The short time-out makes this fail quickly if the owner did hold the database alone.
        SQLiteDB other(p, 100ms);
        EXPECT_EQ(count(other, "t"), 1);
    }
    // The last connection to close removes this file. If it were still there, the next open
    // wouldn't have to find room for it and the test would prove nothing.
    ASSERT_FALSE(fs::exists(dir / "drive.sqlite-shm"));

    hctest::Filler filler(dir / "filler");
    // The filler needs time to use up the space, so the test waits until the disk is really full
    // before it opens anything.
    ASSERT_TRUE(hctest::waitUntil([&] { return hctest::noRoomLeft(dir.path()); }));
    // The contrast to the owner's connection below: without holdAlone the same open fails.
    EXPECT_EQ(dbErrorOf([&] { SQLiteDB plain(p); }), "disk I/O error");

    {
        SQLiteDB owner(p, SQLiteDB::defaultBusyTimeout, SQLiteDB::WhenNoRoom::holdAlone);
        EXPECT_TRUE(owner.heldAlone());
        // Reading works while the disk is still full.
        EXPECT_EQ(count(owner, "t"), 1);
        // The filler has to stop before the insert, which needs new blocks for its journal.
        filler.stop();
        EXPECT_EQ(owner.run("INSERT INTO t VALUES ('after')"), 1);
    }
    // The owner was closed at the end of the block, so an ordinary connection can get in again and
    // finds both rows.
    SQLiteDB later(p);
    EXPECT_EQ(count(later, "t"), 2);
}
