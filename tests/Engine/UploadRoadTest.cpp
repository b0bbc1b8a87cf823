// Whole uploads on both roads, new versions, numbered names and the answers
// of completion.

#include <set>

#include "API/APIError.h"
#include "Direct/DirectTransport.h"
#include "Engine/UploadInternals.h"
#include "UploadFixture.h"

namespace hctest {
namespace {

using hc::Engine;
using hc::TransferRecord;

// One file size for the parameterised test. The label ends up in the test's name, and GoogleTest
// requires such names to be unique and made of letters, digits or underscores, so it has no spaces
// or punctuation.
struct SizeCase {
    const char* label;
    int64_t size;
};

// The sizes sit on and just past the edges where the split changes. The last one is 17 full pieces
// plus a piece of 5 bytes, so 18 pieces in all.
const SizeCase kSizes[] = {
    {"Empty", 0},
    {"OneByte", 1},
    {"OnePiece", kMiB},
    {"OnePieceAndAByte", kMiB + 1},
    {"ThreeParts", 17 * kMiB + 5},  // parts of 8, 8 and 2 pieces, the last one short
};

// Adds a road and a size to the shared fixture. It is a class of its own because GoogleTest wants
// one fixture class per suite, so the plain TEST_F cases stay under UploadTest and the
// parameterised ones go here.
class UploadRoadTest : public UploadTest,
                       public ::testing::WithParamInterface<std::tuple<Road, SizeCase>> {};

// Uploads one file and checks the result from four sides: the returned node against the mirror,
// the stored object opened back to plain bytes, the progress and transfer row, and the requests
// the service recorded.
TEST_P(UploadRoadTest, StoredObjectOpensToTheSource) {
    const auto [road, c] = GetParam();
    auto engine = makeEngine(road);
    auto file = makeFile("file.bin", c.size, 3);
    // The part counts at the end read the recorded requests, so anything logged during the setup
    // has to go first.
    control().clearRequests();

    std::vector<Engine::UploadProgress> progress;
    hc::LocalNode node = engine->upload(
        {.file = file,
         .parentId = "root",
         .name = "file.bin",
         .transferId = "up-test",
         .progress = [&](const Engine::UploadProgress& p) { progress.push_back(p); }});

    EXPECT_EQ(node.name, "file.bin");
    EXPECT_EQ(node.parentId, "root");
    EXPECT_EQ(node.size, c.size);
    EXPECT_EQ(node.encSize, hc::HCCrypto::encryptedSize(c.size));
    // The node returned and the one kept in the mirror have to agree in every field the comparison
    // covers, without a sync in between.
    EXPECT_EQ(mirror_->node(node.id), node);
    EXPECT_TRUE(openStored(node) == readFile(file)) << "stored object differs from the source";

    // Progress starts at 0 and ends at the size, one report per part.
    const int64_t parts = hc::HCCrypto::partCount(c.size);
    // An assertion rather than an expectation, because front() and back() on an empty vector are
    // undefined. With 17 MiB + 5 bytes there are 3 parts and so 4 reports.
    ASSERT_EQ(progress.size(), static_cast<std::size_t>(parts + 1));
    EXPECT_EQ(progress.front(), (Engine::UploadProgress{0, c.size}));
    EXPECT_EQ(progress.back(), (Engine::UploadProgress{c.size, c.size}));

    auto row = transfer("up-test");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, TransferRecord::State::done);
    EXPECT_EQ(row->done, c.size);
    EXPECT_EQ(row->total, c.size);
    EXPECT_EQ(row->name, "file.bin");
    // A finished upload leaves no pending session behind, while its transfer row stays and reads
    // done.
    EXPECT_TRUE(pendingRows().empty());

    // The road the parts took, as the service saw it.
    const auto serverParts = static_cast<int64_t>(partPuts(Road::server).size());
    const auto storageParts = static_cast<int64_t>(partPuts(Road::direct).size());
    // Both counts are checked on each road, so a part sent twice or a silent switch to the other
    // road fails the test even though the stored object would be right.
    if (road == Road::direct) {
        EXPECT_EQ(storageParts, parts);
        EXPECT_EQ(serverParts, 0);
    } else {
        EXPECT_EQ(storageParts, 0);
        EXPECT_EQ(serverParts, parts);
    }
}

// Two roads times five sizes give ten tests, each named after its road and its size label.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadRoadTest,
                         ::testing::Combine(::testing::Values(Road::server, Road::direct),
                                            ::testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                             return roadName(std::get<0>(info.param)) +
                                    std::get<1>(info.param).label;
                         });

// A new version keeps the node's id and raises its version by one, but gets a new content id and a
// new wrapped key. The two files differ in size, so the size check also shows that the second one
// took effect.
TEST_F(UploadTest, ReplacingMakesANewVersionOfTheSameNode) {
    auto engine = makeEngine(Road::direct);
    auto first = makeFile("v1.txt", 3 * kMiB, 1);
    auto second = makeFile("v2.txt", kMiB + 7, 2);
    hc::LocalNode original =
        engine->upload({.file = first, .parentId = "root", .name = "Notes.txt"});
    hc::LocalNode replaced = engine->upload(
        {.file = second, .parentId = "root", .name = "Notes.txt", .replacing = original.id});

    EXPECT_EQ(replaced.id, original.id);
    EXPECT_EQ(replaced.version, original.version + 1);
    EXPECT_EQ(replaced.size, kMiB + 7);
    EXPECT_NE(replaced.contentId, original.contentId);
    EXPECT_NE(replaced.wrappedKey, original.wrappedKey);
    EXPECT_TRUE(openStored(replaced) == readFile(second));
    // One child under root shows that the old node was updated and no second "Notes.txt" was added
    // beside it.
    EXPECT_EQ(mirror_->children("root").size(), 1u);
}

// A version uploaded on a base that another device replaced meanwhile is
// refused, whether the other version was there before the completion's
// check of the change feed or came between that check and the completion
// (then the service's own check refuses it). The session is discarded and
// the other version stays; on the current base the version completes.
TEST_F(UploadTest, AVersionOnAReplacedBaseIsRefusedAndTheOtherVersionStays) {
    struct Case {
        std::string label;
        bool otherBeforeCheck;
    };
    // Both rounds share one fixture, and with it one mirror and one service, so the label goes
    // into the node name, the transfer id and the other mirror's file name to keep the rounds
    // apart.
    for (const Case& c : {Case{"before the check", true}, Case{"after the check", false}}) {
        SCOPED_TRACE(c.label);
        auto engine = makeEngine(Road::server);
        const std::string name = "Shared " + c.label + ".txt";
        const hc::LocalNode base =
            engine->upload({.file = makeFile("base", 10, 1), .parentId = "root", .name = name});

        // Another device, with a mirror of its own, saves over the same base.
        auto otherMirror = std::make_shared<hc::DriveMirror>(dir_->path() / (c.label + ".sqlite"));
        // The second engine uses the same session but its own mirror, so what it saves does not
        // show up in mirror_ until the first engine hears of it.
        hc::Engine other(session(), otherMirror, nullptr);
        // The other mirror starts out without the base node, so it is synced before a version is
        // saved over that node.
        other.sync();
        const std::filesystem::path theirs = makeFile("theirs", 20, 2);
        std::optional<hc::LocalNode> otherVersion;
        // Kept in a lambda so the same save can run either before the upload or from inside it. It
        // fills otherVersion, which the checks below compare with.
        const auto saveTheirs = [&] {
            otherVersion =
                other.upload({.file = theirs, .parentId = "root", .name = name, .replacing = base.id});
        };
        if (c.otherBeforeCheck) saveTheirs();
        // Stays empty in the first round, where the other version is already there when the upload
        // begins.
        std::function<std::optional<std::string>()> atEnd;
        if (!c.otherBeforeCheck) {
            // The callback that asks for a final name serves here as a hook late in the upload.
            // Returning nullopt asks for no rename, so its one effect is that the other version
            // lands at that moment.
            atEnd = [&]() -> std::optional<std::string> {
                saveTheirs();
                return std::nullopt;
            };
        }

        // The request names the content it was based on, which is out of date by completion in
        // both rounds. The error may come from the engine's own check or from the service, so any
        // std::exception is caught and isBaseChanged has to recognise both.
        try {
            engine->upload({.file = makeFile("mine", 30, 3),
                            .parentId = "root",
                            .name = name,
                            .replacing = base.id,
                            .transferId = "mine " + c.label,
                            .nameAtEnd = atEnd,
                            .baseContentId = base.contentId});
            ADD_FAILURE() << "a version on a replaced base completed";
        } catch (const std::exception& e) {
            EXPECT_TRUE(hc::Engine::isBaseChanged(e)) << e.what();
        }
        EXPECT_TRUE(pendingRows().empty()) << "the refused session was kept";
        ASSERT_TRUE(transfer("mine " + c.label));
        EXPECT_EQ(transfer("mine " + c.label)->state, hc::TransferRecord::State::failed);
        // Guards the dereference below, and in the second round also shows that the callback
        // really ran.
        ASSERT_TRUE(otherVersion);
        // Brings the other device's version into this engine's mirror, so that the node read next
        // is the one the service now holds.
        engine->sync();
        ASSERT_TRUE(mirror_->node(base.id));
        EXPECT_EQ(mirror_->node(base.id)->contentId, otherVersion->contentId);
        EXPECT_TRUE(openStored(*mirror_->node(base.id)) == readFile(theirs));

        // The same node accepts a version once the request names the current content. If the base
        // was version n, theirs is n + 1 and this one n + 2, so the refused upload used up no
        // number.
        const hc::LocalNode next = engine->upload({.file = makeFile("next", 40, 4),
                                                   .parentId = "root",
                                                   .name = name,
                                                   .replacing = base.id,
                                                   .baseContentId = otherVersion->contentId});
        EXPECT_EQ(next.version, otherVersion->version + 1);
    }
}

// A file renamed while its upload ran completes under the name asked for at
// the end, as a new file and as a new version; a name taken by then leaves
// the one the upload started with.
TEST_F(UploadTest, TheNameAskedForAtTheEndIsTheOneStored) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("renamed", 10, 7);
    // Builds a callback that returns a fixed answer. The name is captured by value because the
    // callback outlives the call to named(), and nullopt stands for no new name.
    const auto named = [](std::optional<std::string> name) { return [name] { return name; }; };
    const hc::LocalNode fresh = engine->upload(
        {.file = file, .parentId = "root", .name = "Draft.txt", .nameAtEnd = named("Final.txt")});
    EXPECT_EQ(fresh.name, "Final.txt");
    const hc::LocalNode version = engine->upload({.file = file,
                                                  .parentId = "root",
                                                  .name = "Final.txt",
                                                  .replacing = fresh.id,
                                                  .nameAtEnd = named("Report.txt")});
    EXPECT_EQ(version.id, fresh.id);
    EXPECT_EQ(version.name, "Report.txt");

    engine->upload({.file = file, .parentId = "root", .name = "Taken.txt"});
    // The name asked for belongs to another node by now. The upload still completes, under the
    // name in the request, instead of failing or taking a number.
    const hc::LocalNode kept = engine->upload({.file = file,
                                               .parentId = "root",
                                               .name = "Report.txt",
                                               .replacing = fresh.id,
                                               .nameAtEnd = named("Taken.txt")});
    EXPECT_EQ(kept.name, "Report.txt");
    const hc::LocalNode unchanged = engine->upload({.file = file,
                                                    .parentId = "root",
                                                    .name = "Report.txt",
                                                    .replacing = fresh.id,
                                                    .nameAtEnd = named(std::nullopt)});
    EXPECT_EQ(unchanged.name, "Report.txt");
    std::vector<std::string> names;
    for (const hc::LocalNode& n : mirror_->children("root")) names.push_back(n.name);
    // Sorted so that the comparison does not depend on the order in which the mirror lists
    // children. Five uploads leave two nodes, and neither "Draft.txt" nor "Final.txt" remains.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Report.txt", "Taken.txt"}));
}

// The content id the caller hears just before the completion is the one the
// node made or updated then holds, heard once and after the name asked for
// at the end; an upload the caller discards at that point is never heard of.
TEST_F(UploadTest, TheContentIdHeardBeforeTheCompletionIsTheNodes) {
    auto engine = makeEngine(Road::server);
    const auto file = makeFile("heard", 10, 5);
    // What one upload's callbacks saw. named is set when the final name is asked for, and
    // afterName copies it at the moment the content id is heard, which records the order of the
    // two calls.
    struct Heard {
        std::vector<std::string> ids;
        bool named = false;
        bool afterName = false;
    };
    // Runs one upload with all three callbacks writing into the given Heard. Without a node id to
    // replace it makes a new node, otherwise a new version of that node.
    const auto upload = [&](std::optional<std::string> replacing, Heard& heard, bool discard) {
        return engine->upload({.file = file,
                               .parentId = "root",
                               .name = "Heard.txt",
                               .replacing = replacing,
                               .isCancelled = [&heard, discard] { return discard && heard.named; },
                               .nameAtEnd = [&heard]() -> std::optional<std::string> {
                                   heard.named = true;
                                   return std::nullopt;
                               },
                               .completing =
                                   [&heard](const std::string& contentId) {
                                       heard.afterName = heard.named;
                                       heard.ids.push_back(contentId);
                                   }});
    };
    Heard made;
    const hc::LocalNode fresh = upload(std::nullopt, made, false);
    ASSERT_TRUE(fresh.contentId);
    // Comparing the whole list checks both the value and that it was heard exactly once.
    EXPECT_EQ(made.ids, std::vector<std::string>{*fresh.contentId});
    EXPECT_TRUE(made.afterName);

    Heard updated;
    const hc::LocalNode version = upload(fresh.id, updated, false);
    EXPECT_EQ(version.id, fresh.id);
    ASSERT_TRUE(version.contentId);
    EXPECT_NE(version.contentId, fresh.contentId);
    EXPECT_EQ(updated.ids, std::vector<std::string>{*version.contentId});

    Heard discarded;
    // The cancel surfaces as an EngineError, and the empty list below shows that completing was
    // not called for it.
    EXPECT_THROW(upload(fresh.id, discarded, true), hc::EngineError);
    EXPECT_TRUE(discarded.ids.empty());
    // Syncing first makes the check cover what the service holds as well: the node still has the
    // content of the last completed version.
    engine->sync();
    ASSERT_TRUE(mirror_->node(fresh.id));
    EXPECT_EQ(mirror_->node(fresh.id)->contentId, version.contentId);
}

// A conflict when the session starts and another when it completes: the
// number goes up once more on the name itself ("Memo 3.txt", never
// "Memo 2 2.txt"), and one limit counts the attempts of both kinds.
TEST_F(UploadTest, NameNumbersCountOnceAcrossStartAndCompletion) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("memo", 10, 5);
    // One request used for three uploads, so each later call starts again from the plain name
    // "Memo.txt" and has to find a free number itself.
    const hc::UploadRequest memo{.file = file, .parentId = "root", .name = "Memo.txt"};
    EXPECT_EQ(engine->uploadAvoidingConflicts(memo).name, "Memo.txt");
    EXPECT_EQ(engine->uploadAvoidingConflicts(memo).name, "Memo 2.txt");

    ScriptedFault startConflict;
    startConflict.path = "/v1/uploads";
    startConflict.method = "POST";
    startConflict.status = 409;
    startConflict.error = "conflict";
    control().script(startConflict);
    // The scripted conflict refuses the start as "Memo.txt", the next try starts as "Memo 2.txt"
    // and finds that name taken at completion, and the session then completes as "Memo 3.txt".
    EXPECT_EQ(engine->uploadAvoidingConflicts(memo).name, "Memo 3.txt");

    control().clearRequests();
    // Enough repeats that the engine's own limit ends the loop and not the fault running out. The
    // other fields keep their values from above.
    startConflict.times = 1000;
    control().script(startConflict);
    try {
        engine->uploadAvoidingConflicts({.file = file, .parentId = "root", .name = "Full.txt"});
        ADD_FAILURE() << "a name was found";
    } catch (const hc::APIError& error) {
        EXPECT_TRUE(error.isConflict());
    }
    // Drops the repeats that were not used up. The recorded requests are still needed for the
    // count below.
    control().clearFaults();
    int starts = 0;
    for (const auto& r : control().requests()) {
        // The exact match on the target counts session starts alone, since requests for a
        // session's parts or completion have longer paths.
        if (r["method"] == "POST" && r["target"] == "/v1/uploads") ++starts;
    }
    EXPECT_EQ(starts, Engine::maxNameAttempts);
}

TEST_F(UploadTest, NameConflictsGiveNumberedNames) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("report", 10, 4);

    // The conflict shows at completion: the same session completes under the
    // next free number.
    std::vector<std::string> names;
    // Each round asks for the same name. The third finds both "Report.pdf" and "Report 2.pdf"
    // taken and moves on to 3.
    for (int i = 0; i < 3; ++i) {
        names.push_back(
            engine
                ->uploadAvoidingConflicts({.file = file, .parentId = "root", .name = "Report.pdf"})
                .name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Report.pdf", "Report 2.pdf", "Report 3.pdf"}));

    // A name without an extension.
    engine->upload({.file = file, .parentId = "root", .name = "Notes", .autoRename = true});
    // Here autoRename on a plain upload call does the numbering. The first "Notes" took the name,
    // and with no extension the number goes at the very end.
    EXPECT_EQ(
        engine->upload({.file = file, .parentId = "root", .name = "Notes", .autoRename = true})
            .name,
        "Notes 2");

    // Conflicts reported when the session starts: the next attempt takes the next number.
    ScriptedFault startConflict;
    startConflict.path = "/v1/uploads";
    startConflict.method = "POST";
    // Two refusals use up "Plan.txt" and "Plan 2.txt", although neither name is taken, so the
    // third start goes through as "Plan 3.txt".
    startConflict.times = 2;
    startConflict.status = 409;
    startConflict.error = "conflict";
    control().script(startConflict);
    EXPECT_EQ(
        engine->uploadAvoidingConflicts({.file = file, .parentId = "root", .name = "Plan.txt"})
            .name,
        "Plan 3.txt");

    // Without renaming, a taken name discards the session and fails with the conflict.
    control().clearRequests();
    try {
        engine->upload({.file = file, .parentId = "root", .name = "Notes", .transferId = "up-x"});
        FAIL() << "no conflict";
    } catch (const hc::APIError& error) {
        EXPECT_EQ(error.status, 409);
        // The conflict also carries the id of the node that holds the name, so a caller can tell
        // what is in the way.
        EXPECT_TRUE(error.existingId);
    }
    EXPECT_EQ(transfer("up-x")->state, TransferRecord::State::failed);
    EXPECT_TRUE(pendingRows().empty());
    bool aborted = false;
    for (const auto& r : control().requests()) {
        // A match at position 0 means the target starts with this prefix. Such a DELETE is how a
        // session is aborted on the service.
        if (r["method"] == "DELETE" && std::string(r["target"]).find("/v1/uploads/") == 0) {
            aborted = true;
        }
    }
    EXPECT_TRUE(aborted);
}

// When the service cannot assemble parts sent straight to storage, the engine sends them all again
// through the server within the same upload call, and the caller sees a normal success. 20 MiB
// make three parts of 8, 8 and 4 MiB.
TEST_F(UploadTest, AssembleFailedResendsEveryPartThroughTheServer) {
    auto engine = makeEngine(Road::direct);
    auto file = makeFile("big.bin", 20 * kMiB, 5);
    ScriptedFault fault;
    // The path is a pattern: [^/]+ stands for the session id, which is not known before the upload
    // starts.
    fault.path = "/v1/uploads/[^/]+/complete";
    fault.status = 400;
    fault.error = "assemble_failed";
    fault.reason = "assemble_failed";
    control().script(fault);
    control().clearRequests();

    std::vector<int64_t> sent;
    hc::LocalNode node = engine->upload(
        {.file = file,
         .parentId = "root",
         .name = "big.bin",
         .transferId = "up-asm",
         .progress = [&](const Engine::UploadProgress& p) { sent.push_back(p.sent); }});

    EXPECT_TRUE(openStored(node) == readFile(file));
    // A multiset keeps duplicates, so a part sent twice on the server road would show. The key is
    // the end of the target from its last slash, such as "/2".
    std::multiset<std::string> serverPuts;
    for (const auto& r : partPuts(Road::server)) {
        std::string target = r["target"];
        serverPuts.insert(target.substr(target.rfind('/')));
    }
    EXPECT_EQ(partPuts(Road::direct).size(), 3u);
    EXPECT_EQ(serverPuts, (std::multiset<std::string>{"/1", "/2", "/3"}));
    // The counter starts again from 0 for the resend.
    ASSERT_EQ(sent.size(), 7u);
    // The seven reports are the opening 0, three parts on the first road and three on the second.
    // Index 3 closes the first pass, index 4 is the first report of the resend and index 6 the
    // last.
    EXPECT_EQ(sent[0], 0);
    EXPECT_EQ(sent[3], 20 * kMiB);
    EXPECT_LT(sent[4], sent[3]);
    EXPECT_EQ(sent[6], 20 * kMiB);
    // After the failure the engine no longer counts the direct road as supported for this service.
    EXPECT_FALSE(engine->direct()->isSupported(*engine->api()));
    EXPECT_EQ(transfer("up-asm")->state, TransferRecord::State::done);
}

// With the parts already sent through the server there is no other road to fall back on, so the
// same answer reaches the caller as an APIError.
TEST_F(UploadTest, AssembleFailedWithoutDirectPartsEndsTheUpload) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("a.bin", 100, 6);
    ScriptedFault fault;
    fault.path = "/v1/uploads/[^/]+/complete";
    fault.status = 400;
    fault.reason = "assemble_failed";
    control().script(fault);
    EXPECT_THROW(
        engine->upload({.file = file, .parentId = "root", .name = "a.bin", .transferId = "up-a"}),
        hc::APIError);
    EXPECT_EQ(transfer("up-a")->state, TransferRecord::State::failed);
    // The session stays for a later call, which completes it without sending again.
    ASSERT_EQ(pendingRows().size(), 1u);
    control().clearRequests();
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "a.bin"});
    EXPECT_TRUE(openStored(node) == readFile(file));
    // No PUT means that no part was sent again: the second call picked up the kept session and
    // completed it.
    for (const auto& r : control().requests()) EXPECT_NE(r["method"], "PUT");
}

// A size mismatch is reported as damaged content, an EngineError of kind integrity, and not as the
// service's 400. The local session row goes, but the session on the service is left alone.
TEST_F(UploadTest, SizeMismatchForgetsTheSessionWithoutAbortingIt) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("m.bin", kMiB + 1, 7);
    ScriptedFault fault;
    fault.path = "/v1/uploads/[^/]+/complete";
    fault.status = 400;
    fault.error = "size_mismatch";
    fault.reason = "size_mismatch";
    control().script(fault);

    std::string uploadId;
    try {
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = "m.bin",
                        .transferId = "up-m",
                        .progress = [&](const Engine::UploadProgress&) {
                            // The id is taken from the pending row during the first report,
                            // because that row is gone once the upload has failed. This relies on
                            // the row being there before any progress is reported, as at(0) throws
                            // on an empty list.
                            if (uploadId.empty()) uploadId = pendingRows().at(0).uploadId;
                        }});
        FAIL() << "no error";
    } catch (const hc::EngineError& error) {
        EXPECT_EQ(error.kind(), hc::EngineError::Kind::integrity);
        EXPECT_STREQ(error.what(), Engine::notIntactText);
    }
    auto row = transfer("up-m");
    EXPECT_EQ(row->state, TransferRecord::State::failed);
    EXPECT_EQ(row->error, std::string(Engine::notIntactText));
    EXPECT_TRUE(pendingRows().empty());
    EXPECT_EQ(uploadStatus(uploadId), 200);  // still open on the service

    // The next call sends it again under a new session.
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "m.bin"});
    EXPECT_TRUE(openStored(node) == readFile(file));
}

// A 410 at completion keeps its status on the way to the caller. Unlike after a size mismatch, the
// session is dropped here and also aborted on the service, so asking for it gives 404.
TEST_F(UploadTest, GoneSessionIsDiscarded) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("g.bin", 10, 8);
    ScriptedFault fault;
    fault.path = "/v1/uploads/[^/]+/complete";
    fault.status = 410;
    fault.error = "expired";
    control().script(fault);
    std::string uploadId;
    try {
        engine->upload({.file = file,
                        .parentId = "root",
                        .name = "g.bin",
                        .transferId = "up-g",
                        .progress = [&](const Engine::UploadProgress&) {
                            if (uploadId.empty()) uploadId = pendingRows().at(0).uploadId;
                        }});
        FAIL() << "no error";
    } catch (const hc::APIError& error) {
        EXPECT_EQ(error.status, 410);
    }
    EXPECT_EQ(transfer("up-g")->state, TransferRecord::State::failed);
    EXPECT_TRUE(pendingRows().empty());
    EXPECT_EQ(uploadStatus(uploadId), 404);  // aborted
}

// A 503 is retried, both on a part and on the completion, and the caller notices nothing. A 404 on
// a part is final.
TEST_F(UploadTest, TransientCompletionAndPartFailuresAreRetried) {
    auto engine = makeEngine(Road::server);
    auto file = makeFile("t.bin", 2 * kMiB, 9);
    ScriptedFault part;
    part.path = "/v1/uploads/[^/]+/parts/1";
    part.method = "PUT";
    part.status = 503;
    // The 2 MiB file is a single part, so its PUT fails three times and has to succeed on the
    // fourth try.
    part.times = 3;
    ScriptedFault complete;
    complete.path = "/v1/uploads/[^/]+/complete";
    complete.status = 503;
    complete.times = 1;
    control().script(std::vector<ScriptedFault>{part, complete});
    hc::LocalNode node = engine->upload({.file = file, .parentId = "root", .name = "t.bin"});
    EXPECT_TRUE(openStored(node) == readFile(file));
    // No fault left over shows that all four scripted failures were really met, so the upload
    // succeeded by retrying and not by missing them.
    EXPECT_TRUE(control().pendingFaults().empty());

    // A part refused for good fails the upload, and the row says why.
    part.status = 404;
    // Once is enough: if the engine retried a 404, the next try would pass and the expected throw
    // would not come.
    part.times = 1;
    control().script(part);
    auto other = makeFile("u.bin", 2 * kMiB, 10);
    EXPECT_THROW(
        engine->upload({.file = other, .parentId = "root", .name = "u.bin", .transferId = "up-u"}),
        hc::APIError);
    auto row = transfer("up-u");
    EXPECT_EQ(row->state, TransferRecord::State::failed);
    EXPECT_TRUE(row->error && !row->error->empty());
    // The first upload completed and left no row, so the single one here belongs to "u.bin".
    EXPECT_EQ(pendingRows().size(), 1u);  // kept for a later call
}

}  // namespace
}  // namespace hctest
