// The account's allowance as the drive sees it: bytes written here and not
// yet on the service count against it, and a file whose upload the service
// refused keeps reading the bytes that were acknowledged.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Crypto/HCCrypto.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "StagingSupport.h"
#include "Support/UUID.h"
#include "common/DevServerControl.h"

using hc::StreamingDrive;
using hc::UploadManifest;

namespace {

namespace fs = std::filesystem;

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t quota = 64 * MiB;

std::string bytesOf(int64_t size, char fill) {
    return std::string(static_cast<size_t>(size), fill);
}

class SnapshotQuota : public stagingtest::StagingTest {
  protected:
    static void SetUpTestSuite() {
        startService({.extraArgs = {"--test-mode", "--quota", std::to_string(quota)}});
    }

    void SetUp() override {
        StagingTest::SetUp();
        drive->refreshAccount();
    }

    void TearDown() override {
        control().clearFaults();
        StagingTest::TearDown();
    }

    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

    // Every upload is refused with `status` until the faults are cleared.
    static void refuseUploads(int status) {
        control().script({.path = "/v1/uploads.*", .times = 1'000'000, .status = status,
                          .error = status == 507 ? "quota_exceeded" : "scripted_fault"});
    }

    // A new file of the root written and closed: one snapshot for upload.
    uint64_t newFile(const std::string& name, const std::string& bytes) {
        const uint64_t id = drive->createFile(name, StreamingDrive::rootID).id;
        drive->open(id, true, true);
        drive->write(id, 0, bytes);
        drive->close(id, false, false);
        return id;
    }

    // How many times the drive logged a failed upload of `name`.
    size_t failures(const std::string& name) {
        const std::vector<std::string> lines = logLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.find("upload of " + name + " failed") != std::string::npos;
        }));
    }

    // Whether the largest growth the drive allows now is exactly `room`.
    bool allowsExactly(int64_t room) {
        try {
            drive->checkCanGrow(room);
        } catch (const std::system_error&) {
            return false;
        }
        try {
            drive->checkCanGrow(room + 1);
        } catch (const std::system_error& e) {
            return e.code().value() == EDQUOT;
        }
        return false;
    }
};

// Each way bytes can wait on this computer takes its sealed size from the
// room the account has left, until the service holds them.
TEST_F(SnapshotQuota, BytesWaitingHereCountAgainstTheAccount) {
    const auto sealed = [](int64_t size) { return hc::HCCrypto::encryptedSize(size); };
    struct Arranged {
        int64_t adds;          // what the bytes add to the account's use
        uint64_t openItem = 0;  // a file left open for writing
    };
    struct Case {
        const char* what;
        std::function<Arranged()> arrange;
    };
    const Case cases[] = {
        {"a file still being written",
         [&] {
             const uint64_t id = drive->createFile("open.bin", StreamingDrive::rootID).id;
             drive->open(id, true, true);
             drive->write(id, 0, bytesOf(5 * MiB, 'w'));
             return Arranged{sealed(5 * MiB), id};
         }},
        {"a snapshot whose upload failed",
         [&] {
             refuseUploads(503);
             newFile("failed.bin", bytesOf(5 * MiB, 'f'));
             EXPECT_TRUE(hctest::waitUntil([&] { return failures("failed.bin") >= 1; }));
             return Arranged{sealed(5 * MiB)};
         }},
        {"a snapshot an earlier run left",
         [&] {
             UploadManifest m{.id = hc::makeUUID(), .parentId = "root", .name = "left.bin"};
             hctest::writeFile(drive->outboxDir() / (m.id + ".data"), bytesOf(3 * MiB, 'l'));
             m.write(hc::fileSystem(), drive->outboxDir() / (m.id + ".json"));
             return Arranged{sealed(3 * MiB)};
         }},
        {"an edit growing an uploaded file",
         [&] {
             const uint64_t id = remoteFile("grown.bin", bytesOf(2 * MiB, 'g'));
             drive->refreshAccount();
             drive->open(id, true, true);
             drive->write(id, 2 * MiB, bytesOf(3 * MiB, 'G'));
             return Arranged{sealed(5 * MiB) - sealed(2 * MiB), id};
         }},
        {"an edit shrinking an uploaded file",
         [&] {
             const uint64_t id = remoteFile("shrunk.bin", bytesOf(4 * MiB, 's'));
             drive->refreshAccount();
             drive->open(id, true, true);
             drive->setSize(id, MiB);
             return Arranged{0, id};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Arranged arranged = c.arrange();
        const int64_t free = drive->currentAccount()->freeBytes();
        EXPECT_EQ(drive->pendingBytes(), arranged.adds);
        EXPECT_TRUE(allowsExactly(free - arranged.adds));

        // Once everything is on the service, the account's own use holds it.
        control().clearFaults();
        if (arranged.openItem) drive->close(arranged.openItem, false, false);
        drive->retryOutboxUnlessQueued();
        ASSERT_TRUE(drive->waitForUploads(60));
        EXPECT_EQ(drive->pendingBytes(), 0);
        EXPECT_TRUE(allowsExactly(drive->currentAccount()->freeBytes()));
    }
}

// A file whose upload the service refused (the account filled up from
// elsewhere, or the service was away) reads the bytes its close
// acknowledged, also after the kernel forgot it, until they upload.
TEST_F(SnapshotQuota, ARefusedUploadLeavesTheFileReadingItsNewBytes) {
    struct Case {
        const char* what;
        int status;
        std::optional<int64_t> uploaded;  // the file's size on the service first; none: new
    };
    const Case cases[] = {
        {"quota, new file", 507, std::nullopt},
        {"quota, edit of an empty file", 507, 0},
        {"quota, edit of a 2 MiB file", 507, 2 * MiB},
        {"unavailable, edit of a 2 MiB file", 503, 2 * MiB},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "refused-" + std::to_string(++round) + ".bin";
        const std::string bytes = bytesOf(3 * MiB, static_cast<char>('a' + round));
        uint64_t id = 0;
        if (c.uploaded) {
            id = remoteFile(name, bytesOf(*c.uploaded, 'o'));
        } else {
            id = drive->createFile(name, StreamingDrive::rootID).id;
        }
        refuseUploads(c.status);
        drive->open(id, true, true);
        drive->setSize(id, 0);
        drive->write(id, 0, bytes);
        drive->close(id, false, false);
        // Tried again by the outbox runner, which starts only once the
        // first attempt has ended.
        ASSERT_TRUE(hctest::waitUntil([&] {
            drive->retryOutboxUnlessQueued();
            return failures(name) >= 2;
        }));

        const auto readBack = [&] {
            const uint64_t now = drive->lookup(name, StreamingDrive::rootID).id;
            EXPECT_EQ(drive->attributes(now).size, static_cast<int64_t>(bytes.size()));
            const hc::Bytes back = drive->read(now, 0, static_cast<int64_t>(bytes.size()) + 1);
            EXPECT_EQ(back.size(), bytes.size());
            EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()));
        };
        readBack();
        drive->reclaim(id);
        readBack();

        control().clearFaults();
        // Failed twice in a row, the snapshot waits a while before the
        // runner tries it again.
        clock.advance(std::chrono::minutes(5));
        drive->retryOutboxUnlessQueued();
        ASSERT_TRUE(drive->waitForUploads(60));
        EXPECT_EQ(remoteContent(name), bytes);
        readBack();
        // Uploaded, the copy is no longer needed.
        EXPECT_TRUE(hctest::waitUntil([&] { return namesIn(drive->stagingDir(), ".data").empty(); }));
    }
}

}  // namespace
