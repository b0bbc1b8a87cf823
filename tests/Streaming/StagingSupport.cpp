/*
 * Gives the staging tests a signed-in drive that they can drop and make again, as a process
 * restart would. The drives made here share one file layer and one list of log lines, so both
 * outlast a restart. The session is kept at set-up, which lets a test sign out to hold uploads
 * back and sign in again later. File contents are checked by downloading them from the service.
 */
#include "StagingSupport.h"

#include <algorithm>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"

namespace stagingtest {

namespace fs = std::filesystem;

void StagingTest::SetUp() {
    SignedInDriveTest::SetUp();
    stored_ = account.session(baseURL());
    drive = makeLoggingDrive();
}

void StagingTest::TearDown() {
    // A test may end with no drive. The result is ignored, as this only gives pending uploads time
    // to end.
    if (drive) drive->waitForUploads(10);
    SignedInDriveTest::TearDown();
}

std::shared_ptr<hc::StreamingDrive> StagingTest::makeLoggingDrive() {
    auto made = makeDrive({.files = files});
    // The lines are kept by shared state, so a late upload task never writes
    // into a finished test.
    made->setLog([mutex = logMutex_, lines = logLines_](const std::string& line) {
        std::lock_guard guard(*mutex);
        lines->push_back(line);
    });
    return made;
}

bool StagingTest::logged(const std::string& text) {
    std::lock_guard guard(*logMutex_);
    return std::any_of(logLines_->begin(), logLines_->end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

std::vector<std::string> StagingTest::logLines() {
    std::lock_guard guard(*logMutex_);
    return *logLines_;
}

uint64_t StagingTest::remoteFile(const std::string& name, const std::string& bytes) {
    uploadFile("root", name, bytes);
    sync();
    return drive->lookup(name, hc::StreamingDrive::rootID).id;
}

std::string StagingTest::remoteContent(const std::string& name) {
    auto engine = drive->engine();
    engine->sync();
    auto found = drive->remoteChild("root", name);
    if (!found) return "<missing>";
    const fs::path into = data / ("remote-" + name);
    // An earlier call for the same name leaves its download here.
    fs::remove(into);
    engine->download(*found, into);
    return hctest::readFile(into);
}

std::string StagingTest::lastEdit(const std::string& name) {
    // A recovered copy wins over the file itself, which may still hold the older bytes.
    const std::string copy = remoteContent(hc::StreamingDrive::suffixed(name, "recovered"));
    return copy == "<missing>" ? remoteContent(name) : copy;
}

void StagingTest::save(uint64_t id, const std::string& bytes) {
    drive->open(id, true, true);
    // Without this, shorter bytes would keep the old tail: "ab" over "...." would leave "ab..".
    drive->setSize(id, 0);
    drive->write(id, 0, bytes);
    drive->close(id, false, false);
}

std::vector<std::string> StagingTest::namesIn(const fs::path& folder,
                                              const std::string& extension) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == extension) out.push_back(entry.path().filename());
    }
    // Directory iteration has no fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

void StagingTest::signOut() {
    fs::remove(data / "session.json");
}

void StagingTest::signIn() {
    storeSession(stored_);
}

std::shared_ptr<hc::StreamingDrive> StagingTest::restart() {
    return makeLoggingDrive();
}

void StagingTest::recoverAndUpload(hc::StreamingDrive& target) {
    // Must come first: it moves staged leftovers into the outbox, which the kick then uploads.
    target.recoverStaging();
    target.kickOutbox();
    // A failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_TRUE(target.waitForUploads(30));
}

}  // namespace stagingtest
