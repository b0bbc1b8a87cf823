/*
 * Keeps a copy of the drive's tree in SQLite and answers questions about it. Nodes from the
 * service enter through apply, which opens their names, turns them into rows and writes them in
 * one transaction; single rows enter through upsert. Both use the same statement, whose seq
 * condition stops an older state from replacing a newer one. Reads turn rows back into nodes,
 * mostly through queryNodes, and the public ones defined here run under orEmpty, except
 * nodeChecked. A row is live while it is neither trashed (deleted_at set) nor purged, and purged
 * rows stay in the table.
 */
#include "Mirror/DriveMirror.h"

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <unordered_set>

#include "Crypto/KeyRing.h"
#include "Mirror/MirrorFallback.h"
#include "Mirror/NameRepair.h"
#include "Support/FileKind.h"
#include "Support/NameKey.h"

namespace hc {

namespace {

using Value = SQLiteDB::Value;
using Row = SQLiteDB::Row;
using mirror_detail::orEmpty;

// IF NOT EXISTS lets the script run over a file that already has these tables. It leaves an
// existing table as it is, so a changed text brings in new tables and indexes but adds no column
// to an old table.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS nodes ("
    "id TEXT PRIMARY KEY, parent_id TEXT, type TEXT NOT NULL, name TEXT NOT NULL, "
    "name_tag TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, "
    "enc_size INTEGER NOT NULL DEFAULT 0, content_id TEXT, wrapped_key TEXT, "
    "version INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0, "
    "ctime INTEGER NOT NULL DEFAULT 0, deleted_at INTEGER, "
    "purged INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(parent_id);\n"
    "CREATE INDEX IF NOT EXISTS nodes_parent_name ON nodes(parent_id, name COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS nodes_seq ON nodes(seq);\n"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);\n"
    "CREATE TABLE IF NOT EXISTS pins (id TEXT PRIMARY KEY, pinned_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS uploads ("
    "local_key TEXT PRIMARY KEY, upload_id TEXT NOT NULL, content_id TEXT NOT NULL, "
    "wrapped_key TEXT NOT NULL, node_id TEXT, parent_id TEXT NOT NULL, name TEXT NOT NULL, "
    "size INTEGER NOT NULL, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS transfers ("
    "id TEXT PRIMARY KEY, node_id TEXT, name TEXT NOT NULL, kind TEXT NOT NULL, "
    "total INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
    "error TEXT, updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS shares ("
    "id TEXT PRIMARY KEY, node_id TEXT NOT NULL, name TEXT NOT NULL, link TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, expires_at INTEGER);";

// A stamp of the schema's text, kept as the database's user_version: a file
// already stamped skips the schema script, a dozen statements to parse on
// every start. Any change of the text changes the stamp. Never 0, a new
// file's version.
constexpr int64_t schemaStamp(std::string_view text) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // The mask keeps 31 bits, so the stamp fits the signed 32-bit user_version without turning
    // negative. Setting the lowest bit rules out 0: a hash of 0x80000000 is masked to 0 and
    // becomes 1.
    return static_cast<int64_t>(hash & 0x7fff'ffffu) | 1;
}

// The column order is a contract: nodeFromRow reads by position from 0, UpsertStatement::run binds
// by position from 1, and nodeValues and kTrashRoots list the same order by hand. Change them
// together. It is a macro because kUpsert joins it with string literals.
#define HC_NODE_COLUMNS                                                                         \
    "id,parent_id,type,name,name_tag,size,enc_size,content_id,wrapped_key,version,mtime,ctime," \
    "deleted_at,purged,seq"

constexpr std::string_view kNodeColumns = HC_NODE_COLUMNS;

// The final WHERE turns the update into a no-op, not an error, when the stored row is newer. With
// seq 12 stored, an incoming 11 changes nothing, while another 12 overwrites, so applying the same
// page twice does no harm.
constexpr std::string_view kUpsert =
    "INSERT INTO nodes(" HC_NODE_COLUMNS
    ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
    "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id, type=excluded.type, "
    "name=excluded.name, name_tag=excluded.name_tag,\n"
    "  size=excluded.size, enc_size=excluded.enc_size, content_id=excluded.content_id, "
    "wrapped_key=excluded.wrapped_key,\n"
    "  version=excluded.version, mtime=excluded.mtime, ctime=excluded.ctime, "
    "deleted_at=excluded.deleted_at,\n"
    "  purged=excluded.purged, seq=excluded.seq\n"
    "WHERE excluded.seq >= nodes.seq";

// A trashed node is listed when its parent is missing, live, or trashed at another time. If a
// folder and its file both carry deleted_at 500, only the folder appears; a file in it trashed at
// 400 appears on its own. The columns are spelled out with "n." because bare names would be
// ambiguous in the self-join. isTrashRoot applies the same parent test to one node.
constexpr std::string_view kTrashRoots =
    "SELECT n.id,n.parent_id,n.type,n.name,n.name_tag,n.size,n.enc_size,n.content_id,"
    "n.wrapped_key,n.version,n.mtime,n.ctime,n.deleted_at,n.purged,n.seq"
    " FROM nodes n LEFT JOIN nodes p ON p.id = n.parent_id\n"
    "WHERE n.deleted_at IS NOT NULL AND n.purged = 0 AND (p.id IS NULL OR p.deleted_at IS NULL "
    "OR p.deleted_at != n.deleted_at)\n"
    "ORDER BY n.deleted_at DESC";

#undef HC_NODE_COLUMNS

// Bounds the climb in path(), so a cycle of parent ids ends there. A node nested deeper than this
// loses the topmost names of its path.
constexpr std::size_t kMaxPathNames = 256;

LocalNode nodeFromRow(const Row& r) {
    LocalNode n;
    n.id = r.text(0);
    n.parentId = r.textOrNil(1);
    // Any type text other than "folder" reads as a file.
    n.isFolder = r.text(2) == "folder";
    n.name = r.text(3);
    n.nameTag = r.text(4);
    n.size = r.integer(5);
    n.encSize = r.integer(6);
    n.contentId = r.textOrNil(7);
    n.wrappedKey = r.textOrNil(8);
    n.version = r.integer(9);
    n.mtime = r.integer(10);
    n.ctime = r.integer(11);
    n.deletedAt = r.integerOrNil(12);
    n.purged = r.integer(13) != 0;
    n.seq = r.integer(14);
    return n;
}

// The parameters of kUpsert for a single write, in placeholder order; a page of nodes goes through
// UpsertStatement instead.
std::vector<Value> nodeValues(const LocalNode& n) {
    return {Value(n.id),           Value::t(n.parentId),  Value(n.isFolder ? "folder" : "file"),
            Value(n.name),         Value(n.nameTag),      Value(n.size),
            Value(n.encSize),      Value::t(n.contentId), Value::t(n.wrappedKey),
            Value(n.version),      Value(n.mtime),        Value(n.ctime),
            Value::i(n.deletedAt), Value::b(n.purged),    Value(n.seq)};
}

// The upsert statement prepared once and reused for every node of a page.
// Used only while the connection's lock is held (inside a transaction).
class UpsertStatement {
  public:
    // If preparing fails, the constructor throws and the destructor does not run; nothing leaks,
    // since SQLite leaves the statement null on error. The persistent flag tells SQLite that the
    // statement will be kept and reused.
    explicit UpsertStatement(sqlite3* db) : db_(db) {
        if (sqlite3_prepare_v3(db_, kUpsert.data(), static_cast<int>(kUpsert.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK ||
            !stmt_) {
            fail();
        }
    }
    ~UpsertStatement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement twice.
    UpsertStatement(const UpsertStatement&) = delete;
    UpsertStatement& operator=(const UpsertStatement&) = delete;

    // Binds the fifteen parameters, steps once and releases them. The helpers share rc: after the
    // first failed bind the later ones do nothing, so one check before the step covers them all
    // and the first error is the one kept.
    void run(const LocalNode& n) {
        // SQLite refuses to bind to a statement that was stepped and not yet reset.
        sqlite3_reset(stmt_);
        int rc = SQLITE_OK;
        auto text = [&](int i, const std::string& s) {
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_text64(stmt_, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        };
        auto optText = [&](int i, const std::optional<std::string>& s) {
            if (s) {
                text(i, *s);
            } else if (rc == SQLITE_OK) {
                rc = sqlite3_bind_null(stmt_, i);
            }
        };
        auto integer = [&](int i, int64_t v) {
            if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt_, i, v);
        };
        // Binding with SQLITE_STATIC stores only the pointer, so the text must outlive the step. A
        // string literal passed to text() would become a temporary, gone before sqlite3_step reads
        // it.
        static const std::string kFolder = "folder", kFile = "file";
        text(1, n.id);
        optText(2, n.parentId);
        text(3, n.isFolder ? kFolder : kFile);
        text(4, n.name);
        text(5, n.nameTag);
        integer(6, n.size);
        integer(7, n.encSize);
        optText(8, n.contentId);
        optText(9, n.wrappedKey);
        integer(10, n.version);
        integer(11, n.mtime);
        integer(12, n.ctime);
        if (n.deletedAt) {
            integer(13, *n.deletedAt);
        } else if (rc == SQLITE_OK) {
            rc = sqlite3_bind_null(stmt_, 13);
        }
        integer(14, n.purged ? 1 : 0);
        integer(15, n.seq);
        if (rc != SQLITE_OK) fail();
        rc = sqlite3_step(stmt_);
        // An insert without RETURNING ends in SQLITE_DONE, also when the seq condition skipped the
        // update, so a skipped row is not told apart from a written one.
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail();
        // The bound texts belong to the caller: let go of them now.
        sqlite3_reset(stmt_);
        // Resetting alone keeps the bindings, and their pointers would dangle once the caller's
        // node is gone.
        sqlite3_clear_bindings(stmt_);
    }

  private:
    [[noreturn]] void fail() {
        std::string message = sqlite3_errmsg(db_);
        throw SQLiteDB::DBError(message + " in: " + std::string(kUpsert));
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The node's name as stored: the root's fixed name, the opened sealed name,
// or the stand-in for one that cannot be opened; repaired in every case.
std::string storedName(const RemoteNode& remote, const KeyRing& keys) {
    // A node without a parent gets the root's name whatever its id, and its sealed name is not
    // opened at all.
    if (remote.id == DriveMirror::rootId || !remote.parentId)
        return std::string(DriveMirror::rootName);
    // Caught for each node, so one name that cannot be opened costs only that name and not the
    // whole page.
    try {
        return displayName(keys.decryptName(remote.nameEnc));
    } catch (const std::exception&) {
        // Any failure to open the name (bad text, wrong key, altered box).
        return displayName(unreadableItemName(remote.id));
    }
}

// Copies the fields that need no key. The name is passed in separately because the remote node
// carries it only in sealed form.
LocalNode rowOf(const RemoteNode& r, std::string name) {
    LocalNode n;
    n.id = r.id;
    n.parentId = r.parentId;
    n.isFolder = r.isFolder();
    n.name = std::move(name);
    n.nameTag = r.nameTag;
    n.size = r.size;
    n.encSize = r.encSize;
    n.contentId = r.contentId;
    n.wrappedKey = r.wrappedKey;
    n.version = r.version;
    n.mtime = r.mtime;
    n.ctime = r.ctime;
    n.deletedAt = r.deletedAt;
    n.purged = r.purged;
    n.seq = r.seq;
    return n;
}

}  // namespace

// Gives the same row that apply would build for this node, without touching the database.
LocalNode DriveMirror::localNode(const RemoteNode& remote, const KeyRing& keys) {
    return rowOf(remote, storedName(remote, keys));
}

DriveMirror::DriveMirror(const std::filesystem::path& path, SQLiteDB::WhenNoRoom whenNoRoom)
    : db_(std::make_shared<SQLiteDB>(path, SQLiteDB::defaultBusyTimeout, whenNoRoom)) {
    constexpr int64_t stamp = schemaStamp(kSchema);
    const std::vector<int64_t> version =
        db_->query("PRAGMA user_version", {}, [](const Row& row) { return row.integer(0); });
    // The stamp is written only after the script has run. If the process stops in between, the
    // next start finds no matching stamp and runs the script again.
    if (!version.empty() && version.front() == stamp) return;
    db_->exec(kSchema);
    db_->exec("PRAGMA user_version=" + std::to_string(stamp));
}

void DriveMirror::reset(const std::optional<std::string>& accountId) {
    db_->transaction([&] {
        db_->exec(
            "DELETE FROM nodes; DELETE FROM meta; DELETE FROM pins; DELETE FROM uploads; "
            "DELETE FROM transfers; DELETE FROM shares;");
    });
    // Must follow the wipe, which empties meta as well. Without an account id, meta stays empty.
    if (accountId) setMeta("accountId", *accountId);
}

// ---- writing the tree ----

std::vector<LocalNode> DriveMirror::apply(const std::vector<RemoteNode>& nodes,
                                          const KeyRing& keys) {
    // Names are opened before the write lock is taken, so the other process
    // waits only for the statements themselves.
    std::vector<LocalNode> result;
    result.reserve(nodes.size());
    for (const RemoteNode& remote : nodes)
        result.push_back(rowOf(remote, storedName(remote, keys)));

    db_->transaction([&] {
        if (result.empty()) return;
        // Prepared inside the transaction because the connection's lock must be held while the
        // statement is used; it is finalized when the lambda ends. An empty page returns before
        // this and prepares nothing.
        UpsertStatement upsert(db_->handle());
        for (const LocalNode& node : result) upsert.run(node);
    });
    // These are the rows as built from the page, including those the seq condition left unwritten.
    // A returned node can therefore be older than the one stored.
    return result;
}

void DriveMirror::upsert(const LocalNode& node) {
    LocalNode stored = node;
    // The name is repaired here too, so rows that did not come through apply follow the same
    // naming rule.
    stored.name = displayName(node.name);
    db_->runKept(kUpsert, nodeValues(stored));
}

// ---- reading the tree ----

std::vector<LocalNode> DriveMirror::queryNodes(std::string_view tail,
                                               const std::vector<Value>& params, bool keep) const {
    // The tail is joined on as SQL directly after the last column, so it must begin with a space,
    // and values belong in params. The select list is fixed here because nodeFromRow depends on
    // its order.
    std::string sql = "SELECT ";
    sql += kNodeColumns;
    sql += tail;
    return keep ? db_->queryKept(sql, params, nodeFromRow) : db_->query(sql, params, nodeFromRow);
}

// Runs outside orEmpty, so a failed query reaches the caller as an exception instead of passing
// for a missing node. Trashed and purged rows are found as well; callers check those fields
// themselves.
std::optional<LocalNode> DriveMirror::nodeChecked(std::string_view id) const {
    auto rows = queryNodes(" FROM nodes WHERE id=?", {Value(id)}, /*keep=*/true);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<LocalNode> DriveMirror::node(std::string_view id) const {
    return orEmpty<std::optional<LocalNode>>([&] { return nodeChecked(id); });
}

// Several live nodes may carry the same content id. With LIMIT 1 and no ORDER BY, which of them
// comes back is not defined.
std::optional<LocalNode> DriveMirror::nodeByContentId(std::string_view contentId) const {
    return orEmpty<std::optional<LocalNode>>([&]() -> std::optional<LocalNode> {
        auto rows =
            queryNodes(" FROM nodes WHERE content_id=? AND purged=0 AND deleted_at IS NULL LIMIT 1",
                       {Value(contentId)});
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

std::vector<LocalNode> DriveMirror::children(std::string_view parentId, bool includeDeleted) const {
    // includeDeleted admits trashed children, but purged ones stay out either way. NOCASE ignores
    // case for ASCII letters only, and matches the nodes_parent_name index.
    std::string tail = " FROM nodes WHERE parent_id=? AND purged=0";
    if (!includeDeleted) tail += " AND deleted_at IS NULL";
    tail += " ORDER BY name COLLATE NOCASE";
    return orEmpty<std::vector<LocalNode>>(
        [&] { return queryNodes(tail, {Value(parentId)}, /*keep=*/true); });
}

std::optional<LocalNode> DriveMirror::child(std::string_view parentId,
                                            std::string_view name) const {
    // Names are compared by their nameKey, which SQL cannot compute here, so the live children are
    // read and tested in turn. If two share a key, the first in name order wins.
    const std::string wanted = nameKey(name);
    for (LocalNode& c : children(parentId, false)) {
        if (nameKey(c.name) == wanted) return std::move(c);
    }
    return std::nullopt;
}

int64_t DriveMirror::childCount(std::string_view parentId) const {
    return orEmpty<int64_t>([&] {
        return db_
            ->query(
                "SELECT COUNT(*) FROM nodes WHERE parent_id=? AND purged=0 AND "
                "deleted_at IS NULL",
                {Value(parentId)}, [](const Row& r) { return r.integer(0); })
            .at(0);
    });
}

// Walks the live tree with an explicit stack rather than recursion, so depth cannot exhaust the
// call stack. A node is listed after its parent folder, and a trashed folder is not entered, so
// live nodes beneath it are left out.
std::vector<LocalNode> DriveMirror::descendants(std::string_view folderId) const {
    std::vector<LocalNode> result;
    // Ids already listed (and the folder itself): a cycle of parent ids in the
    // table would otherwise never end.
    std::unordered_set<std::string> seen{std::string(folderId)};
    std::vector<std::string> stack{std::string(folderId)};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        for (LocalNode& c : children(current, false)) {
            // If A and B name each other as parent, starting at A lists B, then meets A again,
            // finds it in the set and stops.
            if (!seen.insert(c.id).second) continue;
            // The id is copied before the next line moves the node away.
            if (c.isFolder) stack.push_back(c.id);
            result.push_back(std::move(c));
        }
    }
    return result;
}

// Climbs from the node towards the root, then joins the names in reverse. For a.txt in Docs at the
// top, the names are collected as "a.txt", "Docs" and come out as "Docs/a.txt". The root's own
// name is left out; the root and an unknown id both give an empty string.
std::string DriveMirror::path(std::string_view id) const {
    std::optional<LocalNode> current = node(id);
    if (!current || current->isRoot()) return {};
    std::vector<std::string> names;
    while (!current->isRoot() && names.size() < kMaxPathNames) {
        names.push_back(current->name);
        if (!current->parentId) break;
        std::optional<LocalNode> parent = node(*current->parentId);
        // When a parent is not in the table, the path simply starts at the highest ancestor that
        // was found.
        if (!parent || parent->isRoot()) break;
        current = std::move(parent);
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += *it;
    }
    return out;
}

std::vector<LocalNode> DriveMirror::search(std::string_view query, int64_t limit) const {
    // A percent sign in the query is dropped so that it cannot act as a wildcard: "50%" searches
    // for "%50%". An empty query becomes "%%" and matches each live node but the root. SQLite
    // treats a negative limit as no limit.
    std::string pattern = "%";
    for (char c : query)
        if (c != '%') pattern += c;
    pattern += '%';
    return orEmpty<std::vector<LocalNode>>([&] {
        return queryNodes(
            " FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != 'root' AND name LIKE ? "
            "ORDER BY mtime DESC LIMIT ?",
            {Value(pattern), Value(limit)});
    });
}

std::vector<LocalNode> DriveMirror::trashRoots() const {
    return orEmpty<std::vector<LocalNode>>(
        [&] { return db_->query(kTrashRoots, {}, nodeFromRow); });
}

// Unlike trashRoots, this does not look at the purged flag. A parent that is missing from the
// table makes the node a root, as the LEFT JOIN does there.
bool DriveMirror::isTrashRoot(const LocalNode& n) const {
    if (!n.deletedAt) return false;
    if (!n.parentId) return true;
    std::optional<LocalNode> parent = node(*n.parentId);
    if (!parent || !parent->deletedAt) return true;
    return *parent->deletedAt != *n.deletedAt;
}

std::vector<LocalNode> DriveMirror::allLive() const {
    return orEmpty<std::vector<LocalNode>>([&] {
        return queryNodes(" FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != ?",
                          {Value(rootId)});
    });
}

// Ordering by id gives successive pages a fixed sequence. The offset counts the rows live at the
// time of each call, so changes between calls shift the later pages.
std::vector<LocalNode> DriveMirror::allLive(int64_t limit, int64_t offset) const {
    return orEmpty<std::vector<LocalNode>>([&] {
        return queryNodes(
            " FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != ? ORDER BY id LIMIT ? "
            "OFFSET ?",
            {Value(rootId), Value(limit), Value(offset)});
    });
}

namespace {

// For statements that yield exactly one row with an integer in it. at(0) throws when there is no
// row, and that happens inside orEmpty.
int64_t scalar(SQLiteDB& db, std::string_view sql, const std::vector<Value>& params = {}) {
    return orEmpty<int64_t>(
        [&] { return db.query(sql, params, [](const Row& r) { return r.integer(0); }).at(0); });
}

}  // namespace

int64_t DriveMirror::liveCount() const {
    return scalar(*db_,
                  "SELECT COUNT(*) FROM nodes WHERE purged=0 AND deleted_at IS NULL AND id != ?",
                  {Value(rootId)});
}

// Trashed and purged rows are included, so a caller also learns what went away. The bound is
// exclusive: after seq 7, the first row returned has seq 8 or higher.
std::vector<LocalNode> DriveMirror::changed(int64_t since) const {
    return orEmpty<std::vector<LocalNode>>(
        [&] { return queryNodes(" FROM nodes WHERE seq > ? ORDER BY seq", {Value(since)}); });
}

// Counts purged rows too, so the maximum does not drop when a node is purged. MAX over an empty
// table is NULL, which COALESCE turns into 0.
int64_t DriveMirror::maxSeq() const {
    return scalar(*db_, "SELECT COALESCE(MAX(seq),0) FROM nodes");
}

int64_t DriveMirror::fileCount() const {
    return scalar(
        *db_, "SELECT COUNT(*) FROM nodes WHERE purged=0 AND deleted_at IS NULL AND type='file'");
}

int64_t DriveMirror::totalLiveBytes() const {
    return scalar(*db_,
                  "SELECT COALESCE(SUM(size),0) FROM nodes WHERE purged=0 AND deleted_at IS NULL "
                  "AND type='file'");
}

std::map<std::string, int64_t> DriveMirror::bytesByKind() const {
    return orEmpty<std::map<std::string, int64_t>>([&] {
        std::map<std::string, int64_t> sums;
        // The row function is used for its side effect on sums, and the list of zeros it returns
        // is discarded. The kind is worked out from the name in C++, so SQL cannot do the
        // grouping.
        db_->query(
            "SELECT name, size FROM nodes WHERE purged=0 AND deleted_at IS NULL AND type='file'",
            {}, [&](const Row& r) {
                // Indexing creates a missing entry at 0, so only kinds with at least one live file
                // appear in the map.
                int64_t& sum = sums[std::string(FileKind::of(r.text(0)).rawValue())];
                // Sizes come from the service: saturate rather than overflow.
                if (__builtin_add_overflow(sum, r.integer(1), &sum))
                    sum = r.integer(1) < 0 ? INT64_MIN : INT64_MAX;
                // By now sum is valid even after an overflow: the builtin stores the wrapped
                // result, and the branch above replaces it. A sum can overflow only in the
                // direction of the added size, so INT64_MAX - 1 plus 5 ends at INT64_MAX.
                return 0;
            });
        return sums;
    });
}

}  // namespace hc
