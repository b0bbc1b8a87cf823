// Meta keys, transfers, pins, pending uploads and share links of the mirror.
// None of these throws: readers answer empty on a database error and writers
// drop the error.

#include <charconv>

#include "Mirror/DriveMirror.h"
#include "Mirror/MirrorFallback.h"
#include "Platform/HCNotify.h"
#include "Support/Clock.h"

namespace hc {

namespace {

using Value = SQLiteDB::Value;
using Row = SQLiteDB::Row;
using mirror_detail::ignoringErrors;
using mirror_detail::orEmpty;

// Measured from a row's last update, not its creation, so a transfer that ran for days and has
// just finished still stays for a full day.
constexpr int64_t kFinishedRowLifetimeMs = 86'400'000;  // 24 h
constexpr int64_t kStalledAfterMs = 600'000;            // 10 min
constexpr int kMaxPinWalk = 256;

// Shared by setMeta and setCursorChecked. An existing key gets the new value in place, so no
// caller has to look first whether the key is there.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// upsertTransfer binds its ten values in the order of this column list, so a new column needs its
// value at the same position there. It also belongs in the update part if later writes are to
// change it.
constexpr std::string_view kUpsertTransfer =
    "INSERT INTO transfers(id,node_id,name,kind,total,done,state,error,updated_at,created_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?)\n"
    "ON CONFLICT(id) DO UPDATE SET node_id=excluded.node_id, name=excluded.name, "
    "total=excluded.total, done=excluded.done,\n"
    "  state=excluded.state, error=excluded.error, updated_at=excluded.updated_at";

// One list for reading and writing: uploadFromRow reads these columns by position and
// savePendingUpload binds its values in the same order. A change here must be made in both, and in
// the number of placeholders.
constexpr std::string_view kUploadColumns =
    "local_key,upload_id,content_id,wrapped_key,node_id,parent_id,name,size,created_at";

// The descending order is more than presentation: shareForNode takes the first match as the newest
// link. The column positions are those shareFromRow reads.
constexpr std::string_view kSelectShares =
    "SELECT id,node_id,name,link,created_at,expires_at FROM shares ORDER BY created_at DESC";

// A signed 64-bit decimal: an optional "+" or "-", then one or more digits and
// nothing else. Anything else, or a value out of range, is 0.
int64_t parseCursor(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The plus sign has to be taken off by hand because std::from_chars accepts a leading minus
    // only.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    // Checking the digits apart from the sign refuses a second sign: "+-5" leaves "-5" here and
    // gives 0, where from_chars alone would read it as -5.
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    // Parse with the sign so that the lowest value fits.
    std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
    int64_t value = 0;
    auto [end, ec] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Overflow shows up in ec: "9223372036854775808", one above the highest value, gives 0, while
    // "-9223372036854775808" is accepted.
    if (ec != std::errc() || end != signedText.data() + signedText.size()) return 0;
    return value;
}

// Reads by position, so the order must match the SELECT in transfers(). A kind or state text that
// has no enum value is read as upload or queued instead of failing the whole list.
TransferRecord transferFromRow(const Row& r) {
    TransferRecord t;
    t.id = r.text(0);
    t.nodeId = r.textOrNil(1);
    t.name = r.text(2);
    t.kind = TransferRecord::kindFromRawValue(r.text(3)).value_or(TransferRecord::Kind::upload);
    t.total = r.integer(4);
    t.done = r.integer(5);
    t.state = TransferRecord::stateFromRawValue(r.text(6)).value_or(TransferRecord::State::queued);
    t.error = r.textOrNil(7);
    t.updatedAt = r.integer(8);
    t.createdAt = r.integer(9);
    return t;
}

DriveMirror::PendingUpload uploadFromRow(const Row& r) {
    DriveMirror::PendingUpload u;
    u.localKey = r.text(0);
    u.uploadId = r.text(1);
    u.contentId = r.text(2);
    u.wrappedKey = r.text(3);
    u.nodeId = r.textOrNil(4);
    u.parentId = r.text(5);
    u.name = r.text(6);
    u.size = r.integer(7);
    u.createdAt = r.integer(8);
    return u;
}

// Fills the struct in the order of its members, which is also the column order of kSelectShares. A
// NULL in expires_at becomes an absent value, meaning the link never expires.
DriveShareLink shareFromRow(const Row& r) {
    return DriveShareLink{r.text(0), r.text(1),    r.text(2),
                          r.text(3), r.integer(4), r.integerOrNil(5)};
}

}  // namespace

// ---- meta keys ----

std::optional<std::string> DriveMirror::metaChecked(std::string_view key) const {
    // The key is unique in the table, so there is at most one row. A stored empty string comes
    // back as a present, empty value, distinct from the nothing given for a missing key.
    auto rows = db_->queryKept("SELECT value FROM meta WHERE key=?", {Value(key)},
                               [](const Row& r) { return r.text(0); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<std::string> DriveMirror::meta(std::string_view key) const {
    return orEmpty<std::optional<std::string>>([&] { return metaChecked(key); });
}

std::optional<std::string> DriveMirror::storedAccountIdChecked() const {
    return metaChecked("accountId");
}

std::optional<std::string> DriveMirror::storedAccountId() const {
    return meta("accountId");
}

void DriveMirror::setMeta(std::string_view key, const std::optional<std::string>& value) {
    ignoringErrors([&] {
        if (value) {
            db_->runKept(kUpsertMeta, {Value(key), Value(*value)});
        } else {
            db_->run("DELETE FROM meta WHERE key=?", {Value(key)});
        }
    });
}

// A database error also ends as 0 here, because meta() hides it. Code that must tell a fresh
// mirror from an unreadable one needs metaChecked.
int64_t DriveMirror::cursor() const {
    std::optional<std::string> text = meta("cursor");
    return text ? parseCursor(*text) : 0;
}

void DriveMirror::setCursor(int64_t cursor) {
    ignoringErrors([&] { setCursorChecked(cursor); });
}

void DriveMirror::setCursorChecked(int64_t cursor) {
    db_->runKept(kUpsertMeta, {Value("cursor"), Value(std::to_string(cursor))});
}

// ---- transfers ----

void DriveMirror::upsertTransfer(const TransferRecord& t, bool notify) {
    ignoringErrors([&] {
        db_->run(kUpsertTransfer, {Value(t.id), Value::t(t.nodeId), Value(t.name),
                                   Value(TransferRecord::rawValue(t.kind)), Value(t.total),
                                   Value(t.done), Value(TransferRecord::rawValue(t.state)),
                                   Value::t(t.error), Value(t.updatedAt), Value(t.createdAt)});
    });
    // Outside the guarded block, so a dropped write doesn't keep listeners from being told.
    if (notify) HCNotify::post(HCNotify::transfers);
}

std::vector<TransferRecord> DriveMirror::transfers(bool activeOnly, int64_t limit) const {
    std::string sql =
        "SELECT id,node_id,name,kind,total,done,state,error,updated_at,created_at FROM transfers";
    if (activeOnly) sql += " WHERE state IN ('queued','active','waiting','paused')";
    // The comparison yields 1 for active rows and 0 for the rest, so descending order puts the
    // active ones on top; updated_at then sorts within each group. In SQLite a negative limit
    // means no limit.
    sql += " ORDER BY (state='active') DESC, updated_at DESC LIMIT ?";
    return orEmpty<std::vector<TransferRecord>>(
        [&] { return db_->query(sql, {Value(limit)}, transferFromRow); });
}

// The two steps are guarded separately, so a failed delete doesn't stop the marking. The marking
// leaves updated_at alone: a row still active after 25 h without an update is passed over by the
// delete, becomes failed, and is deleted by the next call. Paused rows are left as they are,
// however old.
void DriveMirror::pruneTransfers() {
    ignoringErrors([&] {
        db_->run("DELETE FROM transfers WHERE state IN ('done','failed') AND updated_at < ?",
                 {Value(Clock::nowMs() - kFinishedRowLifetimeMs)});
    });
    ignoringErrors([&] {
        db_->run(
            "UPDATE transfers SET state='failed', error='Interrupted' WHERE state IN "
            "('active','queued','waiting') AND updated_at < ?",
            {Value(Clock::nowMs() - kStalledAfterMs)});
    });
}

void DriveMirror::clearFinishedTransfers() {
    ignoringErrors([&] { db_->run("DELETE FROM transfers WHERE state IN ('done','failed')"); });
    HCNotify::post(HCNotify::transfers);
}

// ---- pins ----

bool DriveMirror::isPinned(std::string_view id) const {
    return orEmpty<bool>([&] {
        return !db_->query("SELECT 1 FROM pins WHERE id=?", {Value(id)},
                           [](const Row& r) { return r.integer(0); })
                    .empty();
    });
}

void DriveMirror::setPinned(std::string_view id, bool pinned) {
    ignoringErrors([&] {
        if (pinned) {
            // Pinning an id again writes a fresh time, which moves it to the front of pinnedIds.
            db_->run("INSERT OR REPLACE INTO pins(id,pinned_at) VALUES(?,?)",
                     {Value(id), Value(Clock::nowMs())});
        } else {
            db_->run("DELETE FROM pins WHERE id=?", {Value(id)});
        }
    });
}

std::vector<std::string> DriveMirror::pinnedIds() const {
    return orEmpty<std::vector<std::string>>([&] {
        return db_->query("SELECT id FROM pins ORDER BY pinned_at DESC", {},
                          [](const Row& r) { return r.text(0); });
    });
}

std::set<std::string> DriveMirror::pinnedIdSet() const {
    std::vector<std::string> ids = pinnedIds();
    return {ids.begin(), ids.end()};
}

// Climbs from the node to its parents and stops at the first pin. For a file in a pinned folder,
// step 0 finds no pin on the file and step 1 finds the folder's. An unknown id or a node without a
// parent ends the climb with false, and the step limit ends it when parent ids form a cycle.
bool DriveMirror::isEffectivelyPinned(std::string_view id) const {
    std::string current(id);
    for (int step = 0; step < kMaxPinWalk; ++step) {
        if (isPinned(current)) return true;
        std::optional<LocalNode> n = node(current);
        if (!n || !n->parentId) return false;
        current = *n->parentId;
    }
    return false;
}

// ---- pending uploads ----

std::optional<DriveMirror::PendingUpload> DriveMirror::pendingUpload(
    std::string_view localKey) const {
    return orEmpty<std::optional<PendingUpload>>([&]() -> std::optional<PendingUpload> {
        auto rows =
            db_->query("SELECT " + std::string(kUploadColumns) + " FROM uploads WHERE local_key=?",
                       {Value(localKey)}, uploadFromRow);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

std::vector<DriveMirror::PendingUpload> DriveMirror::pendingUploads(
    std::string_view localKeyPrefix) const {
    // Reads the whole table and filters in memory. An empty prefix keeps every row.
    std::vector<PendingUpload> all = orEmpty<std::vector<PendingUpload>>([&] {
        return db_->query("SELECT " + std::string(kUploadColumns) + " FROM uploads", {},
                          uploadFromRow);
    });
    // Matched on the text, so "%" and "_" in a key have no pattern meaning.
    std::erase_if(all,
                  [&](const PendingUpload& u) { return !u.localKey.starts_with(localKeyPrefix); });
    return all;
}

void DriveMirror::savePendingUpload(const PendingUpload& u) {
    ignoringErrors([&] {
        // Writes all nine columns, so createdAt is stored as the caller passes it, unlike
        // upsertTransfer, which keeps the first creation time.
        db_->run("INSERT OR REPLACE INTO uploads(" + std::string(kUploadColumns) +
                     ") VALUES(?,?,?,?,?,?,?,?,?)",
                 {Value(u.localKey), Value(u.uploadId), Value(u.contentId), Value(u.wrappedKey),
                  Value::t(u.nodeId), Value(u.parentId), Value(u.name), Value(u.size),
                  Value(u.createdAt)});
    });
}

void DriveMirror::removePendingUpload(std::string_view localKey) {
    ignoringErrors([&] { db_->run("DELETE FROM uploads WHERE local_key=?", {Value(localKey)}); });
}

// ---- share links ----

std::vector<DriveShareLink> DriveMirror::shares() const {
    return orEmpty<std::vector<DriveShareLink>>(
        [&] { return db_->query(kSelectShares, {}, shareFromRow); });
}

std::optional<DriveShareLink> DriveMirror::shareForNode(std::string_view nodeId) const {
    const int64_t now = Clock::nowMs();
    for (DriveShareLink& link : shares()) {
        // The expiry moment itself counts as expired: with expiresAt 1000, the link is found at
        // 999 and no longer at 1000. sharedNodeIds applies the same limit in SQL, and the two must
        // agree. Moving out of the link is fine because the list is a temporary of this loop.
        if (link.nodeId == nodeId && (!link.expiresAt || now < *link.expiresAt))
            return std::move(link);
    }
    return std::nullopt;
}

std::set<std::string> DriveMirror::sharedNodeIds() const {
    return orEmpty<std::set<std::string>>([&] {
        auto ids =
            db_->query("SELECT node_id FROM shares WHERE expires_at IS NULL OR expires_at > ?",
                       {Value(Clock::nowMs())}, [](const Row& r) { return r.text(0); });
        // The set folds several valid links of one node into a single id.
        return std::set<std::string>(ids.begin(), ids.end());
    });
}

void DriveMirror::saveShare(const DriveShareLink& s) {
    ignoringErrors([&] {
        db_->run(
            "INSERT OR REPLACE INTO shares(id,node_id,name,link,created_at,expires_at) "
            "VALUES(?,?,?,?,?,?)",
            {Value(s.id), Value(s.nodeId), Value(s.name), Value(s.link), Value(s.createdAt),
             Value::i(s.expiresAt)});
    });
}

void DriveMirror::removeShare(std::string_view id) {
    ignoringErrors([&] { db_->run("DELETE FROM shares WHERE id=?", {Value(id)}); });
}

}  // namespace hc
