/*
 * Checks what a URL keeps when it is redacted for the log, and that an observer receives the
 * formatted lines until an empty one replaces it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Log.h"
#include "Platform/LogObserver.h"

TEST(Log, RedactURLDropsSecretsButKeepsThePlace) {
    // The @ in "?x=@y" belongs to the query, so it must not be taken for the end of a user name.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://store.example/obj/1?sig=abc&exp=9", "https://store.example/obj/1"},
        {"https://user:pw@store.example/a#frag", "https://store.example/a"},
        {"http://127.0.0.1:8080/v1/me", "http://127.0.0.1:8080/v1/me"},
        {"https://h/p?x=@y", "https://h/p"},
        {"not a url?secret", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(hc::redactURL(c.in), c.out) << c.in;
}

TEST(Log, AnObserverSeesEachLineUntilItIsRemoved) {
    std::vector<std::string> lines;
    hc::setLogObserver([&](std::string_view line) { lines.emplace_back(line); });
    const hc::Logger log("app.halcyra.test", "probe");
    log.info("one");
    log.error("two");
    // The observer holds a reference to the local vector, so it has to go before the test returns.
    hc::setLogObserver({});
    log.info("three");
    EXPECT_EQ(lines, (std::vector<std::string>{"app.halcyra.test: [probe] one",
                                               "app.halcyra.test: [probe] two"}));
}
