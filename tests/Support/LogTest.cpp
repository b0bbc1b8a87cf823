#include <gtest/gtest.h>

#include "Platform/Log.h"

TEST(Log, RedactURLDropsSecretsButKeepsThePlace) {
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
