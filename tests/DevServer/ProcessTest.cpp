// Starting, stopping and restarting the service as a program.
#include <signal.h>

#include <regex>

#include "DevServerFixture.h"

namespace hctest {
namespace {

TEST(DevServerProcessTest, PrintsOneLoopbackURLAndStopsCleanlyOnSignals) {
    // Each signal gets a process of its own, since the first one has ended by the time the second
    // signal is tried.
    for (int sig : {SIGTERM, SIGINT}) {
        DevServerProcess server;
        // The pattern wants a port without a leading zero, so the URL must name the port really
        // bound and not the 0 of "pick any". The final slash matters too: the tests append paths
        // such as "r/" straight to this URL.
        EXPECT_TRUE(
            std::regex_match(server.baseURL(), std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/)")))
            << server.baseURL();
        HttpClient http(server.baseURL());
        EXPECT_EQ(http.get("").status, 200);
        EXPECT_EQ(server.stop(sig), 0) << "signal " << sig;
        // Once stopped, nothing answers at that address.
        EXPECT_EQ(http.get("").status, 0);
    }
}

// The arguments after the script become $0 and $1, so both paths reach the service quoted,
// whatever characters they hold. The one-second sleep keeps the shell alive while the service
// starts; after it the service has lost its parent and must end by itself.
TEST(DevServerProcessTest, ExitWithParentStopsWhenTheStarterIsGone) {
    TempDir dir;
    // The shell starts the service in the background and exits soon after.
    ChildProcess shell(
        {"/bin/sh", "-c", "\"$0\" --listen 127.0.0.1:0 --data \"$1\" --exit-with-parent & sleep 1",
         buildPath("DevServer/halcyra-devserver").string(), (dir.path() / "data").string()});
    // The background service inherits the shell's output, so its URL line can be read through the
    // shell's pipe.
    auto url = shell.readLine(std::chrono::seconds(20));
    // Fatal on failure, because the URL is dereferenced below. rfind with position 0 is a plain
    // "starts with" test.
    ASSERT_TRUE(url && url->rfind("http://", 0) == 0);
    // The output closes once both the shell and the service have ended.
    EXPECT_EQ(shell.readLine(std::chrono::seconds(20)), std::nullopt);
    // Asks the address itself, so the result doesn't rest on the closed output alone.
    EXPECT_EQ(HttpClient(*url).get("").status, 0);
}

TEST(DevServerProcessTest, StatePersistsAcrossARestartOnTheSameDataFolder) {
    TempDir dir;
    DevAccount account;
    std::string folderId;
    {
        DevServerOptions options;
        options.dataDir = dir.path();
        // Lives in this inner block, so the first process is gone before the second opens the same
        // folder.
        DevServerProcess first(options);
        account = signInWithCode(first.baseURL());
        HttpClient http(first.baseURL(), account.token);
        auto r = http.post("v1/nodes", {{"parentId", "root"},
                                        {"type", "folder"},
                                        {"nameEnc", sealedName("Kept")},
                                        {"nameTag", nameTag("Kept")},
                                        {"mtime", 5}});
        ASSERT_EQ(r.status, 200) << r.body;
        folderId = r.json()["id"];
        // Must have ended properly before the restart, or the test would say nothing about state
        // left by a clean stop.
        ASSERT_EQ(first.stop(), 0);
    }
    DevServerOptions options;
    options.dataDir = dir.path();
    DevServerProcess second(options);
    // The address comes from the second process, the token from the first: a 200 below proves that
    // sign-ins are kept in the data folder.
    HttpClient http(second.baseURL(), account.token);
    auto me = http.get("v1/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json()["account"]["id"], account.accountId);
    auto changes = http.get("v1/changes?limit=100&since=0").json();
    // One node was there before "Kept" was made, which makes two, with "Kept" in second place.
    ASSERT_EQ(changes["nodes"].size(), 2u);
    EXPECT_EQ(changes["nodes"][1]["id"], folderId);
    // Sequence numbers go on from where they were.
    auto r = http.post("v1/nodes", {{"parentId", "root"},
                                    {"type", "folder"},
                                    {"nameEnc", sealedName("Next")},
                                    {"nameTag", nameTag("Next")},
                                    {"mtime", 5}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Two changes came before the restart, so this one is number 3. A counter kept only in memory
    // would start again lower.
    EXPECT_EQ(r.json()["seq"], 3);
}

TEST(DevServerProcessTest, RefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
    };
    TempDir dir;
    std::string program = buildPath("DevServer/halcyra-devserver").string();
    // Each line has one thing wrong. 99999 is above 65535, the highest TCP port, and a timeout of
    // 0 is refused just as a negative quota is.
    std::vector<Case> cases = {
        {{}},                                                      // no --data
        {{"--data", dir.path().string(), "--listen", "nocolon"}},  // bad address
        {{"--data", dir.path().string(), "--listen", "127.0.0.1:99999"}},
        {{"--data", dir.path().string(), "--quota", "-5"}},
        {{"--data", dir.path().string(), "--client-timeout-ms", "0"}},
        {{"--data", dir.path().string(), "--unknown"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv);
        // Nothing may be printed here, above all no URL that a starter would take for a running
        // service. The output is read to its end before the wait, so the child can't block on a
        // full pipe.
        EXPECT_EQ(child.readAll(std::chrono::seconds(10)), "");
        // Exit status 2 is what a starter can tell a bad command line by.
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 2);
    }
}

// Without --dev the code is never answered; it goes only to the service's log,
// from which the sign-in can still be completed.
TEST(DevServerProcessTest, WithoutDevModeTheCodeOnlyReachesTheLog) {
    // Declared before the server, so it is destroyed after it and the log's folder outlasts the
    // process.
    TempDir dir;
    auto log = dir / "service.log";
    DevServerOptions options;
    options.dev = false;
    options.logFile = log;
    DevServerProcess server(options);
    HttpClient http(server.baseURL());
    auto start = http.post("v1/auth/start", {{"email", "nodev@example.com"}});
    ASSERT_EQ(start.status, 200) << start.body;
    auto s = start.json();
    EXPECT_FALSE(s.contains("devCode")) << start.body;
    // One member, the challengeId: the answer must not give the code away under some other name
    // either.
    EXPECT_EQ(s.size(), 1u) << start.body;

    std::smatch m;
    // The match below points into this string, so it needs a name and must outlive m. Reading at
    // once also requires that the service writes the line before it answers the start call.
    std::string text = readFile(log);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("nodev@example.com: ([0-9]{6})"))) << text;
    auto verify = http.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                               {"code", m[1].str()},
                                               {"deviceName", "Desk"},
                                               {"platform", "Linux"}});
    ASSERT_EQ(verify.status, 200) << verify.body;
    EXPECT_EQ(verify.json()["account"]["email"], "nodev@example.com");
    // The browser road's start never answers a code either.
    auto link = http.post("v1/auth/link", {{"deviceName", "Mac"}, {"platform", "Linux"}}).json();
    auto linked = http.post("v1/auth/start",
                            {{"email", "nodev@example.com"}, {"linkSession", link["session"]}});
    ASSERT_EQ(linked.status, 200) << linked.body;
    EXPECT_FALSE(linked.json().contains("devCode"));
}

}  // namespace
}  // namespace hctest
