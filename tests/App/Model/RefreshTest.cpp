// Timers, polling and the refreshes from the server, the mirror and this
// computer.

#include <deque>

#include "ModelFixture.h"

using namespace modeltest;

namespace {

LocalNode fileNode(const std::string& id, int64_t size) {
    LocalNode n;
    n.id = id;
    n.parentId = "root";
    n.name = id + ".mp4";
    n.size = size;
    n.contentId = "c-" + id;
    return n;
}

TransferRecord row(const std::string& id, TransferRecord::Kind kind, TransferRecord::State state,
                   int64_t updatedAt) {
    TransferRecord t;
    t.id = id;
    t.name = id;
    t.kind = kind;
    t.state = state;
    t.total = 100;
    t.done = 40;
    t.updatedAt = updatedAt;
    t.createdAt = 1;
    return t;
}

std::vector<std::string> ids(const std::vector<TransferRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

}  // namespace

class ModelRefresh : public ModelTest {
  protected:
    // A ready model whose first sync and account refresh are done.
    AppModel& ready() {
        storeSession(signIn(true));
        AppModel& m = build();
        m.start();
        EXPECT_TRUE(waitFor([&] { return m.firstSyncDone() && m.account(); }));
        settle(std::chrono::milliseconds(100));
        return m;
    }
};

TEST_F(ModelRefresh, ALateTreeRefreshIsDropped) {
    std::deque<std::function<void()>> reads;
    AppModelServices s = services();
    s.treeReader = [&](std::function<void()> read) { reads.push_back(std::move(read)); };
    model = std::make_unique<AppModel>(true, s);
    AppModel& m = *model;
    m.mirror()->upsert(fileNode("a", 10));

    m.refreshTree();
    m.refreshTree();
    ASSERT_EQ(reads.size(), 2u);
    // The second finishes first; the first reads a newer mirror but is stale.
    reads[1]();
    ASSERT_TRUE(waitFor([&] { return m.fileCount() == 1; }));
    m.mirror()->upsert(fileNode("b", 20));
    reads[0]();
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(m.fileCount(), 1);
    EXPECT_EQ(m.liveBytes(), 10);

    // An immediate refresh drops a background one still running.
    m.refreshTree();
    m.refreshTreeNow();
    EXPECT_EQ(m.fileCount(), 2);
    EXPECT_EQ(m.liveBytes(), 30);
    m.mirror()->upsert(fileNode("c", 5));
    reads[2]();
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(m.fileCount(), 2);
    EXPECT_EQ(m.bytesByKind().at("video"), 30);
}

TEST_F(ModelRefresh, TransfersHoldPendingUploadsAndRecentTheFiveLatestDone) {
    AppModel& m = build(true);
    using K = TransferRecord::Kind;
    using S = TransferRecord::State;
    auto& mirror = *m.mirror();
    mirror.upsertTransfer(row("up1", K::upload, S::active, 100), false);
    mirror.upsertTransfer(row("up2", K::upload, S::active, 300), false);
    mirror.upsertTransfer(row("up3", K::upload, S::active, 200), false);
    mirror.upsertTransfer(row("down", K::download, S::active, 400), false);
    mirror.upsertTransfer(row("queued", K::upload, S::queued, 50), false);
    mirror.upsertTransfer(row("paused", K::upload, S::paused, 60), false);
    mirror.upsertTransfer(row("failed", K::upload, S::failed, 500), false);
    for (int i = 0; i < 10; ++i) {
        mirror.upsertTransfer(
            row("done" + std::to_string(i), i % 2 ? K::upload : K::download, S::done, 1000 + i),
            false);
    }
    m.refreshTransfers();
    EXPECT_EQ(ids(m.transfers()),
              (std::vector<std::string>{"up2", "up3", "up1", "paused", "queued"}));
    EXPECT_EQ(ids(m.recentDone()),
              (std::vector<std::string>{"done9", "done8", "done7", "done6", "done5"}));
    EXPECT_EQ(m.uploadRemaining(), 5 * 60);
    EXPECT_EQ(m.statusLine(), "Uploading 5 files, 300 bytes to go");
}

TEST_F(ModelRefresh, ABurstOfTransferChangesMakesOneAccountCallInFlight) {
    AppModel& m = ready();
    control().clearRequests();
    hctest::ScriptedFault slow;
    slow.path = "/v1/me";
    slow.delayMs = 400;
    slow.times = 5;
    control().script(slow);
    int deliveries = 0;
    ScopedObserver seen(HCNotify::transfers, [&] { ++deliveries; });
    for (int i = 0; i < 5; ++i) {
        m.refreshTransfers();
        HCNotify::post(HCNotify::transfers);
    }
    ASSERT_TRUE(waitFor([&] { return deliveries > 0; }));
    // One call for the burst, one after it for what changed meanwhile.
    ASSERT_TRUE(waitFor([&] { return requestCount("GET", "/v1/me") == 2; }));
    settle(std::chrono::milliseconds(1000));
    EXPECT_EQ(requestCount("GET", "/v1/me"), 2);
}

TEST_F(ModelRefresh, ComingBackOnlineStartsExactlyOneSync) {
    AppModel& m = ready();
    network->set({false, false});
    ASSERT_TRUE(waitFor([&] { return !m.online(); }));
    control().clearRequests();
    network->set({true, false});
    ASSERT_TRUE(waitFor([&] { return requestCount("GET", "/v1/changes") >= 1; }));
    // A path update that keeps it online starts none.
    network->set({true, false});
    settle(std::chrono::milliseconds(400));
    EXPECT_EQ(requestCount("GET", "/v1/changes"), 1);
}

TEST_F(ModelRefresh, OfflineThePollWaitsWhileTheAccountTimerBringsItBack) {
    periods.poll = std::chrono::milliseconds(40);
    periods.account = std::chrono::milliseconds(600);
    AppModel& m = ready();
    // The account refresh is refused until the model has settled offline:
    // answered, it would set online again before a slow poll has ended.
    control().script({.path = "/v1/me", .times = 1'000'000, .status = 503});
    network->set({false, false});
    // A poll that started while online may still be asking.
    ASSERT_TRUE(waitFor([&] { return !m.online() && !m.polling(); }));
    control().clearRequests();
    control().clearFaults();
    // Only the account refresh, which answers, sets online again.
    ASSERT_TRUE(waitFor([&] { return m.online(); }));
    int64_t firstMe = -1;
    for (const auto& r : control().requests()) {
        const std::string target = r.at("target").get<std::string>();
        if (target == "/v1/me" && firstMe < 0) firstMe = r.at("seq").get<int64_t>();
        if (target.rfind("/v1/changes", 0) == 0 && firstMe < 0) {
            ADD_FAILURE() << "polled while offline";
        }
    }
    EXPECT_GE(firstMe, 0);
    // Online again, the poll runs.
    ASSERT_TRUE(waitFor([&] { return requestCount("GET", "/v1/changes") >= 1; }));
}

TEST_F(ModelRefresh, UnchangedDiskAndPowerChangeNothing) {
    AppModel& m = build(true);
    int changes = 0;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&m, &AppModel::changed, &scope, [&] { ++changes; });
    m.refreshDisk();
    m.refreshDisk();
    EXPECT_EQ(changes, 0);
    disk->info.free -= 4096;
    m.refreshDisk();
    EXPECT_EQ(m.disk(), disk->info);
    EXPECT_EQ(changes, 1);

    DriveSettings s = m.settings();
    s.pauseOnBattery = true;
    m.setSettings(s);
    power->battery = true;
    m.checkBattery();
    EXPECT_TRUE(m.onBattery());
    EXPECT_EQ(SettingsStore::load().autoPauseReason, std::optional<std::string>("on battery"));
    // The same source again applies nothing and saves nothing.
    std::filesystem::remove(HCPaths::settingsFile());
    m.checkBattery();
    m.applyAutoPause();
    EXPECT_FALSE(std::filesystem::exists(HCPaths::settingsFile()));
}
