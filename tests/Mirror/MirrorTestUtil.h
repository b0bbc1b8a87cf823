/*
 * Supplies the inputs for the mirror tests and a fixture that owns the mirror under test. Sizes,
 * version and modification time all derive from the seq, so a stored row shows which write it came
 * from. The fixture applies a root folder at seq 1 before each test, then lets a test reach the
 * same file either through the mirror or through a second plain connection.
 */
#pragma once

// A mirror on a real database file in a temporary folder, a key ring, and
// remote nodes with sealed names.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "API/Records.h"
#include "Crypto/HCCrypto.h"
#include "Crypto/KeyRing.h"
#include "Mirror/DriveMirror.h"
#include "Storage/SQLiteDB.h"
#include "common/TestSupport.h"

namespace mirrortest {

// A remote node as the service would send it, its name sealed with `keys`.
inline hc::RemoteNode remote(const hc::KeyRing& keys, std::string id,
                             std::optional<std::string> parent, const std::string& name,
                             int64_t seq, bool folder = false) {
    hc::RemoteNode n;
    n.id = std::move(id);
    n.parentId = std::move(parent);
    n.type = folder ? "folder" : "file";
    n.nameEnc = keys.encryptName(name);
    // The tag covers the parent id as well as the name, with an empty parent id for a parentless
    // node.
    n.nameTag = keys.tag(n.parentId.value_or(""), name);
    // A file at seq 9 gets size 109 and encrypted size 125; a folder has neither size, content id
    // nor wrapped key.
    n.size = folder ? 0 : 100 + seq;
    n.encSize = folder ? 0 : 116 + seq;
    n.pieceSize = 1048576;
    if (!folder) {
        n.contentId = "c-" + n.id;
        n.wrappedKey = "wk-" + n.id;
    }
    n.version = seq;
    n.mtime = 1000 * seq;
    n.ctime = 500;
    n.seq = seq;
    return n;
}

inline hc::RemoteNode folder(const hc::KeyRing& keys, std::string id,
                             std::optional<std::string> parent, const std::string& name,
                             int64_t seq = 1) {
    return remote(keys, std::move(id), std::move(parent), name, seq, true);
}

inline std::vector<std::string> names(const std::vector<hc::LocalNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

inline std::vector<std::string> ids(const std::vector<hc::LocalNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

class MirrorTest : public ::testing::Test {
  protected:
    MirrorTest() : keys(hc::HCCrypto::randomKey()) {}

    void SetUp() override {
        mirror = std::make_unique<hc::DriveMirror>(dir / "drive.sqlite");
        mirror->apply({folder(keys, "root", std::nullopt, "ignored", 1)}, keys);
    }

    // A second connection to the same file, for looking behind the mirror.
    hc::SQLiteDB& raw() {
        // Opened on first use, after SetUp has let the mirror create the file and its tables.
        if (!raw_) raw_ = std::make_unique<hc::SQLiteDB>(dir / "drive.sqlite");
        return *raw_;
    }

    int64_t count(const std::string& sqlTail) {
        return raw()
            .query("SELECT COUNT(*) " + sqlTail, {},
                   [](const hc::SQLiteDB::Row& r) { return r.integer(0); })
            .at(0);
    }

    // Declared first so that it is destroyed last: both database connections close before the
    // folder object goes.
    hctest::TempDir dir;
    hc::KeyRing keys;
    std::unique_ptr<hc::DriveMirror> mirror;

  private:
    std::unique_ptr<hc::SQLiteDB> raw_;
};

}  // namespace mirrortest
