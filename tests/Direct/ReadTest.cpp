// Ranged reads of sealed content against the development service: straight
// from storage when allowed, and through the server whenever that fails.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "API/APIError.h"
#include "DirectFixture.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

using hc::DirectRead::readContent;
using hc::HCCrypto::ByteRange;
using namespace std::chrono_literals;

// Starts with a semicolon because the cases append it to a reason, such as a refused link or a
// server without direct transfers, to form the whole logged line.
const std::string kOffForAnHour = "; using the server for content for the next hour";

// Both ends of a range are included, so the length is hi - lo + 1: {5, 9} gives five bytes and {0,
// 0} gives one. A lo beyond the end of the string makes substr throw.
std::string slice(const std::string& bytes, const ByteRange& r) {
    return bytes.substr(static_cast<std::size_t>(r.lo), static_cast<std::size_t>(r.hi - r.lo + 1));
}

// Gives each test a signed-in client, one stored file and a transport. A read returns the same
// bytes whichever way it went, so the tests check the bytes with expectRead and the route with
// counts.
class DirectReadTest : public DirectTest {
  public:
    // Requests for this file's content so far.
    struct Counts {
        // Cases fill this by position: {2, 2, 1} means two requests for a download URL, two to
        // storage and one for the content through the server.
        std::size_t urls, storage, server;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

  protected:
    void SetUp() override {
        // The override replaces the base set-up, so that has to be called by hand, and before the
        // sign-in that uses the service.
        DirectTest::SetUp();
        api = service().signIn();
        file = storeFile(*api, 3 * kPiece + 500, 21);  // four pieces
        direct = makeTransport();
    }

    // The totals run from the last clearRequests, so later checks in a test include the earlier
    // reads. The storage pattern asks for a query string, which the download URLs carry.
    Counts counts(TestService& s) {
        return {s.received("GET", "/v1/content/" + file.contentId + "/url").size(),
                s.received("GET", "/storage/objects/" + file.contentId + "\\?.*").size(),
                s.received("GET", "/v1/content/" + file.contentId).size()};
    }
    Counts counts() { return counts(service()); }

    // Reads `r` and checks the bytes.
    void expectRead(const ByteRange& r, hc::DirectTransport& t) {
        // Compares inside EXPECT_TRUE so that a mismatch prints the range and not megabytes of
        // binary content.
        EXPECT_TRUE(toString(readContent(*api, t, file.contentId, r)) == slice(file.bytes, r))
            << "range " << r.lo << "-" << r.hi;
    }

    std::string storagePath() const { return "/storage/objects/" + file.contentId; }

    std::shared_ptr<hc::APIClient> api;
    StoredFile file;
    std::shared_ptr<hc::DirectTransport> direct;
};

// Lets gtest print the three numbers when a comparison fails. It has to stay in the namespace
// around the fixture, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const DirectReadTest::Counts& c) {
    return os << "{urls " << c.urls << ", storage " << c.storage << ", server " << c.server << "}";
}

TEST_F(DirectReadTest, RangesComeStraightFromStorageWithOneURL) {
    const int64_t last = static_cast<int64_t>(file.bytes.size()) - 1;
    // Covers a middle piece, both edge bytes, everything and a few bytes inside a piece. The first
    // range is 1048592 bytes long and starts right where the first sealed piece ends.
    const ByteRange ranges[] = {
        {1048592, 2097183},  // the second sealed piece
        {0, 0},
        {last, last},
        {0, last},  // the whole object
        {5, 9},
    };
    for (const auto& r : ranges) expectRead(r, *direct);
    EXPECT_EQ(counts(), (Counts{1, 5, 0}));
    // The cache holds one entry for the content, not one for each range.
    EXPECT_EQ(direct->cachedContentURLCount(), 1u);
    EXPECT_TRUE(logs.lines().empty());
    // The storage requests carried the asked ranges.
    auto gets = service().received("GET", storagePath() + "\\?.*");
    ASSERT_EQ(gets.size(), 5u);
    // The reads ran one after another, so the first request belongs to the first range. The header
    // counts both ends in, as ByteRange does, so the numbers pass through unchanged.
    EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=1048592-2097183");
}

TEST_F(DirectReadTest, WithDirectTransfersOffEveryReadGoesThroughTheServer) {
    auto off = makeTransport(false);
    EXPECT_FALSE(off->readsAllowed(*api));
    expectRead({0, 99}, *off);
    expectRead({1048592, 2097183}, *off);
    // No URL was even asked for: the switch is looked at before the first direct step.
    EXPECT_EQ(counts(), (Counts{0, 0, 2}));
    EXPECT_EQ(off->cachedContentURLCount(), 0u);
}

// Each case: faults for the first read of {ranges}, what that read cost, then
// what the next read does.
TEST_F(DirectReadTest, EveryWayBackToTheServer) {
    // One row of the table below. The two flags differ because a server can stay open for direct
    // uploads while reads from storage are paused.
    struct Case {
        const char* name;
        std::vector<ScriptedFault> faults;  // paths "URL" and "STORE" are filled in
        ByteRange range;
        Counts first;  // requests of the first read
        Counts next;   // requests of the next read of {0, 99}
        // Empty means nothing may be logged, SERVER stands for the service's address, and a lone
        // asterisk means that just the start of the line is checked.
        std::string line;
        bool supportedAfter = true;
        bool readsAllowedAfter = true;
    };
    // Builds a GET fault under a placeholder path. Without a status the failure has to come from
    // another field, as in the three faults set up next.
    auto on = [](const char* where, std::optional<int> status, int times = 1) {
        auto f = TestService::fault(where, "GET", times);
        f.status = status;
        return f;
    };
    auto shortAnswer = on("STORE", std::nullopt);
    shortAnswer.shortBy = 1;
    auto wholeObject = on("STORE", std::nullopt);
    wholeObject.ignoreRange = true;
    auto dropped = on("STORE", std::nullopt);
    dropped.dropAfter = 100;
    const ByteRange piece{1048592, 2097183};
    // Starts at 0, so an answer with the whole object would begin with the right bytes. The case
    // expects it to be turned down all the same.
    const ByteRange head{0, 999};

    // In the first case the read asks for a URL, gets 403, asks for a fresh URL and succeeds,
    // hence {2, 2, 0}; the next read reuses that URL, hence {0, 1, 0}. After a 404 the URL is
    // dropped, so the next read asks again, while a short answer or a 500 keeps it. A second 403
    // and a 501 turn the server off, and a dropped connection pauses reads, so the next read goes
    // through the server.
    const Case cases[] = {
        {"403 then a fresh URL", {on("STORE", 403)}, piece, {2, 2, 0}, {0, 1, 0}, ""},
        {"403 with the fresh URL too",
         {on("STORE", 403, 2)},
         piece,
         {2, 2, 1},
         {0, 0, 1},
         "storage refused a fresh download link" + kOffForAnHour,
         false,
         false},
        {"404 forgets the URL", {on("STORE", 404)}, piece, {1, 1, 1}, {1, 1, 0}, ""},
        {"one byte short", {shortAnswer}, piece, {1, 1, 1}, {0, 1, 0}, ""},
        {"the whole object for a later range", {wholeObject}, piece, {1, 1, 1}, {0, 1, 0}, ""},
        {"the whole object for a range from 0", {wholeObject}, head, {1, 1, 1}, {0, 1, 0}, ""},
        {"500 from storage", {on("STORE", 500)}, piece, {1, 1, 1}, {0, 1, 0}, ""},
        {"URL request fails", {on("URL", 503)}, piece, {1, 0, 1}, {1, 1, 0}, ""},
        {"URL request answered 501",
         {on("URL", 501)},
         piece,
         {1, 0, 1},
         {0, 0, 1},
         "SERVER has no direct transfers" + kOffForAnHour,
         false,
         false},
        {"dropped connection", {dropped}, piece, {1, 1, 1}, {0, 0, 1}, "*", true, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the counts from zero, so c.first can be compared with plain totals.
        service().control.clearRequests();
        LogLines lines;
        hc::DirectTransport::Options options;
        options.enabled = true;
        options.log = lines.sink();
        // A new transport for each case, because a cached URL, a pause or a turn-off left by the
        // case before would change the counts.
        auto t = hc::DirectTransport::make(options);
        // The table is const and the content id is known only at run time, so the paths are filled
        // in on a copy.
        std::vector<ScriptedFault> faults = c.faults;
        for (auto& f : faults) {
            f.path = f.path == "STORE" ? storagePath() : "/v1/content/" + file.contentId + "/url";
        }
        service().control.script(faults);

        expectRead(c.range, *t);
        // Has to be taken before the second read, whose cost is worked out as the difference from
        // it.
        const Counts first = counts();
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(t->isSupported(*api), c.supportedAfter);
        EXPECT_EQ(t->readsAllowed(*api), c.readsAllowedAfter);
        expectRead({0, 99}, *t);
        const Counts after = counts();
        // For the first case the totals go from {2, 2, 0} to {2, 3, 0}, which leaves {0, 1, 0} for
        // the second read.
        EXPECT_EQ((Counts{after.urls - first.urls, after.storage - first.storage,
                          after.server - first.server}),
                  c.next);

        std::string line = c.line;
        if (auto at = line.find("SERVER"); at != std::string::npos)
            line.replace(at, 6, service().baseURL());
        const auto got = lines.lines();
        if (line == "*") {
            ASSERT_EQ(got.size(), 1u);
            // The text in the parentheses comes from the transfer error and may vary. Searching
            // backwards from position 0 can match at the very start alone, so this is a prefix
            // check.
            EXPECT_EQ(got[0].rfind("Reading through the server for 300 s: storage couldn't be "
                                   "reached (",
                                   0),
                      0u)
                << got[0];
        } else if (line.empty()) {
            // The message is evaluated only on failure, when got holds at least one line, so
            // front() is valid there.
            EXPECT_TRUE(got.empty()) << got.front();
        } else {
            EXPECT_EQ(got, std::vector<std::string>{line});
        }
        // A fault that a case did not use up would otherwise hit the next one.
        service().control.clearFaults();
    }
}

TEST_F(DirectReadTest, ReadsPausedByADroppedConnectionResumeAfterFiveMinutes) {
    auto dropped = TestService::fault(storagePath(), "GET");
    // The connection breaks after 10 bytes of the 100 asked for. The read still has to return all
    // of them, which it does through the server.
    dropped.dropAfter = 10;
    service().control.script(dropped);
    expectRead({0, 99}, *direct);
    EXPECT_FALSE(direct->readsAllowed(*api));
    // Uploads still go directly during the pause.
    EXPECT_TRUE(direct->isSupported(*api));
    // One second before the 300 s pause ends, so this read still goes through the server.
    clock.advance(299s);
    expectRead({0, 99}, *direct);
    EXPECT_EQ(counts(), (Counts{1, 1, 2}));
    clock.advance(2s);
    EXPECT_TRUE(direct->readsAllowed(*api));
    expectRead({0, 99}, *direct);
    // Now 301 s have passed. The URL count stays at 1 because the pause did not drop the cached
    // URL.
    EXPECT_EQ(counts(), (Counts{1, 2, 2}));
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(DirectReadTest, TurnedOffForAnHourThenOnAgain) {
    // Two refusals are needed: the first 403 only makes the read ask for a fresh URL, and the
    // second turns the server off.
    auto refused = TestService::fault(storagePath(), "GET", 2);
    refused.status = 403;
    service().control.script(refused);
    expectRead({0, 99}, *direct);
    clock.advance(3599s);
    expectRead({0, 99}, *direct);
    // The first read cost two URLs, two storage requests and one server read; the second, a second
    // before the hour is up, added one server read.
    EXPECT_EQ(counts(), (Counts{2, 2, 2}));
    clock.advance(2s);
    expectRead({0, 99}, *direct);
    // At 3601 s direct reads are back. A new URL is asked for, so neither refused one was kept.
    EXPECT_EQ(counts(), (Counts{3, 3, 2}));
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(DirectReadTest, ConcurrentReadersShareOneURLRequest) {
    auto slow = TestService::fault("/v1/content/" + file.contentId + "/url", "GET");
    // Holds the URL request open long enough for all three readers to arrive while it is under
    // way.
    slow.delayMs = 400;
    service().control.script(slow);
    std::vector<std::thread> readers;
    const ByteRange ranges[] = {{0, 1048591}, {1048592, 2097183}, {7, 7}};
    // The range is copied because the loop variable is gone by the time a thread may run. The rest
    // is captured by reference and outlives the threads, which are joined below.
    for (const auto& r : ranges) readers.emplace_back([&, r] { expectRead(r, *direct); });
    for (auto& t : readers) t.join();
    EXPECT_EQ(counts(), (Counts{1, 3, 0}));
}

TEST_F(DirectReadTest, AFailedURLRequestFailsEveryWaiterAndIsAskedAgainNextTime) {
    auto failing = TestService::fault("/v1/content/" + file.contentId + "/url", "GET");
    failing.delayMs = 400;
    failing.status = 500;
    service().control.script(failing);
    std::thread a([&] { expectRead({0, 9}, *direct); });
    std::thread b([&] { expectRead({10, 19}, *direct); });
    a.join();
    b.join();
    // Both readers waited for the same failed request, and then each fell back to the server by
    // itself.
    EXPECT_EQ(counts(), (Counts{1, 0, 2}));
    EXPECT_TRUE(direct->readsAllowed(*api));
    expectRead({0, 9}, *direct);
    // A failure is not remembered: the next read asks for a URL again and gets through to storage.
    EXPECT_EQ(counts(), (Counts{2, 1, 2}));
}

TEST_F(DirectReadTest, ACancelledReadThrowsAndDoesNotFallBack) {
    auto slow = TestService::fault(storagePath(), "GET");
    slow.delayMs = 3000;
    service().control.script(slow);
    auto task = hc::spawn([&] { return readContent(*api, *direct, file.contentId, {0, 99}); });
    TaskGuard guard(task);
    // Waits until storage has the request, so the cancellation hits the transfer itself and not
    // the URL request before it.
    ASSERT_TRUE(hctest::waitUntil([&] { return counts().storage == 1; }));
    task.cancel();
    EXPECT_THROW(task.get(), hc::CancellationError);
    EXPECT_EQ(counts().server, 0u);
    // A cancelled transfer must not be taken for a lost connection, which would pause reads for
    // 300 s.
    EXPECT_TRUE(direct->readsAllowed(*api));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DirectReadTest, ACancelledWaiterLeavesTheURLFetchRunning) {
    auto slow = TestService::fault("/v1/content/" + file.contentId + "/url", "GET");
    slow.delayMs = 600;
    service().control.script(slow);
    auto task = hc::spawn([&] { return readContent(*api, *direct, file.contentId, {0, 99}); });
    TaskGuard guard(task);
    // Cancels while the URL request is still being answered, before the read has got to storage.
    ASSERT_TRUE(hctest::waitUntil([&] { return counts().urls == 1; }));
    task.cancel();
    EXPECT_THROW(task.get(), hc::CancellationError);
    // The fetch finished and its URL serves the next read.
    EXPECT_EQ(direct->cachedContentURLCount(), 1u);
    expectRead({0, 99}, *direct);
    // The one storage request belongs to the second read; the cancelled one never sent any.
    EXPECT_EQ(counts(), (Counts{1, 1, 0}));
}

TEST_F(DirectReadTest, AServiceWithoutDirectTransfersIsReadThroughTheServer) {
    TestService plain({"--no-direct"});
    {
        // The client goes before the service, so no open connection holds up its stop.
        auto client = plain.signIn();
        const StoredFile small = storeFile(*client, 5000, 4);
        // The first range is 5016 bytes long, 16 more than the 5000 clear bytes stored.
        for (const ByteRange r : {ByteRange{0, 5015}, ByteRange{16, 99}}) {
            EXPECT_TRUE(toString(readContent(*client, *direct, small.contentId, r)) ==
                        slice(small.bytes, r));
        }
        // The first read learns that the server has no direct transfers, so the second goes to it
        // without asking for a URL.
        EXPECT_EQ(plain.received("GET", "/v1/content/" + small.contentId + "/url").size(), 1u);
        EXPECT_EQ(plain.received("GET", "/v1/content/" + small.contentId).size(), 2u);
        EXPECT_FALSE(direct->isSupported(*client));
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    plain.baseURL() + " has no direct transfers" + kOffForAnHour}));
    }
}

}  // namespace
}  // namespace hctest
