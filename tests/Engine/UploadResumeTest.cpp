// Interrupted uploads: a crash and a resume in a new process, a file changed
// in place, cancellation, pause, the gentle rate, and a failing send.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "API/APIError.h"
#include "Direct/DirectTransport.h"
#include "Engine/UploadInternals.h"
#include "Support/Clock.h"
#include "Support/Task.h"
#include "UploadFixture.h"
#include "common/DevSession.h"

namespace hctest {
namespace {

using hc::Engine;
using hc::TransferRecord;

const char* env(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "";
}

// The child's half of the crash test: uploads the file slowly, one part at a
// time, printing each progress report, until the parent kills it.
TEST(UploadCrashChild, UploadsSlowly) {
    if (std::string(env("HC_UPLOAD_CHILD")) != "1") GTEST_SKIP() << "runs as a child only";
    auto mirror = std::make_shared<hc::DriveMirror>(env("HC_UC_MIRROR"));
    hc::Engine engine(childSession(), mirror, nullptr, {.uploadLanes = 1});
    engine.upload({.file = env("HC_UC_FILE"),
                   .parentId = "root",
                   .name = "big.bin",
                   .progress = [](const Engine::UploadProgress& p) {
                       std::cout << "progress " << p.sent << std::endl;
                   }});
    std::cout << "finished" << std::endl;
}

// Starts the child's half of a crash test on `file` over this test's mirror,
// with `settings` in its data folder `home`.
std::unique_ptr<ChildProcess> startUploadChild(const hc::StoredSession& session,
                                               const std::filesystem::path& mirror,
                                               const std::filesystem::path& file,
                                               const TempDir& home,
                                               const hc::DriveSettings& settings) {
    nlohmann::json j = settings;
    writeFile(home / "settings.json", j.dump());
    // Through the server, so every part the child finishes is known to the service.
    std::vector<std::string> environment = {
        "HC_UPLOAD_CHILD=1", "HC_DIRECT=0", "HC_UPLOAD_HOME=" + home.path().string(),
        "HC_UC_MIRROR=" + mirror.string(), "HC_UC_FILE=" + file.string()};
    for (auto& entry : childSessionEnvironment(session)) environment.push_back(entry);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{selfExecutable(), "--gtest_filter=UploadCrashChild.UploadsSlowly"},
        environment);
}

TEST_F(UploadTest, ResumesAfterACrashSendingOnlyTheMissingParts) {
    const int64_t size = 40 * kMiB;  // 5 parts
    auto file = makeFile("big.bin", size, 21);
    TempDir childHome;
    // The child uploads gently: about one part a second.
    hc::DriveSettings slow;
    slow.uploadSpeed = hc::DriveSettings::UploadSpeed::gentle;
    slow.gentleMbps = 64;
    auto childProcess =
        startUploadChild(session(), dir_->path() / "drive.sqlite", file, childHome, slow);
    ChildProcess& child = *childProcess;
    int reports = 0;
    while (reports < 3) {  // 0, then two parts
        auto line = child.readLine(std::chrono::seconds(30));
        ASSERT_TRUE(line) << "the child stopped reporting";
        if (line->rfind("progress ", 0) == 0) ++reports;
        ASSERT_NE(*line, "finished");
    }
    child.signal(SIGKILL);
    child.wait(std::chrono::seconds(10));

    auto rows = pendingRows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string uploadId = rows[0].uploadId;
    std::vector<int64_t> held;
    ASSERT_EQ(uploadStatus(uploadId, &held), 200);
    ASSERT_GE(held.size(), 2u);
    ASSERT_LT(held.size(), 5u);

    control().clearRequests();
    auto engine = makeEngine(Road::server);
    std::vector<int64_t> sent;
    hc::LocalNode node = engine->upload(
        {.file = file,
         .parentId = "root",
         .name = "big.bin",
         .progress = [&](const Engine::UploadProgress& p) { sent.push_back(p.sent); }});
    EXPECT_TRUE(openStored(node) == readFile(file));
    EXPECT_EQ(node.wrappedKey, rows[0].wrappedKey);
    EXPECT_EQ(node.contentId, rows[0].contentId);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), static_cast<int64_t>(held.size()) * 8 * kMiB);
    EXPECT_EQ(sent.size(), 1 + 5 - held.size());

    std::set<std::string> putParts;
    for (const auto& r : control().requests()) {
        std::string target = r["target"];
        if (r["method"] == "PUT") putParts.insert(target.substr(target.rfind('/') + 1));
    }
    std::set<std::string> expected;
    for (int64_t n = 1; n <= 5; ++n) {
        if (std::find(held.begin(), held.end(), n) == held.end()) {
            expected.insert(std::to_string(n));
        }
    }
    EXPECT_EQ(putParts, expected);
}

// The request the service logged for the completion of an upload; null before.
nlohmann::json completionRequest(DevServerControl& control) {
    for (const auto& r : control.requests()) {
        const std::string target = r["target"];
        if (r["method"] == "POST" && target.size() > 9 &&
            target.compare(target.size() - 9, 9, "/complete") == 0)
            return r;
    }
    return nullptr;
}

// What a settled resume must not have done: send a part or open a session.
void expectNothingSentAgain(DevServerControl& control) {
    for (const auto& r : control.requests()) {
        const std::string target = r["target"];
        EXPECT_FALSE(r["method"] == "PUT") << target;
        EXPECT_FALSE(r["method"] == "POST" && target == "/v1/uploads") << "a new session";
    }
}

TEST_F(UploadTest, AProcessKilledWhileCompletingLeavesItsNodeToTheNextOne) {
    const int64_t size = 3 * kMiB + 5;
    auto file = makeFile("big.bin", size, 23);
    // The service holds the completion back long enough for the kill, then
    // completes the upload for nobody.
    ScriptedFault hold;
    hold.method = "POST";
    hold.path = "/v1/uploads/[^/]+/complete";
    hold.delayMs = 1000;
    control().script(hold);
    control().clearRequests();
    TempDir childHome;
    hc::DriveSettings fast;
    fast.uploadSpeed = hc::DriveSettings::UploadSpeed::fast;
    auto child = startUploadChild(session(), dir_->path() / "drive.sqlite", file, childHome, fast);
    ASSERT_TRUE(eventually([&] { return !completionRequest(control()).is_null(); }));
    child->signal(SIGKILL);
    child->wait(std::chrono::seconds(10));
    ASSERT_TRUE(eventually([&] { return completionRequest(control())["status"] != 0; }));
    ASSERT_EQ(completionRequest(control())["status"], 200);
    const auto rows = pendingRows();
    ASSERT_EQ(rows.size(), 1u);

    control().clearRequests();
    auto engine = makeEngine(Road::server);
    const hc::LocalNode node =
        engine->upload({.file = file, .parentId = "root", .name = "big.bin"});
    EXPECT_EQ(node.contentId, rows[0].contentId);
    EXPECT_EQ(node.name, "big.bin");
    EXPECT_TRUE(openStored(node) == readFile(file));
    expectNothingSentAgain(control());
    EXPECT_TRUE(pendingRows().empty());
    const auto children = mirror_->children("root");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].id, node.id);
    const auto transfers = mirror_->transfers(false, 1000);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].state, TransferRecord::State::done);
    EXPECT_EQ(transfers[0].done, size);
}

TEST_F(UploadTest, ALostAnswerOfCompletionIsSettledByTheNextCallOnceTheServiceIsDone) {
    const int64_t size = 2 * kMiB;
    auto file = makeFile("report.pdf", size, 24);
    auto engine = makeEngine(Road::server);
    // The service completes the upload, and every answer of completion is lost.
    ScriptedFault lost;
    lost.method = "POST";
    lost.path = "/v1/uploads/[^/]+/complete";
    lost.dropAfter = 0;
    lost.times = 4;
    control().script(lost);
    EXPECT_ANY_THROW(
        engine->uploadAvoidingConflicts({.file = file, .parentId = "root", .name = "report.pdf"}));
    const auto rows = pendingRows();
    ASSERT_EQ(rows.size(), 1u);

    // The next call first hears that the session is busy, then that it is over.
    ScriptedFault busy;
    busy.method = "GET";
    busy.path = "/v1/uploads/[^/]+";
    busy.status = 409;
    busy.error = "busy";
    busy.times = 2;
    control().script(busy);
    control().clearRequests();
    const hc::LocalNode node =
        engine->uploadAvoidingConflicts({.file = file, .parentId = "root", .name = "report.pdf"});
    EXPECT_EQ(node.name, "report.pdf");
    EXPECT_EQ(node.contentId, rows[0].contentId);
    EXPECT_TRUE(openStored(node) == readFile(file));
    expectNothingSentAgain(control());
    int statusAsks = 0;
    for (const auto& r : control().requests()) {
        if (r["method"] == "GET" && r["target"] == "/v1/uploads/" + rows[0].uploadId) ++statusAsks;
    }
    EXPECT_EQ(statusAsks, 3);
    EXPECT_TRUE(pendingRows().empty());
    const auto children = mirror_->children("root");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].id, node.id);
}

// Runs an upload on a worker and cancels that task once the first part is in.
// Answers the error it ended with.
std::exception_ptr interruptAfterFirstPart(const std::shared_ptr<Engine>& engine,
                                           const std::filesystem::path& file,
                                           const std::string& name) {
    std::atomic<bool> partDone{false};
    std::atomic<bool> cancelled{false};
    auto task = hc::spawn([&] {
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = name,
                        .progress = [&](const Engine::UploadProgress& p) {
                            if (p.sent == 0 || partDone.exchange(true)) return;
                            // Hold the upload here until the task is cancelled.
                            while (!cancelled)
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }});
    });
    eventually([&] { return partDone.load() || task.isDone(); });
    task.cancel();
    cancelled = true;
    try {
        task.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST_F(UploadTest, AFileChangedInPlaceStartsOverWithAFreshKey) {
    const int64_t size = 20 * kMiB;
    auto file = makeFile("doc.bin", size, 31);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    EXPECT_TRUE(interruptAfterFirstPart(engine, file, "doc.bin"));
    auto rows = pendingRows();
    ASSERT_EQ(rows.size(), 1u);
    const auto first = rows[0];
    std::vector<int64_t> held;
    ASSERT_EQ(uploadStatus(first.uploadId, &held), 200);
    ASSERT_FALSE(held.empty());

    // Different bytes in place: same inode, same size, and the old
    // modification time put back. Only the change time tells.
    std::string changed = sourceBytes(static_cast<std::size_t>(size), 32);
    {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0),
                  static_cast<ssize_t>(changed.size()));
        ::close(fd);
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "doc.bin"});
    EXPECT_TRUE(openStored(node) == changed);
    // The first session was aborted and the content sealed under another key,
    // so no piece index holds two ciphertexts under one key on the service.
    EXPECT_EQ(uploadStatus(first.uploadId), 404);
    EXPECT_NE(node.contentId, first.contentId);
    ASSERT_TRUE(node.wrappedKey);
    EXPECT_NE(fileKeyOf(*node.wrappedKey), fileKeyOf(first.wrappedKey));
    EXPECT_TRUE(pendingRows().empty());
}

TEST_F(UploadTest, AnUnchangedFileResumesItsSession) {
    auto file = makeFile("same.bin", 20 * kMiB, 41);
    auto engine = makeEngine(Road::direct, {.uploadLanes = 1});
    EXPECT_TRUE(interruptAfterFirstPart(engine, file, "same.bin"));
    auto rows = pendingRows();
    ASSERT_EQ(rows.size(), 1u);
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "same.bin"});
    EXPECT_EQ(node.contentId, rows[0].contentId);
    EXPECT_EQ(node.wrappedKey, rows[0].wrappedKey);
    EXPECT_TRUE(openStored(node) == readFile(file));
}

TEST_F(UploadTest, AnotherNamesSessionIsNeverTakenForAStaleOne) {
    // The stored key of "a|1|2" begins with the key of "a" in the same folder.
    auto piped = makeFile("piped.bin", 20 * kMiB, 43);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    EXPECT_TRUE(interruptAfterFirstPart(engine, piped, "a|1|2"));
    auto rows = pendingRows();
    ASSERT_EQ(rows.size(), 1u);

    auto plain = makeFile("plain.bin", 3 * kMiB, 44);
    hc::LocalNode a = engine->upload({.file = plain, .parentId = "root", .name = "a"});
    EXPECT_TRUE(openStored(a) == readFile(plain));
    // The other name's session is still there and resumes.
    EXPECT_EQ(uploadStatus(rows[0].uploadId), 200);
    ASSERT_EQ(pendingRows().size(), 1u);
    hc::LocalNode resumed = engine->upload({.file = piped, .parentId = "root", .name = "a|1|2"});
    EXPECT_EQ(resumed.contentId, rows[0].contentId);
    EXPECT_TRUE(openStored(resumed) == readFile(piped));
}

// Two files that take one name in turn (the first renamed away on the disk
// while its upload runs, then a new file made under the name): the second's
// start never aborts the first's running session as a stale one of its own.
TEST_F(UploadTest, ASessionRunningUnderTheSameNameIsNeverAbortedAsStale) {
    auto first = makeFile("first.bin", 3 * kMiB, 61);
    auto second = makeFile("second.bin", 2 * kMiB, 62);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    ScriptedFault held;
    held.path = "/v1/uploads/[^/]+/parts/.*";
    held.method = "PUT";
    held.hold = "first";
    control().script(held);
    auto running = std::async(std::launch::async, [&] {
        return engine->upload(
            {.file = first, .parentId = "root", .name = "same.bin", .autoRename = true});
    });
    // The first's session is stored and its part held on the service.
    ASSERT_TRUE(eventually([&] { return !partPuts(Road::server).empty(); }));
    ASSERT_EQ(pendingRows().size(), 1u);
    const std::string firstSession = pendingRows()[0].uploadId;

    hc::LocalNode other = engine->upload(
        {.file = second, .parentId = "root", .name = "same.bin", .autoRename = true});
    EXPECT_EQ(uploadStatus(firstSession), 200);
    control().release("first");
    hc::LocalNode node = running.get();

    EXPECT_EQ(other.name, "same.bin");
    EXPECT_EQ(node.name, "same 2.bin");
    EXPECT_TRUE(openStored(other) == readFile(second));
    EXPECT_TRUE(openStored(node) == readFile(first));
    EXPECT_TRUE(pendingRows().empty());
}

// The service completed the upload but its node could not be recorded here
// (the mirror refused the write, as on a full disk): the next attempt of the
// same file settles on that node; nothing is sent twice, no numbered copy.
TEST_F(UploadTest, ACompletedUploadThatCouldNotBeRecordedSettlesOnItsNode) {
    auto file = makeFile("kept.bin", 3 * kMiB, 71);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    const hc::Engine::UploadRequest request{
        .file = file, .parentId = "root", .name = "kept.bin", .autoRename = true};
    mirror_->db()->run(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_ANY_THROW(engine->upload(request));
    mirror_->db()->run("DROP TRIGGER refuse");
    const size_t started = partPuts(Road::server).size();

    hc::LocalNode node = engine->upload(request);
    EXPECT_EQ(node.name, "kept.bin");
    EXPECT_TRUE(openStored(node) == readFile(file));
    EXPECT_EQ(partPuts(Road::server).size(), started);
    EXPECT_TRUE(pendingRows().empty());
    engine->sync();
    EXPECT_FALSE(mirror_->child("root", "kept 2.bin").has_value());
}

TEST_F(UploadTest, CancellingDiscardsTheUpload) {
    auto file = makeFile("c.bin", 20 * kMiB, 51);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    std::atomic<int> asked{0};
    std::string uploadId;
    try {
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = "c.bin",
                        .transferId = "up-c",
                        .isCancelled =
                            [&] {
                                ++asked;
                                return true;
                            },
                        .progress =
                            [&](const Engine::UploadProgress&) {
                                if (uploadId.empty()) uploadId = pendingRows().at(0).uploadId;
                            }});
        FAIL() << "not cancelled";
    } catch (const hc::EngineError& error) {
        EXPECT_EQ(error.kind(), hc::EngineError::Kind::cancelled);
    }
    EXPECT_EQ(asked.load(), 1);  // asked once the first part was in, not before
    auto row = transfer("up-c");
    EXPECT_EQ(row->state, TransferRecord::State::failed);
    EXPECT_EQ(row->error, std::string("Cancelled"));
    EXPECT_EQ(row->done, 8 * kMiB);
    EXPECT_TRUE(pendingRows().empty());
    EXPECT_EQ(uploadStatus(uploadId), 404);
}

TEST_F(UploadTest, PauseHoldsBackNewPartsUntilItEnds) {
    auto file = makeFile("p.bin", 20 * kMiB, 61);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    SettingsScope paused(
        [](hc::DriveSettings& s) { s.pausedUntil = hc::Clock::nowMs() + 3600000; });
    std::atomic<int64_t> sent{0};
    auto task = hc::spawn([&] {
        return engine->upload(
            {.file = file,
             .parentId = "root",
             .name = "p.bin",
             .transferId = "up-p",
             .progress = [&](const Engine::UploadProgress& p) { sent = p.sent; }});
    });
    ASSERT_TRUE(eventually([&] {
        auto row = transfer("up-p");
        return row && row->state == TransferRecord::State::paused;
    }));
    EXPECT_EQ(transfer("up-p")->done, 8 * kMiB);
    // Rewritten every 2 s while paused, and still no second part.
    const int64_t firstWrite = transfer("up-p")->updatedAt;
    ASSERT_TRUE(eventually([&] { return transfer("up-p")->updatedAt > firstWrite; }));
    EXPECT_EQ(sent.load(), 8 * kMiB);
    EXPECT_EQ(transfer("up-p")->state, TransferRecord::State::paused);

    hc::SettingsStore::update([](hc::DriveSettings& s) { s.pausedUntil.reset(); });
    hc::LocalNode node = task.get();
    EXPECT_TRUE(openStored(node) == readFile(file));
    EXPECT_EQ(transfer("up-p")->state, TransferRecord::State::done);
}

TEST_F(UploadTest, GentleSpeedHoldsItsRate) {
    // 16 Mbit/s: 2,000,000 bytes a second. The sealed part passes the
    // limiter, whose bucket starts empty and never holds more than one
    // second's worth: the upload can't take less than its sealed bytes at
    // that rate, less one second.
    SettingsScope gentle([](hc::DriveSettings& s) {
        s.uploadSpeed = hc::DriveSettings::UploadSpeed::gentle;
        s.gentleMbps = 16;
    });
    const int64_t size = 4 * kMiB;
    auto file = makeFile("slow.bin", size, 71);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    const double rate = 2'000'000.0;
    const double floor = static_cast<double>(hc::HCCrypto::encryptedSize(size)) / rate - 1.0;
    auto start = std::chrono::steady_clock::now();
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "slow.bin"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, floor * 0.9);
    EXPECT_LT(took, floor * 4 + 5);
    EXPECT_TRUE(openStored(node) == readFile(file));
}

TEST_F(UploadTest, AFailingSendMarksTheTransferFailed) {
    auto file = makeFile("shrinks.bin", 20 * kMiB, 81);
    auto engine = makeEngine(Road::server, {.uploadLanes = 1});
    try {
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = "shrinks.bin",
                        .transferId = "up-s",
                        .progress = [&](const Engine::UploadProgress& p) {
                            if (p.sent > 0) std::filesystem::resize_file(file, 9 * kMiB);
                        }});
        FAIL() << "no error";
    } catch (const hc::EngineError& error) {
        EXPECT_EQ(error.kind(), hc::EngineError::Kind::integrity);
        EXPECT_STREQ(error.what(), Engine::fileChangedText);
    }
    auto row = transfer("up-s");
    EXPECT_EQ(row->state, TransferRecord::State::failed);
    EXPECT_EQ(row->error, std::string(Engine::fileChangedText));
    EXPECT_EQ(row->done, 8 * kMiB);
    // The session stays, but the changed file can never resume it.
    ASSERT_EQ(pendingRows().size(), 1u);
    const std::string oldUpload = pendingRows()[0].uploadId;
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "shrinks.bin"});
    EXPECT_EQ(node.size, 9 * kMiB);
    EXPECT_TRUE(openStored(node) == readFile(file));
    EXPECT_EQ(uploadStatus(oldUpload), 404);
}

TEST_F(UploadTest, AFileChangedWhileAPartGoesStraightToStorageStopsThatPart) {
    // Parts are read and sealed while they are sent, and the file is checked
    // before the last piece of a part goes out. Here the file changes (same
    // size) between parts 1 and 2: part 2's first pieces reach storage, its
    // last never does, and the upload fails as the file's fault, not storage's.
    auto file = makeFile("edited.bin", 20 * kMiB, 91);
    auto engine = makeEngine(Road::direct, {.uploadLanes = 1});
    control().clearRequests();
    bool edited = false;
    try {
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = "edited.bin",
                        .transferId = "up-e",
                        .progress = [&](const Engine::UploadProgress& p) {
                            if (p.sent == 0 || edited) return;
                            edited = true;
                            std::string text = readFile(file);
                            text[9 * kMiB] ^= 0x01;
                            writeFile(file, text);
                        }});
        FAIL() << "no error";
    } catch (const hc::EngineError& error) {
        EXPECT_EQ(error.kind(), hc::EngineError::Kind::integrity);
        EXPECT_STREQ(error.what(), Engine::fileChangedText);
    }
    ASSERT_TRUE(edited);
    EXPECT_EQ(transfer("up-e")->error, std::string(Engine::fileChangedText));
    // Part 1 arrived whole; part 2 was cut short and not stored. Nothing went
    // through the server instead, and storage stays in use.
    EXPECT_TRUE(partPuts(Road::server).empty());
    const auto storagePuts = partPuts(Road::direct);
    const int64_t partBytes = 8 * (kMiB + 16);
    ASSERT_EQ(storagePuts.size(), 2u);
    EXPECT_EQ(storagePuts[0]["status"], 200);
    EXPECT_EQ(storagePuts[0]["bodySize"], partBytes);
    EXPECT_NE(storagePuts[1]["status"], 200);
    EXPECT_LT(storagePuts[1]["bodySize"].get<int64_t>(), partBytes);
    EXPECT_TRUE(engine->direct()->isSupported(*engine->api()));

    // The changed file starts over under a new key and arrives whole.
    control().clearRequests();
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "edited.bin"});
    EXPECT_TRUE(openStored(node) == readFile(file));
    EXPECT_EQ(partPuts(Road::direct).size(), 3u);
}

}  // namespace
}  // namespace hctest
