// Direct part uploads against the development service: links, puts, reports
// and every way back to the server.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "API/APIError.h"
#include "DirectFixture.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

using hc::DirectUpload;
using namespace std::chrono_literals;

// Parts are cut by clear size, but what is sent is longer: the tests take storedSize of this for
// the bytes on the wire.
constexpr int64_t kPartBytes = 8 * kPiece;  // clear bytes of one full part

// Leaves the parenthesis open; the caller adds the reason and the closing one.
std::string prefixOf(const std::string& uploadId) {
    return "Upload " + uploadId.substr(0, 6) + ": sending the rest through the server (";
}

// Gives the list as it stands in a request body: numbers(65, 67) is "65,66,67", without spaces. If
// from is greater than to, the result is empty.
std::string numbers(int64_t from, int64_t to) {
    std::string s;
    for (int64_t n = from; n <= to; ++n) s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

// Holds what the upload tests share: a signed-in client, a transport, and one query for each kind
// of request an upload makes. The tests send parts and then check which way they went, what was
// logged, and that the server puts the same bytes together.
class DirectUploadTest : public DirectTest {
  protected:
    void SetUp() override {
        DirectTest::SetUp();
        api = service().signIn();
        direct = makeTransport();
    }

    std::vector<nlohmann::json> linkRequests(const std::string& uploadId) {
        return service().received("POST", "/v1/uploads/" + uploadId + "/part-urls");
    }
    // Asks for a query string, since the upload links carry one; any part number matches.
    std::vector<nlohmann::json> storagePuts(const std::string& uploadId) {
        return service().received("PUT", "/storage/parts/" + uploadId + "/[0-9]+\\?.*");
    }
    std::vector<nlohmann::json> serverPuts(const std::string& uploadId) {
        return service().received("PUT", "/v1/uploads/" + uploadId + "/parts/[0-9]+");
    }
    // A report is a POST to the parts path itself, while a part sent through the server is a PUT
    // with its number at the end, so the two counts stay apart.
    std::vector<nlohmann::json> reportRequests(const std::string& uploadId) {
        return service().received("POST", "/v1/uploads/" + uploadId + "/parts");
    }
    // Whether a link request of this upload named exactly these parts.
    bool askedFor(const std::string& uploadId, const std::string& list) {
        // Looks for the exact text of the body, so the order of the parts matters and a list with
        // one more part does not match. The path is then compared because another upload may have
        // asked for the same numbers.
        for (const auto& m : service().control.findText("{\"parts\":[" + list + "]}")) {
            if (m.path == "/v1/uploads/" + uploadId + "/part-urls") return true;
        }
        return false;
    }

    // Completes the upload and checks that the server holds exactly `bytes`.
    void expectAssembled(const hc::UploadSession& s, const std::string& bytes) {
        auto node = api->completeUpload(s.uploadId);
        // A failure here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(node.contentId);
        EXPECT_EQ(node.encSize, static_cast<int64_t>(bytes.size()));
        EXPECT_TRUE(toString(api->content(*node.contentId)) == bytes)
            << "the assembled content differs from what was sent";
    }

    std::shared_ptr<hc::APIClient> api;
    std::shared_ptr<hc::DirectTransport> direct;
};

TEST_F(DirectUploadTest, PartsGoStraightToStorageAndTheServerAssemblesThem) {
    const int64_t size = 2 * kPartBytes + 3 * kPiece + 77;  // three parts, the last one short
    auto s = startUpload(*api, size);
    ASSERT_EQ(s.partCount, 3);
    // As long as the sealed content, not the clear size, because these bytes are sent as they are.
    const std::string bytes = pseudoBytes(static_cast<std::size_t>(storedSize(size)), 7);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));

    // The result lists the parts that had to go through the server, so an empty one means all went
    // directly.
    EXPECT_TRUE(sendLikeTheEngine(*api, upload.get(), s, bytes, allParts(s)).empty());
    EXPECT_EQ(upload->sent(), (std::set<int64_t>{1, 2, 3}));
    EXPECT_FALSE(upload->fellBack());
    // Three reports are below the sixteen that start a delivery in the background, so they wait
    // here for the flush.
    EXPECT_EQ(upload->unreportedCount(), 3u);
    upload->flush();
    EXPECT_EQ(upload->unreportedCount(), 0u);

    // The server learnt of the parts with the entity tags storage gave.
    auto status = api->uploadStatus(s.uploadId);
    ASSERT_TRUE(status.parts);
    ASSERT_EQ(status.parts->size(), 3u);
    for (const auto& p : *status.parts) EXPECT_FALSE(p.etag.empty());

    EXPECT_EQ(linkRequests(s.uploadId).size(), 1u);
    EXPECT_TRUE(askedFor(s.uploadId, "1,2,3"));
    EXPECT_EQ(storagePuts(s.uploadId).size(), 3u);
    EXPECT_TRUE(serverPuts(s.uploadId).empty());
    // All three parts were reported in a single request.
    EXPECT_EQ(reportRequests(s.uploadId).size(), 1u);
    EXPECT_TRUE(logs.lines().empty());
    expectAssembled(s, bytes);
}

TEST_F(DirectUploadTest, TwoPartsAskingAtOnceShareOneLinkRequest) {
    auto s = startUpload(*api, 3 * kPartBytes);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));
    auto slow = TestService::fault("/v1/uploads/" + s.uploadId + "/part-urls", "POST");
    // Keeps the first link request open so that the second thread arrives while it is under way.
    slow.delayMs = 400;
    service().control.script(slow);

    std::optional<DirectUpload::Target> a, b;
    // Each thread writes its own variable, and both are read after the joins, so no lock is
    // needed.
    std::thread first([&] { a = upload->target(1); });
    std::thread second([&] { b = upload->target(3); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->url, b->url);
    EXPECT_EQ(a->size, storedSize(kPartBytes));
    EXPECT_EQ(linkRequests(s.uploadId).size(), 1u);
    // Part 2 is in the list although no thread asked for it: links are fetched for the coming
    // parts as well.
    EXPECT_TRUE(askedFor(s.uploadId, "1,2,3"));
}

TEST_F(DirectUploadTest, PartSizeThatDoesNotMatchFallsBackWithoutSending) {
    const int64_t size = kPartBytes + 10;  // two parts
    auto s = startUpload(*api, size);
    const std::string bytes = pseudoBytes(static_cast<std::size_t>(storedSize(size)), 3);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));

    const auto body = part(s, bytes, 1);
    try {
        // The shortened copy is a temporary, but it lives until put returns, so the span stays
        // valid during the call.
        upload->put(1, asSpan(body.substr(0, body.size() - 1)));
        FAIL() << "a short part was accepted";
    } catch (const DirectUpload::Failure& f) {
        // The exception carries a short reason, while the log line checked below gives both sizes.
        EXPECT_EQ(f.reason, "size mismatch");
    }
    EXPECT_TRUE(upload->fellBack());
    EXPECT_TRUE(storagePuts(s.uploadId).empty());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  prefixOf(s.uploadId) + "part 1 is " + std::to_string(body.size() - 1) +
                  " bytes, the server expects " + std::to_string(body.size()) + ")"}));
    // Everything goes through the server from now on, and still assembles.
    EXPECT_EQ(sendLikeTheEngine(*api, upload.get(), s, bytes, allParts(s)),
              (std::vector<int64_t>{1, 2}));
    upload->flush();
    expectAssembled(s, bytes);
}

// Each case: faults on the first part sent, the parts going one after the
// other as the engine would; what went where, what was logged, and the upload still
// assembles from the direct and the server parts together.
TEST_F(DirectUploadTest, EveryWayBackToTheServer) {
    // One row of the table below. The first part sent meets the faults, so the counts tell whether
    // it was tried again, given a fresh link or handed to the server.
    struct Case {
        const char* name;
        std::vector<ScriptedFault> faults;  // paths: "LINKS" and "STORE" are filled in
        // Parts 1 and 2 are both listed once the upload has fallen back, since the part sent after
        // the failed one then goes through the server too.
        std::vector<int64_t> viaServer;
        int storagePuts;
        int linkRequests;
        // The session's line after the prefix (empty: none), or a transport line.
        std::string sessionReason;
        // Written by the transport when it turns the whole server off, whereas the session's line
        // concerns one upload. No case expects both.
        std::string transportLine;
        bool supportedAfter = true;
    };
    auto onStorage = [](int status, int times = 1) {
        auto f = TestService::fault("STORE", "PUT", times);
        f.status = status;
        return f;
    };
    auto onLinks = [](int status, int times = 1) {
        auto f = TestService::fault("LINKS", "POST", times);
        f.status = status;
        return f;
    };
    auto noETag = TestService::fault("STORE", "PUT");
    noETag.omitHeaders = {"ETag"};
    auto dropped = TestService::fault("STORE", "PUT", 3);
    // The connection breaks before the first byte of the answer, on three tries in a row.
    dropped.dropAfter = 0;
    const std::string offForAnHour = "; using the server for content for the next hour";
    const std::string scripted = "A scripted fault of the development service.";

    // After one 403, part 2 is put twice and part 1 once, which makes 3 puts and 2 link requests.
    // A 503 is tried up to three times and a 409 not at all. In the case 503, 503, 403 the third
    // try is the last, so no fresh link is asked for and the link count stays at 1. Link requests
    // follow the same pattern: three tries for 503, one for 400.
    const Case cases[] = {
        {"403 then a fresh link", {onStorage(403)}, {}, 3, 2, "", ""},
        {"403 with the fresh link too",
         {onStorage(403, 2)},
         {1, 2},
         2,
         2,
         "",
         "storage refused fresh upload links" + offForAnHour,
         false},
        {"no ETag", {noETag}, {1, 2}, 1, 1, "storage sent no ETag", ""},
        {"503 three times", {onStorage(503, 3)}, {1, 2}, 3, 1, "storage answered 503", ""},
        {"503 once", {onStorage(503)}, {}, 3, 1, "", ""},
        {"429 once", {onStorage(429)}, {}, 3, 1, "", ""},
        {"409 at once", {onStorage(409)}, {1, 2}, 1, 1, "storage answered 409", ""},
        {"503, 503, 403",
         {onStorage(503, 2), onStorage(403)},
         {1, 2},
         3,
         1,
         "storage answered 403",
         ""},
        {"connection dropped three times", {dropped}, {1, 2}, 3, 1, "*", ""},
        {"links answered 501",
         {onLinks(501)},
         {1, 2},
         0,
         1,
         "",
         "SERVER has no direct transfers" + offForAnHour,
         false},
        {"links answered 503 three times",
         {onLinks(503, 3)},
         {1, 2},
         0,
         3,
         "no upload links: " + scripted,
         ""},
        {"links answered 400", {onLinks(400)}, {1, 2}, 0, 1, "no upload links: " + scripted, ""},
    };

    // Two parts, sent short one first so that retries move little; the faults
    // hit part 2, and part 1 follows directly or through the server.
    const int64_t size = kPartBytes + kPiece;
    const std::string bytes = pseudoBytes(static_cast<std::size_t>(storedSize(size)), 11);
    // The transport is given this order too, so part 2 is the first to be sent and to meet the
    // faults.
    const std::vector<int64_t> order{2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().control.clearRequests();
        // A new upload for each case, so no part or link of the case before is left over.
        auto s = startUpload(*api, size);
        std::vector<ScriptedFault> faults = c.faults;
        for (auto& f : faults) {
            // The storage fault names part 2, so part 1 can still go directly when the upload has
            // not fallen back.
            f.path = f.path == "STORE" ? "/storage/parts/" + s.uploadId + "/2"
                                       : "/v1/uploads/" + s.uploadId + "/part-urls";
        }
        service().control.script(faults);
        // A fresh transport each time, so a turned-off server does not carry over.
        LogLines lines;
        hc::DirectTransport::Options options;
        options.enabled = true;
        options.log = lines.sink();
        auto transport = hc::DirectTransport::make(options);
        auto upload = DirectUpload::make(api, transport, s.uploadId, order);

        EXPECT_EQ(sendLikeTheEngine(*api, upload.get(), s, bytes, order, 1), c.viaServer);
        EXPECT_EQ(static_cast<int>(storagePuts(s.uploadId).size()), c.storagePuts);
        EXPECT_EQ(static_cast<int>(linkRequests(s.uploadId).size()), c.linkRequests);
        // The upload counts as fallen back exactly when some part had to go through the server.
        EXPECT_EQ(upload->fellBack(), !c.viaServer.empty());
        EXPECT_EQ(transport->isSupported(*api), c.supportedAfter);

        std::vector<std::string> expected;
        std::string transportLine = c.transportLine;
        if (auto at = transportLine.find("SERVER"); at != std::string::npos)
            transportLine.replace(at, 6, service().baseURL());
        if (!transportLine.empty()) expected.push_back(transportLine);
        const auto got = lines.lines();
        if (c.sessionReason == "*") {
            // A transfer error's own text; only its shape is fixed.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rfind(prefixOf(s.uploadId), 0), 0u) << got[0];
        } else {
            // The session's line is expected only if the case names a reason. When the transport
            // turned the server off, the session adds nothing of its own.
            if (!c.sessionReason.empty())
                expected.push_back(prefixOf(s.uploadId) + c.sessionReason + ")");
            EXPECT_EQ(got, expected);
        }
        // Parts that went directly may still be waiting to be reported, and the server has to know
        // of them before the upload is completed.
        upload->flush();
        expectAssembled(s, bytes);
        service().control.clearFaults();
    }
}

TEST_F(DirectUploadTest, AfterAFallBackPutSendsNothing) {
    auto s = startUpload(*api, kPiece);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));
    upload->fallBack("testing", false);
    // The first call decides: a second one changes nothing and writes no line, as the single entry
    // checked below shows.
    upload->fallBack("again", false);
    // Gives an empty result instead of throwing, so a sender can tell that the part has to take
    // the other way.
    EXPECT_FALSE(upload->target(1));
    try {
        upload->put(1, asSpan(pseudoBytes(static_cast<std::size_t>(storedSize(kPiece)), 1)));
        FAIL() << "put after a fall-back";
    } catch (const DirectUpload::Failure& f) {
        EXPECT_EQ(f.reason, "direct uploads are off for this upload");
    }
    // Once fallen back, the upload does not even ask for links.
    EXPECT_TRUE(linkRequests(s.uploadId).empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{prefixOf(s.uploadId) + "testing)"}));

    // A short id is logged whole.
    auto shortId = DirectUpload::make(api, direct, "abc", {1});
    shortId->fallBack("why", false);
    EXPECT_EQ(logs.lines().back(), "Upload abc: sending the rest through the server (why)");
    // A quiet fall-back writes no line.
    auto quiet = DirectUpload::make(api, direct, "quiet-upload", {1});
    // The flag keeps the line out of the log, but the fall-back itself takes place all the same.
    quiet->fallBack("unseen", true);
    EXPECT_TRUE(quiet->fellBack());
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(DirectUploadTest, ACancelledPartTaskThrowsTheCancellation) {
    auto s = startUpload(*api, kPiece);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));
    auto slow = TestService::fault("/storage/parts/" + s.uploadId + "/1", "PUT");
    slow.delayMs = 3000;
    service().control.script(slow);
    const std::string body = pseudoBytes(static_cast<std::size_t>(storedSize(kPiece)), 2);
    auto task = hc::spawn([&] { return upload->put(1, asSpan(body)); });
    TaskGuard guard(task);
    // Waits until storage has the request, so that the cancellation meets a put under way.
    ASSERT_TRUE(hctest::waitUntil([&] { return !storagePuts(s.uploadId).empty(); }));
    task.cancel();
    EXPECT_THROW(task.get(), hc::CancellationError);
    // Cancelling one part says nothing about storage, so the upload must stay direct and the log
    // empty.
    EXPECT_FALSE(upload->fellBack());
    EXPECT_TRUE(logs.lines().empty());
}

// Each of these tests starts its own service with other options and signs in there, so the client
// and transport of DirectUploadTest would be of no use.
class DirectUploadServiceVariants : public DirectTest {};

TEST_F(DirectUploadServiceVariants, AServiceWithoutDirectTransfersTurnsThemOffQuietly) {
    TestService plain({"--no-direct"});
    // Declared after the service, so the client is destroyed before it.
    auto api = plain.signIn();
    auto transport = makeTransport();
    const int64_t size = kPartBytes + 5;  // two parts
    auto s = startUpload(*api, size);
    const std::string bytes = pseudoBytes(static_cast<std::size_t>(storedSize(size)), 5);
    auto upload = DirectUpload::make(api, transport, s.uploadId, allParts(s));

    // The refusal does not surface as an exception: asking for a link just yields nothing, and the
    // upload falls back.
    EXPECT_FALSE(upload->target(1));
    EXPECT_TRUE(upload->fellBack());
    EXPECT_FALSE(transport->isSupported(*api));
    // The transport's line stands alone; the session does not add that it sends the rest through
    // the server.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{plain.baseURL() + " has no direct transfers" +
                                        "; using the server for content for the next hour"}));
    // With the upload already fallen back, both parts take the way through the server.
    EXPECT_EQ(sendLikeTheEngine(*api, upload.get(), s, bytes, allParts(s)),
              (std::vector<int64_t>{1, 2}));
    upload->flush();
    auto node = api->completeUpload(s.uploadId);
    EXPECT_TRUE(toString(api->content(node.contentId.value())) == bytes);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(DirectUploadServiceVariants, LinksThatAreStaleOnArrivalAreWaitedForSixTimes) {
    // Links live 30 s: less than the minute kept in hand, so never fresh here.
    TestService shortLived({"--url-ttl-ms", "30000"});
    auto api = shortLived.signIn();
    auto transport = makeTransport();
    const int64_t size = kPiece;
    auto s = startUpload(*api, size);
    auto upload = DirectUpload::make(api, transport, s.uploadId, allParts(s));

    EXPECT_FALSE(upload->target(1));
    // A lifetime of 30 s less the minute is already over on arrival, so each answer is of no use
    // and the links are asked for again, up to six requests.
    EXPECT_EQ(shortLived.received("POST", "/v1/uploads/" + s.uploadId + "/part-urls").size(), 6u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{prefixOf(s.uploadId) +
                                                      "the server sent no link for part 1)"}));
    // Stale links end direct sending for this upload alone; the server is not marked as being
    // without direct transfers.
    EXPECT_TRUE(transport->isSupported(*api));
}

TEST_F(DirectUploadServiceVariants, LinksAreFetchedInBatchesAheadOfTheSenders) {
    // Links live three hours, which the client takes as one: the test's clock
    // then decides which links are fresh.
    TestService longLived({"--url-ttl-ms", "10800000"});
    // Three hours are beyond the two that are believed, so each link counts for one hour less a
    // minute, or 59 minutes from its arrival.
    auto api = longLived.signIn();
    auto transport = makeTransport();
    auto s = startUpload(*api, 200 * kPartBytes);
    ASSERT_EQ(s.partCount, 200);
    auto upload = DirectUpload::make(api, transport, s.uploadId, allParts(s));
    const std::string links = "/v1/uploads/" + s.uploadId + "/part-urls";
    // Does the work of askedFor for this test's own service, which that helper would not look at.
    auto asked = [&](const std::string& list) {
        for (const auto& m : longLived.control.findText("{\"parts\":[" + list + "]}"))
            if (m.path == links) return true;
        return false;
    };

    ASSERT_TRUE(upload->target(1));
    // A batch holds 64 parts, so the first request does not go on to part 65 although 200 are due.
    EXPECT_TRUE(asked(numbers(1, 64)));
    EXPECT_EQ(longLived.received("POST", links).size(), 1u);

    // A part without a link asks for itself and the 63 unsent parts due next
    // that lack one.
    clock.advance(30min);
    ASSERT_TRUE(upload->target(70));
    // The list starts at 65, not at 70: parts 65 to 69 have no link yet either and are due
    // earlier. From 65 to 128 makes 64 parts again.
    EXPECT_TRUE(asked("65,66,67,68,69,70," + numbers(71, 128)));
    // Parts 1 to 64 are still fresh: sixteen ahead, nothing more is fetched.
    EXPECT_EQ(longLived.received("POST", links).size(), 2u);

    // An hour on, parts 1 to 64 have gone stale while 65 to 128 are fresh:
    // handing out part 70 fetches again from the first part without a fresh link.
    clock.advance(30min);
    // At 60 minutes the links of the first batch ended a minute ago, while those fetched at 30
    // minutes last until minute 89. Part 70 is therefore served from the cache, and the fetch runs
    // alongside.
    ASSERT_TRUE(upload->target(70));
    ASSERT_TRUE(upload->target(1));  // waits for that fetch
    EXPECT_EQ(longLived.received("POST", links).size(), 3u);
    // The same list was asked for at the start and again now, which makes two.
    EXPECT_EQ(longLived.control.findText("{\"parts\":[" + numbers(1, 64) + "]}").size(), 2u);

    // A refresh drops one link and asks for it again with the parts due next.
    ASSERT_TRUE(upload->target(1, true));
    EXPECT_EQ(longLived.received("POST", links).size(), 4u);
    // Parts 2 to 128 have fresh links, so the batch goes on at 129: part 1 and the 63 parts up to
    // 191.
    EXPECT_TRUE(asked("1," + numbers(129, 191)));
}

// ---- reports ----------------------------------------------------------------------------

class DirectReportTest : public DirectUploadTest {
  protected:
    // The tags are made up and no part is sent, so these tests check the queue and what the server
    // has noted, and do not complete the upload.
    static hc::UploadPart report(int64_t n) {
        return hc::UploadPart{n, "tag-" + std::to_string(n), std::nullopt};
    }
};

TEST_F(DirectReportTest, SixteenQueuedReportsStartOneBackgroundDelivery) {
    auto s = startUpload(*api, 64 * kPartBytes);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));
    // One short of the sixteen that start a delivery.
    for (int64_t n = 1; n <= 15; ++n) upload->record(report(n));
    EXPECT_FALSE(upload->flushScheduled());
    EXPECT_EQ(upload->unreportedCount(), 15u);
    EXPECT_TRUE(reportRequests(s.uploadId).empty());

    // The sixteenth report sets off the delivery, and record returns with it still scheduled.
    upload->record(report(16));
    EXPECT_TRUE(upload->flushScheduled());
    ASSERT_TRUE(hctest::waitUntil([&] { return !upload->flushScheduled(); }));
    EXPECT_EQ(upload->unreportedCount(), 0u);
    // All sixteen went in one request.
    EXPECT_EQ(reportRequests(s.uploadId).size(), 1u);

    // The count starts again after a delivery: 15 more reports wait, and the next one sets off the
    // second.
    for (int64_t n = 17; n <= 31; ++n) upload->record(report(n));
    EXPECT_FALSE(upload->flushScheduled());
    upload->record(report(32));
    EXPECT_TRUE(upload->flushScheduled());
    upload->flush();  // waits for the background delivery, then finds nothing left
    EXPECT_EQ(upload->unreportedCount(), 0u);
    EXPECT_EQ(reportRequests(s.uploadId).size(), 2u);
    auto status = api->uploadStatus(s.uploadId);
    ASSERT_TRUE(status.parts);
    EXPECT_EQ(status.parts->size(), 32u);
}

TEST_F(DirectReportTest, ReportsQueuedDuringADeliveryGoInBatchesOfAThousand) {
    // Large enough that the reports fill more than two batches of a thousand.
    auto s = startUpload(*api, 2500 * kPartBytes);
    ASSERT_EQ(s.partCount, 2500);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));
    auto slow = TestService::fault("/v1/uploads/" + s.uploadId + "/parts", "POST");
    slow.delayMs = 500;
    service().control.script(slow);

    for (int64_t n = 1; n <= 16; ++n) upload->record(report(n));
    // The first delivery has to be under way before more is queued; otherwise it could take along
    // some of the reports recorded next.
    ASSERT_TRUE(hctest::waitUntil([&] { return !reportRequests(s.uploadId).empty(); }));
    for (int64_t n = 17; n <= 2500; ++n) upload->record(report(n));
    // The 16 reports being delivered are not counted: 2500 less 16.
    EXPECT_EQ(upload->unreportedCount(), 2484u);  // one delivery at a time: all queued
    // Waits for the slow delivery to end and then sends what has queued up meanwhile.
    upload->flush();
    EXPECT_EQ(upload->unreportedCount(), 0u);
    // 16 first, then the queue in batches of 1000, 1000 and 484.
    EXPECT_EQ(reportRequests(s.uploadId).size(), 4u);
    auto status = api->uploadStatus(s.uploadId);
    ASSERT_TRUE(status.parts);
    EXPECT_EQ(status.parts->size(), 2500u);
}

TEST_F(DirectReportTest, AFailedDeliveryKeepsTheReportsQueued) {
    auto s = startUpload(*api, 8 * kPartBytes);
    auto upload = DirectUpload::make(api, direct, s.uploadId, allParts(s));
    const std::string path = "/v1/uploads/" + s.uploadId + "/parts";
    // Fewer than sixteen, so nothing is sent until the test calls flush and the faults meet the
    // calls they are meant for.
    for (int64_t n = 1; n <= 3; ++n) upload->record(report(n));

    // Refused: no retry, the reports stay at the front of the queue.
    auto refused = TestService::fault(path, "POST");
    refused.status = 400;
    service().control.script(refused);
    try {
        // A failed flush throws to its caller, who thus learns that the server does not know of
        // the parts yet.
        upload->flush();
        FAIL() << "a refused delivery was taken as done";
    } catch (const hc::APIError& e) {
        EXPECT_EQ(e.status, 400);
    }
    // Taking the reports out before the server has accepted them would lose them here.
    EXPECT_EQ(upload->unreportedCount(), 3u);
    EXPECT_EQ(reportRequests(s.uploadId).size(), 1u);

    // Passing failures are tried again (up to four calls).
    auto busy = TestService::fault(path, "POST", 2);
    busy.status = 503;
    service().control.script(busy);
    upload->record(report(4));
    // Sends the three kept reports together with the fourth.
    upload->flush();
    EXPECT_EQ(upload->unreportedCount(), 0u);
    // One refused request earlier, then two answered 503 and one that succeeded.
    EXPECT_EQ(reportRequests(s.uploadId).size(), 4u);
    auto status = api->uploadStatus(s.uploadId);
    ASSERT_TRUE(status.parts);
    EXPECT_EQ(status.parts->size(), 4u);

    // Four passing failures in a row: the delivery gives up.
    auto down = TestService::fault(path, "POST", 4);
    // A 502 counts as passing just as the 503 does. With four of them the last permitted call
    // fails as well.
    down.status = 502;
    service().control.script(down);
    upload->record(report(5));
    EXPECT_THROW(upload->flush(), hc::APIError);
    // Part 5 alone is waiting, since the four before it were accepted.
    EXPECT_EQ(upload->unreportedCount(), 1u);
    // The four requests so far and four more for this flush.
    EXPECT_EQ(reportRequests(s.uploadId).size(), 8u);
}

}  // namespace
}  // namespace hctest
