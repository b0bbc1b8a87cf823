// The transport's switches, clocks and helpers, without a service behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "API/APIClient.h"
#include "API/APIError.h"
#include "Direct/DirectTransport.h"
#include "DirectFixture.h"
#include "Support/Clock.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

using hc::DirectTransport;
using namespace std::chrono_literals;

// Nothing listens here; these tests never send a request.
constexpr const char* kServer = "http://127.0.0.1:9/";

// Makes transports that log into the fixture and take their time from its clock, so deadlines of
// an hour are tested without waiting. The two clients show that marks are kept for each server
// apart.
class TransportTest : public ::testing::Test {
  protected:
    // Passing nullopt leaves the switch to the environment; the default of true keeps the other
    // tests independent of it.
    std::shared_ptr<DirectTransport> make(std::optional<bool> enabled = true) {
        DirectTransport::Options options;
        options.enabled = enabled;
        options.log = logs.sink();
        options.now = clock.now();
        return DirectTransport::make(std::move(options));
    }
    // The log and the clock belong to the fixture and so outlive the transports that the test
    // bodies hold.
    LogLines logs;
    SkewClock clock;
    hc::APIClient api{kServer, "token"};
    // Differs from the first client in the port alone, which is enough to count as another server.
    hc::APIClient other{"http://127.0.0.1:10/", "token"};
};

TEST(DirectTransportHelpers, BareETag) {
    // Blanks around the tag go first, then a W/ prefix, then one pair of quotes if both are there.
    // A lone quote or an unclosed one stays. Blanks are not trimmed again after the prefix, so W/
    // "abc" keeps its space and, with it, its quotes.
    const std::pair<const char*, const char*> cases[] = {
        {"\"abc\"", "abc"},   {"  \t\"abc\" \t", "abc"},
        {"W/\"abc\"", "abc"}, {"abc", "abc"},
        {"\"", "\""},         {"   ", ""},
        {"\"a\"b\"", "a\"b"}, {"W/ \"abc\"", " \"abc\""},
        {"W/", ""},           {"\"\"", ""},
        {"\"abc", "\"abc"},
    };
    for (const auto& [tag, bare] : cases) {
        EXPECT_EQ(DirectTransport::bareETag(tag), bare) << "tag: [" << tag << "]";
    }
}

TEST(DirectTransportHelpers, ValidUntilTakesTheMarginOffAPlausibleLifetime) {
    const auto now = DirectTransport::SystemClock::now();
    const int64_t nowMs = hc::Clock::ms(now);
    struct Case {
        int64_t expiresAt;
        std::chrono::seconds kept;  // from now
    };
    // A minute comes off the lifetime: 900 s leaves 840 s. More than two hours, or a time already
    // past, counts as one hour, which leaves 3540 s. A link with 30 s to live ends up 30 s in the
    // past, not at zero. For INT64_MIN a plain subtraction of the current time would overflow.
    const Case cases[] = {
        {nowMs + 900'000, 840s},     // 15 minutes: 14
        {nowMs + 7'200'000, 7140s},  // exactly two hours: kept
        {nowMs + 7'200'001, 3540s},  // beyond two hours: one hour
        {nowMs - 1, 3540s},          // past: one hour
        {0, 3540s},                  // missing: one hour
        {nowMs + 30'000, -30s},      // under the margin: already past
        {INT64_MIN, 3540s},          // out of range
        {INT64_MAX, 3540s},
    };
    for (const auto& c : cases) {
        const auto got = DirectTransport::validUntil(c.expiresAt, now);
        const auto expected = now + c.kept;
        // The expiry is given in whole milliseconds while now may be finer, so the two can differ
        // by a fraction of a millisecond.
        EXPECT_LE(std::chrono::abs(got - expected), 1ms) << "expiresAt " << c.expiresAt;
    }
}

TEST(DirectTransportHelpers, OnlyHttpsOrLoopbackHttpURLsAreUsed) {
    const std::pair<const char*, bool> cases[] = {
        {"https://storage.example.net/o/1?sig=x", true},
        {"http://127.0.0.1:8080/o/1?sig=x", true},
        {"http://localhost/o", true},
        {"http://cdn.LOCALHOST/o", true},
        {"http://localhost./o", false},
        {"http://cdn.localhost./o", false},
        {"http://[::1]:99/o", true},
        {"HTTPS://storage.example.net/o", true},
        {"http://storage.example.net/o/1?sig=x", false},
        {"http://10.0.0.1/o", false},
        {"ftp://127.0.0.1/o", false},
        {"file:///etc/passwd", false},
        {"/relative/path", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [url, usable] : cases) {
        EXPECT_EQ(DirectTransport::isUsableURL(url), usable) << url;
    }
}

TEST(DirectTransportHelpers, RedactURLsKeepsNoQueryString) {
    // Besides the query, the user name, password and fragment go too. In the last text the closing
    // parenthesis is not part of the link and stays, and the capitals of HTTP are kept as written.
    const std::pair<const char*, const char*> cases[] = {
        {"no links here", "no links here"},
        {"GET http://127.0.0.1:1/storage/objects/c?expires=1&sig=SECRET failed",
         "GET http://127.0.0.1:1/storage/objects/c failed"},
        {"(https://u:pw@h/p#frag) and HTTP://h/q?x=1", "(https://h/p) and HTTP://h/q"},
    };
    for (const auto& [text, redacted] : cases) {
        EXPECT_EQ(DirectTransport::redactURLs(text), redacted);
    }
}

TEST(DirectTransportHelpers, CancellationIsTheTaskErrorOrACancelledTransfer) {
    EXPECT_TRUE(DirectTransport::isCancellation(hc::CancellationError()));
    EXPECT_TRUE(
        DirectTransport::isCancellation(hc::TransportError(hc::TransportError::Code::cancelled)));
    EXPECT_FALSE(
        DirectTransport::isCancellation(hc::TransportError(hc::TransportError::Code::timedOut)));
    // Neither a status of 499 nor the word Cancelled in a message counts; the type of the error
    // and the transfer code decide.
    EXPECT_FALSE(DirectTransport::isCancellation(hc::APIError(499, "x", "y")));
    EXPECT_FALSE(DirectTransport::isCancellation(std::runtime_error("Cancelled")));
    EXPECT_TRUE(DirectTransport::isCancellation(std::make_exception_ptr(hc::CancellationError())));
    // An empty exception pointer holds no error, so the answer is false; rethrowing it to look
    // inside would not be allowed.
    EXPECT_FALSE(DirectTransport::isCancellation(std::exception_ptr()));
}

TEST_F(TransportTest, EnabledFollowsTheEnvironmentUnlessGiven) {
    // Just the exact value 0 turns direct transfers off. An empty value, false and 00 all leave
    // them on.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"0", false}, {"", true}, {"false", true}, {"1", true}, {"00", true},
    };
    for (const auto& [value, enabled] : cases) {
        // Set before the transport is made, since that is when the variable is read.
        ScopedEnv env("HC_DIRECT", value);
        auto t = make(std::nullopt);
        EXPECT_EQ(t->enabled(), enabled) << value.value_or("(absent)");
        EXPECT_EQ(t->isSupported(api), enabled);
        EXPECT_EQ(t->readsAllowed(api), enabled);
        // Given in code, the environment is not read.
        EXPECT_TRUE(make(true)->enabled());
        // Also checked in the rounds where the variable would turn transfers on, so the option
        // wins both ways.
        EXPECT_FALSE(make(false)->isSupported(api));
    }
}

// Run only as a child process by DirectTransportShared.ReadsHC_DIRECTWhenMade.
TEST(DirectTransportChild, DISABLED_ReportsTheSharedTransport) {
    auto shared = DirectTransport::shared();
    // Two calls give the same instance, so it keeps the setting it was made with.
    EXPECT_EQ(shared, DirectTransport::shared());
    hc::APIClient client(kServer);
    // The parent test looks for this exact text in the output, so both have to be changed
    // together.
    std::printf("shared: enabled=%d supported=%d reads=%d\n", shared->enabled() ? 1 : 0,
                shared->isSupported(client) ? 1 : 0, shared->readsAllowed(client) ? 1 : 0);
    std::fflush(stdout);
}

// Needs a child process for each value, because the shared transport is made once in a process and
// would keep the first setting.
TEST(DirectTransportShared, ReadsHC_DIRECTWhenMade) {
    const std::pair<const char*, const char*> cases[] = {
        {"HC_DIRECT=0", "shared: enabled=0 supported=0 reads=0"},
        {"HC_DIRECT=no", "shared: enabled=1 supported=1 reads=1"},
    };
    for (const auto& [env, expected] : cases) {
        // The second flag is needed because the name of the child test starts with DISABLED_,
        // which gtest otherwise skips.
        ChildProcess child({selfExecutable(), "--gtest_filter=DirectTransportChild.*",
                            "--gtest_also_run_disabled_tests"},
                           {env});
        const std::string out = child.readAll(30s);
        // Searches inside the output because gtest prints its own lines around the one that
        // matters.
        EXPECT_NE(out.find(expected), std::string::npos) << env << "\n" << out;
        // gtest exits with 0 only when its tests passed, so a failed check inside the child shows
        // up here as well.
        EXPECT_EQ(child.wait(30s), 0) << out;
    }
}

TEST_F(TransportTest, MarkUnsupportedLogsOnceAndMovesTheDeadline) {
    auto t = make();
    EXPECT_TRUE(t->isSupported(api));
    EXPECT_FALSE(t->unsupportedUntil(api).has_value());

    // Without a reason the line says that the server has no direct transfers.
    t->markUnsupported(api, std::nullopt);
    const auto first = t->unsupportedUntil(api);
    ASSERT_TRUE(first);
    // The time is read again after the mark was set, so a second of slack is allowed.
    EXPECT_LE(std::chrono::abs(*first - (t->now() + 3600s)), 1s);
    EXPECT_FALSE(t->isSupported(api));
    EXPECT_FALSE(t->readsAllowed(api));
    // Another server is not touched.
    EXPECT_TRUE(t->isSupported(other));

    clock.advance(600s);
    t->markUnsupported(api, "storage refused fresh upload links");
    // The second mark moves the end to an hour from now, 4200 s after the first mark and not 3600
    // s.
    EXPECT_LE(std::chrono::abs(*t->unsupportedUntil(api) - (t->now() + 3600s)), 1s);
    // The second reason is missing here: while a server is already off, another mark moves the
    // deadline but writes no line.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{std::string(kServer) + " has no direct transfers" +
                                        "; using the server for content for the next hour"}));

    // On again by itself when the hour has passed; a new turn-off logs again.
    clock.advance(3601s);
    EXPECT_TRUE(t->isSupported(api));
    EXPECT_TRUE(t->readsAllowed(api));
    t->markUnsupported(api, "storage refused a fresh download link");
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[1],
              "storage refused a fresh download link; using the server for content for the next "
              "hour");
}

TEST_F(TransportTest, PauseReadsLeavesUploadsOn) {
    auto t = make();
    t->pauseReads(api, "The network connection was lost.");
    // Comes while the first pause is running, so its reason must not show up in the log below.
    t->pauseReads(api, "again");
    EXPECT_TRUE(t->isSupported(api));
    EXPECT_FALSE(t->readsAllowed(api));
    EXPECT_TRUE(t->readsAllowed(other));
    ASSERT_TRUE(t->readsPausedUntil(api));
    EXPECT_LE(std::chrono::abs(*t->readsPausedUntil(api) - (t->now() + 300s)), 1s);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"Reading through the server for 300 s: storage couldn't "
                                        "be reached (The network connection was lost.)"}));
    clock.advance(299s);
    EXPECT_FALSE(t->readsAllowed(api));
    // Makes 301 s in all, just past the end of the pause.
    clock.advance(2s);
    EXPECT_TRUE(t->readsAllowed(api));
}

TEST_F(TransportTest, LogLinesCarryNoQueryString) {
    auto t = make();
    // Transfer errors can quote the whole download link, and its query string holds the signature.
    t->pauseReads(api, "GET http://127.0.0.1:5/storage/objects/c?expires=9&sig=SECRET");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].find("SECRET"), std::string::npos) << logs.lines()[0];
    // The path has to survive, so that the line still tells which object was meant.
    EXPECT_NE(logs.lines()[0].find("http://127.0.0.1:5/storage/objects/c"), std::string::npos);
}

TEST_F(TransportTest, ContentURLCacheForgetsOnlyTheGivenURLAndPrunesExpiredEntries) {
    auto t = make();
    const auto later = t->now() + 600s;
    t->storeContentURL(api, "c1", "http://127.0.0.1:1/new", later);
    // Naming a URL drops the entry only if it is still that one. A reader refused with an old URL
    // thus can't throw away the newer one that another reader has stored since.
    t->forgetContentURL(api, "c1", std::string("http://127.0.0.1:1/old"));
    EXPECT_EQ(t->cachedContentURLCount(), 1u);
    // Cached and fresh: answered without asking the server (nothing listens there).
    EXPECT_EQ(t->contentURL(api, "c1"), std::optional<std::string>("http://127.0.0.1:1/new"));
    t->forgetContentURL(api, "c1", std::string("http://127.0.0.1:1/new"));
    EXPECT_EQ(t->cachedContentURLCount(), 0u);
    t->storeContentURL(api, "c1", "http://127.0.0.1:1/new", later);
    // Without a URL the entry goes whatever it holds.
    t->forgetContentURL(api, "c1", std::nullopt);
    EXPECT_EQ(t->cachedContentURLCount(), 0u);

    // 4097 entries, 10 of them expired: the next store drops those 10.
    const auto past = t->now() - 1s;
    // The count of 4097 afterwards shows that the expired entries are not dropped while the table
    // fills up.
    for (int i = 0; i < 4097; ++i) {
        t->storeContentURL(api, "k" + std::to_string(i), "http://127.0.0.1:1/" + std::to_string(i),
                           i < 10 ? past : later);
    }
    EXPECT_EQ(t->cachedContentURLCount(), 4097u);
    t->storeContentURL(api, "new", "http://127.0.0.1:1/x", later);
    // 4097 minus the 10 expired ones plus the new one.
    EXPECT_EQ(t->cachedContentURLCount(), 4088u);
    // At the limit without expired entries the table keeps growing.
    t->storeContentURL(api, "newer", "http://127.0.0.1:1/y", later);
    EXPECT_EQ(t->cachedContentURLCount(), 4089u);
}

TEST_F(TransportTest, SessionIsItsOwn) {
    auto a = make();
    auto b = make();
    // Compares addresses while both transports are alive, so equal addresses would mean one shared
    // session.
    EXPECT_NE(&a->session(), &b->session());
    EXPECT_EQ(a->session().configuration().maxConnectionsPerHost, 16u);
    EXPECT_EQ(a->session().configuration().resourceTimeout, std::chrono::seconds(1800));
}

}  // namespace
}  // namespace hctest
