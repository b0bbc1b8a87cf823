/*
 * Puts a drive on a temporary data folder and, for the signed-in tests, on a development service
 * that lives as long as the suite. For each test the shared-folder override comes first, then a
 * new account's session is saved, and only then is the drive built. Remote content arrives by two
 * routes: folders go straight to the service and need a sync to reach the mirror, while files go
 * through the drive's own engine.
 */
#include "DriveFixture.h"

#include "Engine/Engine.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"

namespace drivetest {

int errnoOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return hc::StreamingDrive::errnoFor(e);
    }
    return 0;
}

void DataFolderTest::SetUp() {
    hc::HCPaths::setSharedOverride(data.path());
}

void DataFolderTest::TearDown() {
    hc::HCPaths::setSharedOverride(std::nullopt);
}

std::shared_ptr<hc::StreamingDrive> DataFolderTest::makeDrive(hc::StreamingDrive::Options options) {
    // A clock passed in by the caller is kept. The default one calls back into the fixture's
    // ManualClock, so it is valid only while the fixture lives.
    if (!options.clock) options.clock = clock.function();
    return hc::StreamingDrive::make(data.path(), std::move(options));
}

void SignedInDriveTest::SetUpTestSuite() {
    startService({});
}

void SignedInDriveTest::startService(hctest::DevServerOptions options) {
    service_ = new hctest::DevServerProcess(std::move(options));
}

void SignedInDriveTest::TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
}

const std::string& SignedInDriveTest::baseURL() {
    return service_->baseURL();
}

const std::filesystem::path& SignedInDriveTest::serviceDataDir() {
    return service_->dataDir();
}

void SignedInDriveTest::SetUp() {
    DataFolderTest::SetUp();
    account = enginetest::newAccount(baseURL());
    storeSession(account.session(baseURL()));
    drive = makeDrive();
}

void SignedInDriveTest::TearDown() {
    // The pointer is still null if an earlier step of SetUp threw, and the folder override has to
    // be undone even then.
    if (drive) drive->stop();
    DataFolderTest::TearDown();
}

void SignedInDriveTest::storeSession(const hc::StoredSession& session) {
    hc::SessionStore::save(session);
}

void SignedInDriveTest::sync() {
    drive->engine()->sync();
}

std::vector<hc::RemoteNode> SignedInDriveTest::makeFolders(const std::string& parentId,
                                                           const std::vector<std::string>& names) {
    return enginetest::createFolders(*account.client(baseURL()), account.ring(), parentId, names);
}

hc::RemoteNode SignedInDriveTest::makeFolder(const std::string& parentId, const std::string& name) {
    return makeFolders(parentId, {name}).at(0);
}

hc::Engine& SignedInDriveTest::engine() {
    return dynamic_cast<hc::Engine&>(*drive->engine());
}

hc::LocalNode SignedInDriveTest::uploadFile(const std::string& parentId, const std::string& name,
                                            const std::string& bytes) {
    // Counts from 1, so each upload of a test reads a source file of its own: upload-1, upload-2.
    const std::filesystem::path file = data / ("upload-" + std::to_string(++uploads_));
    hctest::writeFile(file, bytes);
    return drive->engine()->upload({.file = file, .parentId = parentId, .name = name});
}

}  // namespace drivetest
