/*
 * Tests notifications that are posted under a name and reach observers in this process and in
 * others by way of a private folder. post() runs no handler itself: a delivery thread does, or
 * whatever the dispatcher decides, so the tests wait for a recorded call before they compare. The
 * folder is shared by the user's programs, hence a unique name for each use and the removal of the
 * files afterwards. The last tests check the folder itself, its owner, its mode and the refusal of
 * links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/HCNotify.h"
#include "Platform/NotifyFolder.h"
#include "Support/UUID.h"
#include "common/TestSupport.h"

namespace fs = std::filesystem;
using hc::HCNotify;
using hc::ScopedObserver;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;  // only a limit for a failure; passing runs take milliseconds

// Records calls from any thread and lets the test await them.
class Recorder {
  public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
        changed_.notify_all();
    }
    HCNotify::Handler handler(std::string what) {
        // The handler keeps a pointer to this recorder, so the recorder must be declared before
        // the observers that use it. Locals are destroyed in reverse order, which removes the
        // observers first.
        return [this, what] { add(what); };
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate also covers calls that came before the wait began and wake-ups without a
        // cause. It asks for at least `count` calls; unexpected ones show up when the list is
        // compared.
        return changed_.wait_for(lock, kWait, [&] { return calls_.size() >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, since the delivery thread may still be adding.
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// Gives each test names of its own (other test programs of this user may post
// at the same time) and removes their files afterwards.
class HCNotifyTest : public ::testing::Test {
  protected:
    std::string uniqueName(const std::string& label = "n") {
        names_.push_back("test.halcyra." + label + "." + hc::makeUUID());
        return names_.back();
    }
    void TearDown() override {
        // The dispatcher belongs to the whole process, and the one a test sets refers to locals of
        // the test body that are gone by now.
        HCNotify::setDispatcher({});
        // A name that was never posted may have no file; fs::remove then returns false without an
        // error.
        if (auto folder = HCNotify::folder())
            for (const auto& name : names_)
                fs::remove(*folder / hc::notify_detail::fileNameFor(name));
    }

  private:
    std::vector<std::string> names_;
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    // lstat describes a link itself, not its target. A path that can't be read gives 0, which
    // differs from the 0700 the tests expect.
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(HCNotifyTest, PosterReceivesItsOwnNotificationOnTheDeliveryThread) {
    const std::string name = uniqueName();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;
    // Declared after the mutex and the vector that its handler uses, so it is removed before they
    // go. The lock below is declared later still and is released first; otherwise the removal
    // could wait for a handler that waits for the lock.
    ScopedObserver observer(name, [&] {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    });
    HCNotify::post(name);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return !threads.empty(); }));
    EXPECT_NE(threads.front(), std::this_thread::get_id()) << "never inside post()";
}

// The threads of this process now.
size_t threadCount() {
    size_t n = 0;
    // The kernel lists one entry here for each thread of the process.
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A process without observers holds no delivery thread: the last removal ends
// it, and the next observer gets a new one that sees every post.
TEST_F(HCNotifyTest, TheDeliveryThreadEndsWithTheLastObserverAndComesBackWithTheNext) {
    const std::string name = uniqueName();
    Recorder rec;
    // A thread left by a handler that removed the last observer itself ends here.
    HCNotify::removeObserver(HCNotify::observe(uniqueName("settle"), [] {}));
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        // Counted anew in each round, so threads that belong to others don't matter, just the
        // difference of one.
        const size_t before = threadCount();
        HCNotify::Token token = HCNotify::observe(name, rec.handler(round));
        EXPECT_EQ(threadCount(), before + 1) << "the delivery thread starts with the observer";
        HCNotify::post(name);
        // The recorder keeps the calls of both rounds, so the second round waits for two in total.
        ASSERT_TRUE(rec.waitFor(std::string(round) == "first" ? 1 : 2));
        HCNotify::removeObserver(token);
        EXPECT_EQ(threadCount(), before) << "the delivery thread is joined on removal";
    }
    EXPECT_EQ(rec.calls(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(HCNotifyTest, HandlersOfOneNameRunInRegistrationOrderOnEveryPost) {
    const std::string name = uniqueName();
    const std::string other = uniqueName("other");
    Recorder rec;
    ScopedObserver a(name, rec.handler("a"));
    ScopedObserver b(name, rec.handler("b"));
    ScopedObserver c(other, rec.handler("other"));
    for (size_t round = 1; round <= 3; ++round) {
        HCNotify::post(name);
        // Two observers hear each post, so the totals are 2, 4 and 6. Waiting here also finishes
        // one round before the next begins.
        ASSERT_TRUE(rec.waitFor(2 * round)) << "round " << round;
    }
    // Wait for one more delivery through a third name, so anything wrongly
    // delivered to "other" would have arrived by then.
    const std::string fence = uniqueName("fence");
    ScopedObserver f(fence, rec.handler("fence"));
    HCNotify::post(fence);
    // Six calls from the rounds and one from the fence. A stray "other" would take a place in the
    // list and fail the comparison.
    ASSERT_TRUE(rec.waitFor(7));
    EXPECT_EQ(rec.calls(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b", "fence"}));
}

TEST_F(HCNotifyTest, ANotificationFromAnotherProcessArrives) {
    const std::string name = uniqueName();
    Recorder rec;
    ScopedObserver observer(name, rec.handler("got"));
    // Started after the observer is registered, so the post can't come too early.
    hctest::ChildProcess child({HC_NOTIFY_HELPER, "post", name});
    EXPECT_EQ(child.wait(kWait), 0);
    EXPECT_TRUE(rec.waitFor(1));
}

TEST_F(HCNotifyTest, AnotherProcessReceivesOurNotification) {
    const std::string name = uniqueName();
    hctest::ChildProcess child({HC_NOTIFY_HELPER, "observe", name, "2"});
    // The child prints this once it observes; a post sent before that could find nobody listening.
    // Its last argument is the number of notifications after which it exits, matched by the two
    // posts below.
    ASSERT_EQ(child.readLine(kWait), "ready");
    HCNotify::post(name);
    EXPECT_EQ(child.readLine(kWait), "got " + name);
    HCNotify::post(name);
    EXPECT_EQ(child.readLine(kWait), "got " + name);
    EXPECT_EQ(child.wait(kWait), 0);
}

TEST_F(HCNotifyTest, RemovedObserverIsNoLongerCalled) {
    const std::string name = uniqueName();
    Recorder rec;
    HCNotify::Token removed = HCNotify::observe(name, rec.handler("removed"));
    ScopedObserver kept(name, rec.handler("kept"));
    HCNotify::removeObserver(removed);
    HCNotify::removeObserver(removed);            // twice is harmless
    HCNotify::removeObserver(HCNotify::Token{});  // so is none
    HCNotify::post(name);
    // "removed" was registered first, so it would have run before "kept".
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.calls(), std::vector<std::string>{"kept"});

    {
        // From here the totals go 1, 3, 4: this post reaches "kept" and "scoped", and after the
        // block "kept" is alone again.
        ScopedObserver scoped(name, rec.handler("scoped"));
        HCNotify::post(name);
        ASSERT_TRUE(rec.waitFor(3));
    }
    HCNotify::post(name);
    ASSERT_TRUE(rec.waitFor(4));
    EXPECT_EQ(rec.calls(), (std::vector<std::string>{"kept", "kept", "scoped", "kept"}));
}

TEST_F(HCNotifyTest, HandlerMayRemoveItselfAndObserveAndPost) {
    const std::string name = uniqueName();
    const std::string second = uniqueName("second");
    Recorder rec;
    HCNotify::Token self;
    ScopedObserver added;
    std::mutex tokenMutex;
    {
        // The handler reads `self` on another thread. Holding the mutex while it is assigned makes
        // sure the handler sees the finished token.
        std::lock_guard lock(tokenMutex);
        self = HCNotify::observe(name, [&] {
            std::lock_guard inner(tokenMutex);
            rec.add("once");
            // A removal normally waits until a running handler has ended. Here the running handler
            // is the caller, so waiting would never end.
            HCNotify::removeObserver(self);  // must not wait for itself
            // An observer added during a delivery has no part in it: "added" is missing after the
            // first post and appears after the second.
            added = ScopedObserver(name, rec.handler("added"));
            HCNotify::post(second);
        });
    }
    ScopedObserver onSecond(second, rec.handler("second"));
    HCNotify::post(name);
    ASSERT_TRUE(rec.waitFor(2));
    HCNotify::post(name);
    ASSERT_TRUE(rec.waitFor(3));
    EXPECT_EQ(rec.calls(), (std::vector<std::string>{"once", "second", "added"}));
}

TEST_F(HCNotifyTest, RemovalWaitsForARunningHandlerOnAnotherThread) {
    const std::string name = uniqueName();
    // The handler sets `entered`, spins until `release`, then sets `finished`, so the test can
    // hold it in the middle of a call for as long as it needs.
    std::atomic<bool> entered{false}, release{false}, finished{false};
    HCNotify::Token token = HCNotify::observe(name, [&] {
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    HCNotify::post(name);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);

    std::atomic<bool> removeReturned{false};
    // Needs no atomic: one thread writes it, and the test reads it after join().
    bool finishedWhenRemoveReturned = false;
    std::thread remover([&] {
        HCNotify::removeObserver(token);
        // Read straight after the removal returns. The value true means that the handler had run
        // to its end by then.
        finishedWhenRemoveReturned = finished;
        removeReturned = true;
    });
    // Give the remover time to get into its wait, then let the handler end.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(removeReturned) << "returned while the handler was still running";
    release = true;
    remover.join();
    EXPECT_TRUE(finishedWhenRemoveReturned);
}

TEST_F(HCNotifyTest, HandlerThatThrowsDoesNotStopTheOthers) {
    const std::string name = uniqueName();
    Recorder rec;
    // Registered first, so "after" runs only if the delivery goes on past the exception. The
    // second post shows that later deliveries work too.
    ScopedObserver thrower(name, [] { throw std::runtime_error("handler failure"); });
    ScopedObserver after(name, rec.handler("after"));
    HCNotify::post(name);
    ASSERT_TRUE(rec.waitFor(1));
    HCNotify::post(name);
    ASSERT_TRUE(rec.waitFor(2)) << "the delivery thread survived";
}

TEST_F(HCNotifyTest, DispatcherDecidesWhereHandlersRun) {
    const std::string name = uniqueName();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    // Puts the delivery in a queue instead of running it, which lets the test choose the thread
    // and the moment.
    HCNotify::setDispatcher([&](std::function<void()> delivery) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(delivery));
        changed.notify_all();
    });
    std::vector<std::thread::id> ranOn;
    // Needs no lock, because the test itself runs the deliveries and so handler and checks share
    // one thread.
    ScopedObserver observer(name, [&] { ranOn.push_back(std::this_thread::get_id()); });
    HCNotify::post(name);
    std::function<void()> delivery;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return !queue.empty(); }));
        // Taken out under the lock but run after the block, so the dispatcher can queue more while
        // handlers run.
        delivery = std::move(queue.front());
        queue.pop_front();
    }
    EXPECT_TRUE(ranOn.empty()) << "nothing runs until the dispatcher runs the delivery";
    delivery();
    EXPECT_EQ(ranOn, std::vector<std::thread::id>{std::this_thread::get_id()});

    // A delivery queued before its handler was removed skips that handler.
    HCNotify::post(name);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return !queue.empty(); }));
        delivery = std::move(queue.front());
        queue.pop_front();
    }
    // Comes between queueing and running: whether a handler is still registered has to be checked
    // when the delivery runs, not when it is made.
    observer.reset();
    delivery();
    EXPECT_EQ(ranOn.size(), 1u);
}

TEST_F(HCNotifyTest, PostingWithoutObserversReportsNothing) {
    const std::string name = uniqueName("unobserved");
    EXPECT_NO_THROW(HCNotify::post(name));
    auto folder = HCNotify::folder();
    ASSERT_TRUE(folder.has_value());
    // Posting creates the file for a name even when nobody observes it, which is why the fixture
    // has files to remove.
    EXPECT_TRUE(fs::exists(*folder / hc::notify_detail::fileNameFor(name)));
}

TEST_F(HCNotifyTest, NamesNeverReachOutsideTheFolder) {
    struct Case {
        std::string name;
        std::string file;
    };
    // A dot is escaped at the start alone, so ".." becomes "%2E." and can't mean the parent
    // folder; slashes become %2F wherever they stand. The percent sign turns into %25, which
    // leaves a lone "%" free for the empty name.
    const Case cases[] = {
        {"app.halcyra.tree", "app.halcyra.tree"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
        {"../../etc/evil", "%2E.%2F..%2Fetc%2Fevil"},
        {"a b%c", "a%20b%25c"},
        {"", "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(hc::notify_detail::fileNameFor(c.name), c.file);

    const std::string longA(1000, 'a');
    // Differs from longA in its last byte alone, far beyond what fits into 200 characters, so a
    // name that was merely cut off would make both the same.
    const std::string longB = longA + "b";
    const std::string fileA = hc::notify_detail::fileNameFor(longA);
    EXPECT_LE(fileA.size(), 200u);
    EXPECT_NE(fileA, hc::notify_detail::fileNameFor(longB));
    // Poster and observer work out the file name separately, so the same name must give the same
    // file each time.
    EXPECT_EQ(fileA, hc::notify_detail::fileNameFor(longA));

    // Such names still work end to end.
    const std::string odd = "../" + uniqueName("odd") + "/x y";
    const std::string shadow = uniqueName("shadow");
    Recorder rec;
    ScopedObserver o1(odd, rec.handler("odd"));
    // The unique part comes after 1000 equal characters and counts only because the end of a long
    // name affects its file name.
    ScopedObserver o2(longA + shadow, rec.handler("long"));
    HCNotify::post(odd);
    ASSERT_TRUE(rec.waitFor(1));
    HCNotify::post(longA + shadow);
    ASSERT_TRUE(rec.waitFor(2));
    EXPECT_EQ(rec.calls(), (std::vector<std::string>{"odd", "long"}));
    auto folder = HCNotify::folder();
    ASSERT_TRUE(folder.has_value());
    // The fixture remembers the unique parts, not the longer names built from them, so their files
    // have to be removed here.
    fs::remove(*folder / hc::notify_detail::fileNameFor(odd));
    fs::remove(*folder / hc::notify_detail::fileNameFor(longA + shadow));
}

TEST(NotifyFolder, IsPrivateAndRefusesWhatIsNotOurs) {
    hctest::TempDir tmp;
    using hc::notify_detail::privateFolder;

    // Created owner-only.
    EXPECT_EQ(privateFolder(tmp.path(), "made"), tmp / "made");
    EXPECT_EQ(modeOf(tmp / "made"), 0700);

    // An existing folder of ours that others could enter is closed.
    fs::create_directory(tmp / "open");
    // Set by chmod because the mode a new folder gets depends on the umask.
    chmod((tmp / "open").c_str(), 0777);
    EXPECT_EQ(privateFolder(tmp.path(), "open"), tmp / "open");
    EXPECT_EQ(modeOf(tmp / "open"), 0700);

    // A link (even to a private folder of ours) or a file is refused.
    fs::create_directory_symlink(tmp / "made", tmp / "link");
    EXPECT_FALSE(privateFolder(tmp.path(), "link").has_value());
    hctest::writeFile(tmp / "file", "");
    EXPECT_FALSE(privateFolder(tmp.path(), "file").has_value());
    // The parent has to exist: one missing folder is made, not a chain of them.
    EXPECT_FALSE(privateFolder(tmp / "missing", "x").has_value());

    // The folder in use is one of these.
    auto folder = HCNotify::folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(modeOf(*folder), 0700);
    struct stat st {};
    ASSERT_EQ(lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(NotifyFolder, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    hctest::TempDir tmp;
    fs::create_directory(tmp / "foreign");
    ASSERT_EQ(chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    // The mode is already the wanted one, so the owner is the one thing left to refuse.
    chmod((tmp / "foreign").c_str(), 0700);
    EXPECT_FALSE(hc::notify_detail::privateFolder(tmp.path(), "foreign").has_value());
}
