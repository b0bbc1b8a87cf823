/*
 * Sets up the service's data folder, secret keys and SQLite tables, and provides the account,
 * device and node operations that work on them. The constructor prepares folders, keys, schema and
 * added columns in that order, then sweeps expired uploads under the database lock. Nodes form one
 * tree per account: rows are read into a Node, changed in memory, given a number from the
 * account's last_seq counter and written back whole. Trashing and purging walk that tree and only
 * mark rows, so the object files have to be removed in a separate step using the ids that a purge
 * returns.
 */
#include "Service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ApiError.h"
#include "Platform/UniqueFd.h"
#include "Util.h"

namespace hcdev {

namespace fs = std::filesystem;

namespace {

// Run at each start. IF NOT EXISTS makes that harmless, but it also means that editing a CREATE
// TABLE here has no effect on a data folder that already has the table; a new column needs an
// addColumn call too. Nodes are keyed by account and id together because each account has a node
// with the id "root".
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, quota INTEGER NOT NULL,
  created_at INTEGER NOT NULL, last_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL, platform TEXT NOT NULL,
  created_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_device ON tokens(device_id);
CREATE TABLE IF NOT EXISTS challenges(
  id TEXT PRIMARY KEY, email TEXT NOT NULL, code_mac TEXT NOT NULL, link_hash TEXT,
  attempts INTEGER NOT NULL DEFAULT 0, expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS link_sessions(
  hash TEXT PRIMARY KEY, device_name TEXT NOT NULL, platform TEXT NOT NULL,
  expires_at INTEGER NOT NULL, state TEXT NOT NULL, account_id TEXT);
CREATE TABLE IF NOT EXISTS account_keys(
  account_id TEXT PRIMARY KEY, version INTEGER NOT NULL, wrapped_master_key TEXT NOT NULL,
  public_key TEXT NOT NULL, wrapped_private_key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS nodes(
  account_id TEXT NOT NULL, id TEXT NOT NULL, parent_id TEXT, type TEXT NOT NULL,
  name_enc TEXT NOT NULL, name_tag TEXT NOT NULL, size INTEGER NOT NULL,
  enc_size INTEGER NOT NULL, piece_size INTEGER NOT NULL, content_id TEXT, wrapped_key TEXT,
  version INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, deleted_at INTEGER,
  purged INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL,
  PRIMARY KEY(account_id, id));
CREATE INDEX IF NOT EXISTS nodes_seq ON nodes(account_id, seq);
CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(account_id, parent_id);
CREATE INDEX IF NOT EXISTS nodes_content ON nodes(account_id, content_id);
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, content_id TEXT NOT NULL, node_id TEXT,
  parent_id TEXT NOT NULL, name_enc TEXT NOT NULL, name_tag TEXT NOT NULL,
  size INTEGER NOT NULL, piece_size INTEGER NOT NULL, wrapped_key TEXT NOT NULL,
  mtime INTEGER NOT NULL, replace INTEGER NOT NULL, state TEXT NOT NULL,
  created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS upload_parts(
  upload_id TEXT NOT NULL, n INTEGER NOT NULL, size INTEGER NOT NULL, etag TEXT NOT NULL,
  PRIMARY KEY(upload_id, n));
CREATE TABLE IF NOT EXISTS storage_parts(
  upload_id TEXT NOT NULL, n INTEGER NOT NULL, size INTEGER NOT NULL, etag TEXT NOT NULL,
  PRIMARY KEY(upload_id, n));
CREATE TABLE IF NOT EXISTS requests(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, folder_id TEXT NOT NULL, title TEXT,
  created_at INTEGER NOT NULL, expires_at INTEGER, revoked_at INTEGER,
  received INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS request_items(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, request_id TEXT NOT NULL,
  folder_id TEXT NOT NULL, size INTEGER NOT NULL, enc_size INTEGER NOT NULL,
  content_id TEXT NOT NULL, sealed_name TEXT NOT NULL, sealed_key TEXT NOT NULL,
  ephemeral_public_key TEXT NOT NULL, created_at INTEGER NOT NULL, state TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS request_items_account ON request_items(account_id, state);
CREATE TABLE IF NOT EXISTS shares(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, node_id TEXT NOT NULL,
  created_at INTEGER NOT NULL, expires_at INTEGER, downloads INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER);
)";

// The mode is set in a second step because create_directories applies the umask and leaves an
// existing folder's mode alone. Only the last folder of the path is changed, not parents made
// along the way.
void makePrivateDir(const fs::path& p) {
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
}

// A secret of the service (code checks, storage URL signatures): 32 random
// bytes in an owner-only file, made on first start.
std::string loadOrCreateKey(const fs::path& path) {
    std::string key;
    {
        // A file that can't be opened leaves the key empty, which falls through to making a new
        // one.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            key = ss.str();
        }
    }
    // Any other length counts as no key, and the file is replaced. Whatever was computed with the
    // old key then no longer matches.
    if (key.size() == 32) return key;
    key = randomBytes(32);
    // The key is written beside its final place and renamed over it, so a crash midway can't leave
    // a half-written file under the real name.
    std::string tmp = path.string() + ".tmp";
    hc::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot write " + tmp);
    // A short write counts as a failure, so fewer than 32 bytes are never renamed into place.
    bool ok = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size());
    // The data must reach the disk before the rename makes it the real key. fsync stands first so
    // that it runs even after a failed write, while the earlier failure is still kept.
    ok = ::fsync(fd.get()) == 0 && ok;
    fd.reset();
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return key;
}

// The storage key: from the file given on the command line, else the data folder's own.
std::string loadStorageKey(const Options& o) {
    // Only the data folder's own key is created on demand. A file named in the options must
    // already exist, and failing to read it stops the start.
    if (o.storageKeyFile.empty()) return loadOrCreateKey(o.dataDir / "storage.key");
    std::ifstream in(o.storageKeyFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + o.storageKeyFile.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string key = ss.str();
    // Unlike the service's own key, a longer one is accepted and used whole. Nothing is trimmed,
    // so a line break at the end of the file is part of the key, and whoever shares this key must
    // use the same bytes.
    if (key.size() < 32) {
        throw std::runtime_error("the storage key file must hold at least 32 bytes");
    }
    return key;
}

// Columns added after a data folder may already have been made.
void addColumn(Database& db, const char* table, const char* column, const char* definition) {
    auto s = db.prepare(
        (std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name=?").c_str());
    s.bind(column);
    if (s.step()) return;
    db.exec(
        (std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition).c_str());
}

// The order is a contract with readNode, which reads by position from 0 (id) to 15 (seq). Add a
// new column at the end and in readNode, nodeJson and saveNode as well.
const char* const kNodeColumns =
    "id,parent_id,type,name_enc,name_tag,size,enc_size,piece_size,content_id,wrapped_key,"
    "version,mtime,ctime,deleted_at,purged,seq";

// Expects a statement that selected exactly kNodeColumns and is standing on a row. The opt readers
// are used for the columns that the schema lets be NULL.
Node readNode(const Statement& s) {
    Node n;
    n.id = s.text(0);
    n.parentId = s.optText(1);
    n.type = s.text(2);
    n.nameEnc = s.text(3);
    n.nameTag = s.text(4);
    n.size = s.integer(5);
    n.encSize = s.integer(6);
    n.pieceSize = s.integer(7);
    n.contentId = s.optText(8);
    n.wrappedKey = s.optText(9);
    n.version = s.integer(10);
    n.mtime = s.integer(11);
    n.ctime = s.integer(12);
    n.deletedAt = s.optInteger(13);
    n.purged = s.integer(14) != 0;
    n.seq = s.integer(15);
    return n;
}

}  // namespace

// Absent optional values are left out rather than written as null, so a root folder has no
// parentId key and a node that was never deleted has no deletedAt.
nlohmann::json nodeJson(const Node& n) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = n.id;
    if (n.parentId) j["parentId"] = *n.parentId;
    j["type"] = n.type;
    j["nameEnc"] = n.nameEnc;
    j["nameTag"] = n.nameTag;
    j["size"] = n.size;
    j["encSize"] = n.encSize;
    j["pieceSize"] = n.pieceSize;
    if (n.contentId) j["contentId"] = *n.contentId;
    if (n.wrappedKey) j["wrappedKey"] = *n.wrappedKey;
    j["version"] = n.version;
    j["mtime"] = n.mtime;
    j["ctime"] = n.ctime;
    if (n.deletedAt) j["deletedAt"] = *n.deletedAt;
    j["purged"] = n.purged;
    j["seq"] = n.seq;
    return j;
}

// Members are initialized in the order the class declares them, so options_ has to come before the
// keys and the database, which read it. The comma expression makes the data folder before the
// first key file is opened in it, and the later members rely on that folder too.
DevService::DevService(Options options, std::string baseURL)
    : options_(std::move(options)),
      baseURL_(std::move(baseURL)),
      serverKey_(
          (makePrivateDir(options_.dataDir), loadOrCreateKey(options_.dataDir / "server.key"))),
      storageKey_(loadStorageKey(options_)),
      db_((options_.dataDir / "state.sqlite").string()) {
    makePrivateDir(options_.dataDir / "objects");
    makePrivateDir(options_.dataDir / "uploads");
    // The tables must exist before addColumn can alter one of them.
    db_.exec(kSchema);
    // 1: the part went to storage directly and was reported by its entity tag.
    addColumn(db_, "upload_parts", "direct", "INTEGER NOT NULL DEFAULT 0");
    // Held until the constructor returns, so the sweep runs with the database locked.
    auto lock = db_.lock();
    sweepExpiredUploads(nowMillis());
}

fs::path DevService::objectPath(const std::string& contentId) const {
    return options_.dataDir / "objects" / contentId;
}

fs::path DevService::uploadDir(const std::string& uploadId) const {
    return options_.dataDir / "uploads" / uploadId;
}

// Errors are dropped on purpose of the error_code overload: a file that is already gone, or an id
// listed twice, doesn't stop the rest. A file that can't be removed stays behind without a report.
void DevService::removeObjects(const std::vector<std::string>& contentIds) {
    for (const auto& id : contentIds) {
        std::error_code ec;
        fs::remove(objectPath(id), ec);
    }
}

// The challenge id is part of the input, so the same code under two challenges gives two different
// values and one can't stand in for the other. The "code:" prefix keeps these values apart from
// other uses of the same key. Replacing server.key makes codes already stored unmatchable.
std::string DevService::codeMac(const std::string& challengeId, const std::string& code) const {
    return hex(hmacSha256(serverKey_, "code:" + challengeId + ":" + code));
}

// ---- accounts -------------------------------------------------------------

int64_t DevService::usedBytes(const std::string& accountId) {
    // Stored content of the tree, and received files still waiting to be adopted.
    auto s = db_.prepare(
        "SELECT (SELECT COALESCE(SUM(enc_size),0) FROM nodes WHERE account_id=?1 AND purged=0 "
        "AND content_id IS NOT NULL) + (SELECT COALESCE(SUM(enc_size),0) FROM request_items "
        "WHERE account_id=?1 AND state='waiting')");
    // Trashed nodes still count, since only purged=0 is tested: 1000 bytes live, 300 in the trash
    // and 200 waiting give 1500. Purging is what frees the space. The sizes are the encrypted
    // ones.
    s.bind(accountId);
    // The result needs no check, because a SELECT without a FROM clause yields one row, and
    // COALESCE turns the sum of no rows into 0.
    s.step();
    return s.integer(0);
}

int64_t DevService::quotaBytes(const std::string& accountId) {
    auto s = db_.prepare("SELECT quota FROM accounts WHERE id=?");
    s.bind(accountId);
    // An account that has no row is reported as a failed sign-in rather than as something not
    // found; accountJson, deviceJson and nextSeq do the same.
    if (!s.step()) throw unauthorized();
    return s.integer(0);
}

nlohmann::json DevService::accountJson(const std::string& accountId) {
    auto s = db_.prepare(
        "SELECT id,email,quota,created_at,"
        "EXISTS(SELECT 1 FROM account_keys k WHERE k.account_id=accounts.id) "
        "FROM accounts WHERE id=?");
    s.bind(accountId);
    if (!s.step()) throw unauthorized();
    return {{"id", s.text(0)},
            {"email", s.text(1)},
            {"quotaBytes", s.integer(2)},
            {"usedBytes", usedBytes(accountId)},
            {"createdAt", s.integer(3)},
            {"hasKeys", s.integer(4) != 0}};
}

nlohmann::json DevService::deviceJson(const std::string& deviceId, bool current) {
    auto s = db_.prepare("SELECT id,name,platform,created_at,last_seen_at FROM devices WHERE id=?");
    s.bind(deviceId);
    if (!s.step()) throw unauthorized();
    return {{"id", s.text(0)},           {"name", s.text(1)},          {"platform", s.text(2)},
            {"createdAt", s.integer(3)}, {"lastSeenAt", s.integer(4)}, {"current", current}};
}

// The address is compared exactly as given, and SQLite's default comparison tells upper from lower
// case, so callers must pass one consistent spelling or a second account is made.
std::string DevService::findOrCreateAccount(const std::string& email, int64_t now) {
    {
        auto s = db_.prepare("SELECT id FROM accounts WHERE email=?");
        s.bind(email);
        if (s.step()) return s.text(0);
    }
    std::string id = makeId();
    // last_seq starts at 1 because the root node below takes number 1 without going through
    // nextSeq. The first later change therefore gets 2.
    db_.prepare("INSERT INTO accounts(id,email,quota,created_at,last_seq) VALUES(?,?,?,?,1)")
        .bind(id)
        .bind(email)
        .bind(options_.quotaBytes)
        .bind(now)
        .run();
    // The root has no parent, so children and liveSibling never return it, and isInside ends its
    // climb there.
    Node root;
    root.id = "root";
    root.type = "folder";
    root.mtime = now;
    root.ctime = now;
    root.seq = 1;
    saveNode(id, root);
    std::fprintf(stderr, "halcyra-devserver: new account %s\n", id.c_str());
    return id;
}

// Returns the token first and the device id second. Both are strings, so a swap would still
// compile.
std::pair<std::string, std::string> DevService::newDevice(const std::string& accountId,
                                                          const std::string& name,
                                                          const std::string& platform,
                                                          int64_t now) {
    std::string deviceId = makeId();
    db_.prepare(
           "INSERT INTO devices(id,account_id,name,platform,created_at,last_seen_at) "
           "VALUES(?,?,?,?,?,?)")
        .bind(deviceId)
        .bind(accountId)
        .bind(name)
        .bind(platform)
        .bind(now)
        .bind(now)
        .run();
    // Only the token's hash is kept; the token itself is handed out once.
    std::string token = base64url(randomBytes(32));
    // The hash is taken over the base64url text, not the 32 raw bytes, so a lookup must hash the
    // token in the form the client sends it.
    db_.prepare("INSERT INTO tokens(hash,account_id,device_id,created_at) VALUES(?,?,?,?)")
        .bind(hex(sha256(token)))
        .bind(accountId)
        .bind(deviceId)
        .bind(now)
        .run();
    return {token, deviceId};
}

// ---- nodes ------------------------------------------------------------------

std::optional<Node> DevService::loadNode(const std::string& accountId, const std::string& id) {
    std::string sql =
        std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE account_id=? AND id=?";
    auto s = db_.prepare(sql.c_str());
    s.bind(accountId).bind(id);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

Node DevService::requireNode(const std::string& accountId, const std::string& id) {
    auto n = loadNode(accountId, id);
    if (!n) throw notFound("That item doesn't exist.");
    return *n;
}

// A folder that isn't live gets the same answer as a missing one, and this is checked before the
// type, so a trashed file is "not found" rather than "not a folder".
Node DevService::requireLiveFolder(const std::string& accountId, const std::string& id) {
    auto n = loadNode(accountId, id);
    if (!n || !n->live()) throw notFound("The folder doesn't exist.");
    if (!n->isFolder()) throw badRequest("The parent is not a folder.");
    return *n;
}

// Finds a live node with the same name tag in the folder. The except id lets a node keep its own
// name without clashing with itself. Trashed nodes are skipped, so trashing an item frees its
// name.
std::optional<Node> DevService::liveSibling(const std::string& accountId,
                                            const std::string& parentId, const std::string& nameTag,
                                            const std::string& except) {
    std::string sql = std::string("SELECT ") + kNodeColumns +
                      " FROM nodes WHERE account_id=? AND parent_id=? AND name_tag=? AND id<>? "
                      "AND purged=0 AND deleted_at IS NULL LIMIT 1";
    auto s = db_.prepare(sql.c_str());
    s.bind(accountId).bind(parentId).bind(nameTag).bind(except);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

// Includes trashed children, which purgeSubtree depends on; trashSubtree filters them out itself.
std::vector<Node> DevService::children(const std::string& accountId, const std::string& parentId) {
    std::string sql = std::string("SELECT ") + kNodeColumns +
                      " FROM nodes WHERE account_id=? AND parent_id=? AND purged=0";
    auto s = db_.prepare(sql.c_str());
    s.bind(accountId).bind(parentId);
    std::vector<Node> out;
    while (s.step()) out.push_back(readNode(s));
    return out;
}

// Adds one and then reads the value back in two statements, so the caller must keep other writers
// out in between, or two changes could get the same number. For an unknown account the update
// touches nothing and the read throws.
int64_t DevService::nextSeq(const std::string& accountId) {
    db_.prepare("UPDATE accounts SET last_seq=last_seq+1 WHERE id=?").bind(accountId).run();
    auto s = db_.prepare("SELECT last_seq FROM accounts WHERE id=?");
    s.bind(accountId);
    if (!s.step()) throw unauthorized();
    return s.integer(0);
}

// Replaces the entire row, so pass a fully loaded Node: a field left at its default overwrites the
// stored value. The sequence number isn't assigned here; callers changing a node set seq from
// nextSeq first.
void DevService::saveNode(const std::string& accountId, const Node& n) {
    db_.prepare(
           "INSERT OR REPLACE INTO nodes(account_id,id,parent_id,type,name_enc,name_tag,size,"
           "enc_size,piece_size,content_id,wrapped_key,version,mtime,ctime,deleted_at,purged,seq)"
           " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
        .bind(accountId)
        .bind(n.id)
        .bind(n.parentId)
        .bind(n.type)
        .bind(n.nameEnc)
        .bind(n.nameTag)
        .bind(n.size)
        .bind(n.encSize)
        .bind(n.pieceSize)
        .bind(n.contentId)
        .bind(n.wrappedKey)
        .bind(n.version)
        .bind(n.mtime)
        .bind(n.ctime)
        .bind(n.deletedAt)
        .bind(n.purged)
        .bind(n.seq)
        .run();
}

void DevService::trashSubtree(const std::string& accountId, Node top, int64_t now) {
    // The node and everything live below it go to the trash at one moment.
    std::vector<Node> stack{std::move(top)};
    while (!stack.empty()) {
        Node n = std::move(stack.back());
        stack.pop_back();
        // An item trashed earlier keeps its own deletion time, and the walk doesn't go below it.
        if (!n.live()) continue;
        n.deletedAt = now;
        // Each node gets its own number, parents before their children: with last_seq at 7, a
        // folder holding one file takes 8 and the file 9.
        n.seq = nextSeq(accountId);
        saveNode(accountId, n);
        if (n.isFolder()) {
            for (auto& c : children(accountId, n.id)) stack.push_back(std::move(c));
        }
    }
}

// Marks the node and what lies below it as purged, keeping the rows, and returns the content ids
// of the nodes it marked. No file is deleted here; the ids are in the form removeObjects takes.
std::vector<std::string> DevService::purgeSubtree(const std::string& accountId, Node top,
                                                  int64_t now) {
    std::vector<std::string> freed;
    std::vector<Node> stack{std::move(top)};
    while (!stack.empty()) {
        Node n = std::move(stack.back());
        stack.pop_back();
        // Only purged nodes are skipped, so unlike in trashSubtree the walk goes on through
        // folders that are already in the trash.
        if (n.purged) continue;
        // A node purged without having been trashed gets a deletion time now; one from the trash
        // keeps its earlier time.
        if (!n.deletedAt) n.deletedAt = now;
        n.purged = true;
        n.seq = nextSeq(accountId);
        saveNode(accountId, n);
        if (n.contentId) freed.push_back(*n.contentId);
        if (n.isFolder()) {
            for (auto& c : children(accountId, n.id)) stack.push_back(std::move(c));
        }
    }
    return freed;
}

// Climbs from folderId through the parents. A folder counts as inside itself, so moving a folder
// to a place where this is true would create a cycle. For root/a/b, asking whether b is inside a
// compares b, then a, and returns true on the second step.
bool DevService::isInside(const std::string& accountId, const std::string& folderId,
                          const std::string& ancestorId) {
    std::optional<std::string> cur = folderId;
    // The tree has no cycles; the bound only guards against a damaged database.
    for (int steps = 0; cur && steps < 100000; ++steps) {
        if (*cur == ancestorId) return true;
        auto n = loadNode(accountId, *cur);
        // A broken parent link ends the climb as "not inside", as does running out of steps.
        if (!n) return false;
        cur = n->parentId;
    }
    return false;
}

}  // namespace hcdev
