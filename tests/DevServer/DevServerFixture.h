/*
 * Gives each test its own development service and the client steps most of them need: signing in,
 * making folders, uploading and reading the change feed. An upload runs in a fixed order: start a
 * session with the plain size, send the stored bytes in the parts the session dictates, then
 * complete it to get the node. Names, keys and content are readable or pseudo-random substitutes,
 * as no real encryption takes place here. Helpers that return a value record a failure and carry
 * on, so a later error may stem from an earlier one.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/HttpClient.h"

namespace hctest {

// The wall clock in milliseconds since 1970, as the service stamps expiries.
inline int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Sizes of the stored layout, written out here independently of the service.
inline constexpr int64_t kPiece = 1048576;
// One piece of 1,048,576 bytes plus 16 bytes of overhead.
inline constexpr int64_t kStoredPiece = 1048592;

// Adds 16 bytes for each started piece, rounding the piece count up. One byte takes 17, a full
// piece 1,048,592, and 1,048,577 bytes count as two pieces and take 1,048,609. An empty file has
// no pieces and stores nothing.
inline int64_t storedSize(int64_t size) {
    return size <= 0 ? 0 : size + 16 * ((size + kPiece - 1) / kPiece);
}

// Stand-ins for sealed names, tags and keys: base64url text the service can't read.
inline std::string sealedName(const std::string& name) {
    return base64url("sealed:" + name);
}
// The same name gives the same tag each time, and the prefix keeps it different from the sealed
// form of that name.
inline std::string nameTag(const std::string& name) {
    return base64url("tag:" + name);
}

// Deterministic bytes standing in for sealed content.
inline std::string pseudoBytes(std::size_t count, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so the same count and seed give
    // the same bytes on every platform. A test can rebuild the content instead of keeping it.
    std::mt19937 rng(seed);
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// Expects an error answer with the body {"error": code, "message": text, ...}.
inline void expectError(const HttpResponse& r, long status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = r.json();
    // These assertions guard the lookups that follow, which would throw on a body that isn't an
    // object. They also require this function to return void.
    ASSERT_TRUE(j.is_object()) << "not a JSON object: " << r.body;
    ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << r.body;
    EXPECT_EQ(j["error"], code) << r.body;
    ASSERT_TRUE(j.contains("message") && j["message"].is_string()) << r.body;
    EXPECT_FALSE(j["message"].get<std::string>().empty());
}

inline DevServerOptions withArgs(std::vector<std::string> args) {
    DevServerOptions options;
    options.extraArgs = std::move(args);
    return options;
}

// A fresh development service per test, with helpers for the usual steps.
class DevServerTest : public ::testing::Test {
  protected:
    // A test class that needs other server settings passes them from its own constructor, for
    // instance through withArgs.
    explicit DevServerTest(DevServerOptions options = {}) : server(std::move(options)) {}

    HttpClient signIn(const std::string& email = "") {
        auto account = signInWithCode(server.baseURL(), email);
        return HttpClient(server.baseURL(), account.token);
    }

    nlohmann::json makeFolder(const HttpClient& http, const std::string& parent,
                              const std::string& name) {
        auto r = http.post("v1/nodes", {{"parentId", parent},
                                        {"type", "folder"},
                                        {"nameEnc", sealedName(name)},
                                        {"nameTag", nameTag(name)},
                                        {"mtime", 1000}});
        // ASSERT can't be used in a function that returns a value, so a failed request is recorded
        // and its body is still returned.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    nlohmann::json startUpload(const HttpClient& http, const std::string& parent,
                               const std::string& name, int64_t size,
                               const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json body = {
            {"parentId", parent}, {"nameEnc", sealedName(name)}, {"nameTag", nameTag(name)},
            {"size", size},       {"pieceSize", kPiece},         {"wrappedKey", base64url("key")},
            {"mtime", 1234}};
        // Members in extra replace the defaults of the same name or are added to them, so a test
        // can alter a single field.
        body.update(extra);
        auto r = http.post("v1/uploads", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // Sends `stored` cut into the session's parts, in order.
    void sendParts(const HttpClient& http, const nlohmann::json& session,
                   const std::string& stored) {
        // The service decides how the content is cut. Both numbers refer to stored bytes, overhead
        // included, not to the plain file size.
        int64_t partSize = session["partSize"];
        int64_t count = session["partCount"];
        for (int64_t n = 1; n <= count; ++n) {
            // Parts are numbered from 1, so part 1 starts at offset 0 and part 2 at partSize. The
            // last part may be shorter, because substr stops at the end. An offset past the end
            // would throw, so stored must be long enough for partCount.
            std::string part = stored.substr((n - 1) * partSize, partSize);
            auto r = http.putBytes("v1/uploads/" + session["uploadId"].get<std::string>() +
                                       "/parts/" + std::to_string(n),
                                   part);
            // Leaves only this function; a caller such as uploadFile still goes on to complete the
            // upload.
            ASSERT_EQ(r.status, 200) << r.body;
        }
    }

    // A whole upload of a file of `size` bytes; answers the node.
    nlohmann::json uploadFile(const HttpClient& http, const std::string& parent,
                              const std::string& name, int64_t size, unsigned seed = 1) {
        auto session = startUpload(http, parent, name, size);
        // The session was opened with the plain size, while the bytes sent have the larger stored
        // size.
        sendParts(http, session, pseudoBytes(storedSize(size), seed));
        auto r = http.post("v1/uploads/" + session["uploadId"].get<std::string>() + "/complete",
                           nlohmann::json::object());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // With the defaults it reads from the beginning, up to 1000 entries.
    nlohmann::json feed(const HttpClient& http, int64_t since = 0, int limit = 1000) {
        auto r = http.get("v1/changes?limit=" + std::to_string(limit) +
                          "&since=" + std::to_string(since));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // Must stay declared before anon: members are initialised in this order, and anon needs the
    // address of the server. Destruction runs the other way, so the client goes first.
    DevServerProcess server;
    HttpClient anon{server.baseURL()};
};

}  // namespace hctest
