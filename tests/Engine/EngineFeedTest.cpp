// The pull against a change feed of the test's own, for the answers the
// development service never gives: a cursor that goes back, a failing third
// request, the page cap of one call, a reset of the mirror by another process
// between two pages, and pulls that overlap.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineTestSupport.h"

using namespace hc;
using namespace std::chrono_literals;
using enginetest::FeedServer;
using enginetest::remoteFolder;
using enginetest::remoteRoot;

namespace {

class EngineFeed : public ::testing::Test {
  protected:
    const std::string masterKey = enginetest::newMasterKey();
    const KeyRing ring = *KeyRing::fromMasterKeyText(masterKey);
    hctest::TempDir dir;
    std::shared_ptr<DriveMirror> mirror = std::make_shared<DriveMirror>(dir / "drive.sqlite");

    std::shared_ptr<Engine> engineFor(const FeedServer& feed) {
        return std::make_shared<Engine>(enginetest::offlineSession(feed.baseURL(), "me", masterKey),
                                        mirror);
    }

    std::vector<int64_t> sinces(const FeedServer& feed) {
        std::vector<int64_t> out;
        for (const auto& r : feed.requests()) out.push_back(r.since);
        return out;
    }
};

}  // namespace

TEST_F(EngineFeed, PagesFromTheStoredCursorAndNeverTakesItBack) {
    FeedServer feed([&](int index, const FeedServer::Request&) -> FeedServer::Answer {
        switch (index) {
            case 0:  // the first page of an empty mirror
                return {200,
                        FeedServer::page(
                            {remoteRoot(1), remoteFolder(ring, "a", "root", "Alpha", 2)}, 2, true)};
            case 1:  // nothing, but a cursor further on
                return {200, FeedServer::page({}, 5, true)};
            case 2:  // a cursor below the one reached
                return {200, FeedServer::page({remoteFolder(ring, "b", "a", "Beta", 6)}, 3, false)};
            default:
                return {200, FeedServer::page({}, 5, false)};
        }
    });
    auto engine = engineFor(feed);
    enginetest::TreeObserver tree;

    EXPECT_EQ(engine->sync(), 3);
    EXPECT_EQ(sinces(feed), (std::vector<int64_t>{0, 2, 5}));
    for (const auto& r : feed.requests()) EXPECT_EQ(r.limit, Engine::pageLimit);
    EXPECT_EQ(mirror->cursor(), 5);
    EXPECT_EQ(mirror->node("b")->name, "Beta");
    EXPECT_EQ(mirror->node("root")->name, DriveMirror::rootName);
    EXPECT_TRUE(tree.waitFor(1));

    // The next call starts where the last one stopped and applies nothing.
    EXPECT_EQ(engine->sync(), 0);
    EXPECT_EQ(sinces(feed).back(), 5);
    EXPECT_EQ(mirror->cursor(), 5);
}

TEST_F(EngineFeed, FailedThirdRequestKeepsTheFirstTwoPagesAndFreesTheLock) {
    FeedServer feed([&](int index, const FeedServer::Request&) -> FeedServer::Answer {
        switch (index) {
            case 0:
                return {200,
                        FeedServer::page({remoteFolder(ring, "a", "root", "A", 10)}, 10, true)};
            case 1:
                return {200,
                        FeedServer::page({remoteFolder(ring, "b", "root", "B", 20)}, 20, true)};
            case 2:
                return {503, R"({"error":"unavailable","message":"Try later."})"};
            default:
                return {200,
                        FeedServer::page({remoteFolder(ring, "c", "root", "C", 30)}, 30, false)};
        }
    });
    auto engine = engineFor(feed);
    try {
        engine->sync();
        FAIL() << "the failed request did not reach the caller";
    } catch (const APIError& e) {
        EXPECT_EQ(e.status, 503);
        EXPECT_EQ(e.message, "Try later.");
    }
    EXPECT_TRUE(mirror->node("a"));
    EXPECT_TRUE(mirror->node("b"));
    EXPECT_EQ(mirror->cursor(), 20);

    // Not blocked by the failed one, and going on from the stored cursor.
    EXPECT_EQ(engine->sync(), 1);
    EXPECT_EQ(sinces(feed), (std::vector<int64_t>{0, 10, 20, 20}));
    EXPECT_EQ(mirror->cursor(), 30);
}

TEST_F(EngineFeed, OneCallStopsAfterTheMostPages) {
    FeedServer feed([&](int index, const FeedServer::Request& r) -> FeedServer::Answer {
        const bool more = index < Engine::maxPagesPerSync;
        return {200, FeedServer::page({}, r.since + 1, more)};
    });
    auto engine = engineFor(feed);
    EXPECT_EQ(engine->sync(), 0);
    EXPECT_EQ(feed.requests().size(), static_cast<size_t>(Engine::maxPagesPerSync));
    EXPECT_EQ(mirror->cursor(), Engine::maxPagesPerSync);

    // The rest follows on the next call.
    EXPECT_EQ(engine->sync(), 0);
    EXPECT_EQ(feed.requests().size(), static_cast<size_t>(Engine::maxPagesPerSync + 1));
    EXPECT_EQ(feed.requests().back().since, Engine::maxPagesPerSync);
}

// A pull that brings nothing new takes no write lock: it goes through while
// another process holds one, where a write would wait for it. A mirror that
// another process has signed out since is still refused.
TEST_F(EngineFeed, APullWithNothingNewTakesNoWriteLock) {
    FeedServer feed([&](int index, const FeedServer::Request& request) -> FeedServer::Answer {
        if (index == 0)
            return {200, FeedServer::page({remoteRoot(1), remoteFolder(ring, "a", "root", "A", 2)},
                                          2, false)};
        return {200, FeedServer::page({}, request.since, false)};
    });
    auto engine = engineFor(feed);
    EXPECT_EQ(engine->sync(), 2);

    {
        SQLiteDB other(dir / "drive.sqlite", 10ms);
        other.exec("BEGIN IMMEDIATE");
        EXPECT_EQ(engine->sync(), 0);
        other.exec("COMMIT");
    }
    EXPECT_EQ(mirror->cursor(), 2);
    EXPECT_TRUE(mirror->node("a"));

    DriveMirror(dir / "drive.sqlite").reset(std::nullopt);
    try {
        engine->sync();
        FAIL() << "an idle pull took a signed-out mirror for its own";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::signedOut);
    }
}

TEST_F(EngineFeed, ResetByAnotherProcessStopsThePullAndKeepsTheOldAccountOut) {
    struct Case {
        const char* what;
        std::optional<std::string> newOwner;
    };
    const Case cases[] = {{"signed out", std::nullopt}, {"another account", "someone-else"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hctest::TempDir folder;
        const auto path = folder / "drive.sqlite";
        auto own = std::make_shared<DriveMirror>(path);
        FeedServer feed([&](int index, const FeedServer::Request&) -> FeedServer::Answer {
            if (index == 0)
                return {200, FeedServer::page({remoteFolder(ring, "a", "root", "A", 1)}, 1, true)};
            // The other process signs out (or in to another account) on its
            // own connection before the second page comes back.
            DriveMirror other(path);
            other.reset(c.newOwner);
            return {200, FeedServer::page({remoteFolder(ring, "b", "root", "B", 2)}, 2, false)};
        });
        Engine engine(enginetest::offlineSession(feed.baseURL(), "me", masterKey), own);
        try {
            engine.sync();
            FAIL() << "the pull went on into a mirror that is no longer its own";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::signedOut);
        }
        EXPECT_EQ(own->storedAccountId(), c.newOwner);
        EXPECT_FALSE(own->node("a"));
        EXPECT_FALSE(own->node("b"));
        EXPECT_EQ(own->cursor(), 0);

        // An edit's answer is kept out the same way.
        EXPECT_THROW(engine.applyOne(remoteFolder(ring, "c", "root", "C", 3)), EngineError);
        EXPECT_FALSE(own->node("c"));
    }
}

TEST_F(EngineFeed, PullsOfOneEngineQueueAndOfTwoEnginesOverlap) {
    std::mutex m;
    std::condition_variable cv;
    int inFlight = 0;
    int peak = 0;
    // Each answer waits (a while) until two requests have been in flight at once.
    std::chrono::milliseconds hold = 300ms;
    FeedServer feed([&](int, const FeedServer::Request&) -> FeedServer::Answer {
        std::unique_lock lock(m);
        peak = std::max(peak, ++inFlight);
        cv.notify_all();
        cv.wait_for(lock, hold, [&] { return peak >= 2; });
        --inFlight;
        return {200, FeedServer::page({}, 1, false)};
    });

    auto engine = engineFor(feed);
    {
        std::thread other([&] { engine->sync(); });
        engine->sync();
        other.join();
    }
    EXPECT_EQ(feed.requests().size(), 2u);
    EXPECT_EQ(peak, 1);

    // A second engine has its own lock: the two pulls meet at the server.
    {
        std::lock_guard lock(m);
        hold = 10s;
    }
    auto second =
        std::make_shared<Engine>(enginetest::offlineSession(feed.baseURL(), "me", masterKey),
                                 std::make_shared<DriveMirror>(dir / "drive.sqlite"));
    {
        std::thread other([&] { second->sync(); });
        engine->sync();
        other.join();
    }
    EXPECT_EQ(peak, 2);
}

TEST_F(EngineFeed, CheckingForNewsAppliesNothing) {
    FeedServer feed([&](int, const FeedServer::Request& r) -> FeedServer::Answer {
        if (r.since < 4)
            return {200, FeedServer::page({remoteFolder(ring, "a", "root", "A", 4)}, 4, false)};
        return {200, FeedServer::page({}, r.since, false)};
    });
    auto engine = engineFor(feed);
    EXPECT_TRUE(engine->hasRemoteChanges());
    EXPECT_EQ(feed.requests().back().limit, 1);
    EXPECT_FALSE(mirror->node("a"));
    EXPECT_EQ(mirror->cursor(), 0);
    engine->sync();
    EXPECT_FALSE(engine->hasRemoteChanges());
    EXPECT_EQ(feed.requests().back().since, 4);
}
