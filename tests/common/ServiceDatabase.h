#pragma once

// The development service's database, edited as a hostile service would
// edit its own: a node's columns changed behind the client's back, handed
// out again by the change feed. For tests of what the client does with
// records it can't trust.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Storage/SQLiteDB.h"

namespace hctest {

class ServiceDatabase {
  public:
    using Value = hc::SQLiteDB::Value;

    // The database of the service whose data folder is `dataDir`.
    explicit ServiceDatabase(const std::filesystem::path& dataDir)
        : db_(dataDir / "state.sqlite") {}

    // Sets columns of the node `id` (`assignments` is the SQL of a SET list,
    // e.g. "size=?", with `values` for its parameters) and gives it the
    // account's next sequence number, so that the change feed hands it out
    // again after everything the client has seen. Throws unless exactly one
    // node changed.
    void editNode(const std::string& id, const std::string& assignments,
                  std::vector<Value> values = {}) {
        db_.transaction([&] {
            const std::string account = text("SELECT account_id FROM nodes WHERE id=?", {id});
            db_.run("UPDATE accounts SET last_seq=last_seq+1 WHERE id=?", {account});
            values.emplace_back(account);
            values.emplace_back(id);
            const int64_t changed =
                db_.run("UPDATE nodes SET " + assignments +
                            ", seq=(SELECT last_seq FROM accounts WHERE id=?) WHERE id=?",
                        values);
            if (changed != 1) throw std::runtime_error("no node " + id + " to edit");
        });
    }

    // One column of one node, as text.
    std::string column(const std::string& id, const std::string& name) {
        return text("SELECT " + name + " FROM nodes WHERE id=?", {id});
    }

  private:
    std::string text(const std::string& sql, const std::vector<Value>& params) {
        auto rows = db_.query(sql, params, [](const hc::SQLiteDB::Row& r) { return r.text(0); });
        if (rows.empty()) throw std::runtime_error("no row for: " + sql);
        return rows.front();
    }

    hc::SQLiteDB db_;
};

}  // namespace hctest
