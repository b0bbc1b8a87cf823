/*
 * Points the whole program at a private data folder before main runs, then gives each test a fresh
 * account, session and mirror against one service process per suite. Tests upload through engines
 * from makeEngine, which share the test's session and mirror, so a later engine finds the pending
 * rows an earlier one left. The helpers then check the outcome from both sides: the mirror's rows,
 * and what the service logged, holds and hands back. Settings, scripted faults and the request log
 * outlive a test, so SetUp resets them before anything else.
 */
#include "UploadFixture.h"

#include <stdlib.h>

#include <cstring>
#include <random>
#include <thread>

#include "Crypto/HCCrypto.h"
#include "Direct/DirectTransport.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"
#include "common/DevSession.h"
#include "common/PrivateRuntimeFolder.h"

namespace hctest {

namespace {

// The data folder of the whole program: set before main runs, so before any
// thread starts. A child started by a test passes its own in HC_UPLOAD_HOME.
// A folder made here is removed when the program ends.
struct ProgramHome {
    std::string path;
    bool owned = false;
    ProgramHome() {
        // An empty value counts as unset. A given folder stays unowned, so a child process never
        // deletes the folder its parent lent it.
        if (const char* given = ::getenv("HC_UPLOAD_HOME"); given && *given) {
            path = given;
            return;
        }
        path = (std::filesystem::temp_directory_path() / "hc-upload-home-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so path holds the finished folder
        // name afterwards.
        if (!::mkdtemp(path.data())) std::abort();
        owned = true;
    }
    ~ProgramHome() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of a destructor at program
        // end.
        if (owned) std::filesystem::remove_all(path, ec);
    }
};
// Must stay above environmentReady: objects in one source file are initialised in order of
// definition, and the next one reads this path.
ProgramHome programHome;

// Exists for the side effects of its initialiser. The last argument of setenv makes it replace an
// HC_HOME inherited from the parent process.
[[maybe_unused]] const bool environmentReady = [] {
    installPrivateRuntimeFolder();
    ::setenv("HC_HOME", programHome.path.c_str(), 1);
    return true;
}();

// Starts from default settings, not the saved ones, so a pause or a gentle rate left by a test is
// dropped too. For the same reason the end of an inner SettingsScope also undoes an outer one.
void saveFastSettings() {
    hc::DriveSettings settings;
    settings.uploadSpeed = hc::DriveSettings::UploadSpeed::fast;
    hc::SettingsStore::save(settings);
}

}  // namespace

std::string roadName(Road road) {
    return road == Road::direct ? "Direct" : "Server";
}

std::string sourceBytes(std::size_t count, unsigned seed) {
    std::string out(count, '\0');
    // The same seed gives the same bytes in each run, so a test can make the content again instead
    // of keeping it.
    std::mt19937_64 gen(seed * 7919u + 17u);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    // The tail takes one draw per byte: for a count of 20, two words fill bytes 0 to 15 and four
    // more draws fill 16 to 19.
    for (; i < count; ++i) out[i] = static_cast<char>(gen());
    return out;
}

SettingsScope::SettingsScope(const std::function<void(hc::DriveSettings&)>& change) {
    hc::SettingsStore::update(change);
}

SettingsScope::~SettingsScope() {
    saveFastSettings();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock, so one that already holds passes even with a zero
    // timeout, and one that comes true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void UploadTest::SetUpTestSuite() {
    saveFastSettings();
    DevServerOptions options;
    options.extraArgs = {"--test-mode"};
    server_ = new DevServerProcess(options);
    control_ = new DevServerControl(server_->baseURL());
}

void UploadTest::TearDownTestSuite() {
    // Goes in reverse order of creation, as the control talks to the server's address.
    delete control_;
    control_ = nullptr;
    delete server_;
    server_ = nullptr;
}

void UploadTest::SetUp() {
    // Repeated per test because a test may have saved other settings.
    saveFastSettings();
    control_->clearFaults();
    // The service outlives the test: requests logged by earlier tests never count here.
    control_->clearRequests();
    dir_ = std::make_unique<TempDir>();
    account_ = signInWithCode(server_->baseURL());
    session_ = sessionOf(account_, server_->baseURL(), hc::base64URL(hc::randomBytes(32)));
    mirror_ = std::make_shared<hc::DriveMirror>(dir_->path() / "drive.sqlite");
}

void UploadTest::TearDown() {
    control_->clearFaults();
}

std::shared_ptr<hc::Engine> UploadTest::makeEngine(Road road,
                                                   hc::Engine::Options engineOptions) const {
    auto engine = std::make_shared<hc::Engine>(session_, mirror_, nullptr, engineOptions);
    hc::DirectTransport::Options options;
    // The server road gets a transport too, switched off, instead of none at all.
    options.enabled = road == Road::direct;
    options.log = [](const std::string&) {};
    engine->setDirect(hc::DirectTransport::make(options));
    return engine;
}

std::filesystem::path UploadTest::makeFile(const std::string& name, int64_t size, unsigned seed) {
    auto path = dir_->path() / name;
    writeFile(path, sourceBytes(static_cast<std::size_t>(size), seed));
    return path;
}

std::string UploadTest::fileKeyOf(const std::string& wrappedKey) const {
    auto ring = hc::KeyRing::fromSession(session_);
    auto wrapped = hc::fromBase64URL(wrappedKey);
    // An empty result means the session gave no key ring or the text wasn't valid base64url.
    if (!ring || !wrapped) return {};
    auto key = hc::HCCrypto::unwrapFileKey(*wrapped, ring->subkeys());
    return std::string(reinterpret_cast<const char*>(key.data()), key.bytes().size());
}

std::string UploadTest::openStored(const hc::LocalNode& node) const {
    // The failures checked here come back as short text in angle brackets, so a comparison with
    // the file's content fails without an exception.
    if (!node.contentId || !node.wrappedKey) return "<no content>";
    HttpResponse answer = http().get("v1/content/" + *node.contentId);
    if (answer.status != 200) return "<status " + std::to_string(answer.status) + ">";
    std::string raw = fileKeyOf(*node.wrappedKey);
    hc::HCCrypto::SymmetricKey key(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    const std::string& sealed = answer.body;
    // The loop below slices the body through raw pointers, so its length must be exact first. A
    // file of 3 MiB + 5 bytes has 4 pieces and must be stored as 3145733 + 64 = 3145797 bytes.
    if (static_cast<int64_t>(sealed.size()) != hc::HCCrypto::encryptedSize(node.size)) {
        return "<stored " + std::to_string(sealed.size()) + " bytes>";
    }
    const int64_t pieces = hc::HCCrypto::pieceCount(node.size);
    std::string plain;
    for (int64_t i = 0; i < pieces; ++i) {
        auto range = hc::HCCrypto::encryptedRange(i, i, node.size);
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()) + range.lo,
                               static_cast<std::size_t>(range.hi - range.lo + 1));
        auto opened = hc::HCCrypto::decryptPiece(bytes, i, i == pieces - 1, key);
        plain.append(reinterpret_cast<const char*>(opened.data()), opened.size());
    }
    return plain;
}

// Answers a copy of the row as it is now; a test waiting for a state change has to call again.
std::optional<hc::TransferRecord> UploadTest::transfer(const std::string& id) const {
    for (const auto& row : mirror_->transfers(false, 1000)) {
        if (row.id == id) return row;
    }
    return std::nullopt;
}

std::vector<hc::DriveMirror::PendingUpload> UploadTest::pendingRows() const {
    return mirror_->pendingUploads("");
}

std::vector<nlohmann::json> UploadTest::partPuts(Road road) const {
    const std::string prefix = road == Road::direct ? "/storage/parts/" : "/v1/uploads/";
    std::vector<nlohmann::json> puts;
    for (const auto& r : control_->requests()) {
        // Refused and cut-off PUTs are kept as well, since the status isn't looked at. The log
        // reaches back to the last clearRequests.
        if (r["method"] == "PUT" && r["target"].get<std::string>().rfind(prefix, 0) == 0)
            puts.push_back(r);
    }
    return puts;
}

long UploadTest::uploadStatus(const std::string& uploadId, std::vector<int64_t>* parts) const {
    HttpResponse answer = http().get("v1/uploads/" + uploadId);
    if (parts) {
        // Emptied whatever the answer, so after a 404 the caller doesn't see numbers from an
        // earlier call.
        parts->clear();
        auto body = answer.json();
        if (answer.status == 200 && body.contains("parts")) {
            for (const auto& p : body["parts"]) parts->push_back(p["n"].get<int64_t>());
        }
    }
    return answer.status;
}

}  // namespace hctest
