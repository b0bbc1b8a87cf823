// Rules of the drive that need no service: item ids, name rules and the
// mapping of every error to an errno.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>

#include "API/APIError.h"
#include "Crypto/HCCrypto.h"
#include "DriveFixture.h"
#include "Engine/EngineError.h"
#include "Platform/CredentialStore.h"
#include "Platform/FileSystem.h"
#include "Storage/SQLiteDB.h"
#include "Support/Error.h"
#include "Support/NameKey.h"

using drivetest::errnoOf;
using drivetest::kTopBit;
using hc::StreamingDrive;

namespace {

// ---- ids ----

TEST(DriveIds, NaturalIdsComeFromTheNodeIdsDigest) {
    // The root is the exception: it has a fixed id rather than one taken from a digest.
    EXPECT_EQ(StreamingDrive::fileID("root"), StreamingDrive::rootID);
    // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea; the top bit is cleared.
    EXPECT_EQ(StreamingDrive::fileID("abc"), 0x3A7816BF8F01CFEAull);
    // Whatever the string, even an empty one, the id stays at or above the lowest item id and
    // below the top bit. Asking twice must give the same number, since the id follows from the
    // node id alone.
    for (const char* id : {"", "Root", "root ", "0b7c5f0e-1c1e-4d8a-9b8e-3f1f1f1f1f1f", "n"}) {
        SCOPED_TRACE(id);
        const uint64_t natural = StreamingDrive::fileID(id);
        EXPECT_GE(natural, StreamingDrive::lowestItemID);
        EXPECT_LT(natural, kTopBit);
        EXPECT_EQ(StreamingDrive::fileID(std::string(id)), natural);
    }
    EXPECT_NE(StreamingDrive::fileID("a"), StreamingDrive::fileID("b"));
}

TEST(DriveIds, SmallDigestsAreRaisedAboveTheReservedIds) {
    // Each pair is the leading 64 bits of a digest and the id made from it. The top bit is cleared
    // first, then 16 is added to whatever is still below 16: kTopBit | 15 becomes 15 and then 31,
    // while 16 and 12345 stay as they are. The mapping is not one to one, as 0 and 16 both give
    // 16, so a drive has to cope with two nodes that want the same id.
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 16},
        {1, 17},
        {15, 31},
        {16, 16},
        {17, 17},
        {kTopBit, 16},
        {kTopBit | 15, 31},
        {~0ull, kTopBit - 1},
        {kTopBit | 12345, 12345},
    };
    for (const auto& [prefix, natural] : cases) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(StreamingDrive::naturalID(prefix), natural);
    }
}

// ---- name rules ----

TEST(DriveNames, ValidateRefusesWhatCannotBeAName) {
    struct Case {
        std::string name;
        int error;  // 0: accepted
    };
    // One character in two bytes; repeated 128 times it tells a limit in bytes from a limit in
    // characters.
    const std::string twoByte = "\xC3\xA9";
    std::string twoByte128;
    for (int i = 0; i < 128; ++i) twoByte128 += twoByte;
    // Reserved names match exactly, case included: .Trash and .Trashes are refused with EACCES,
    // but .trashes and .Trash2 pass. The explicit length in the NUL case keeps the string from
    // ending at the zero byte. The longest plain name accepted here has 255 bytes.
    const std::vector<Case> cases = {
        {"", EINVAL},
        {".", EINVAL},
        {"..", EINVAL},
        {"a/b", EINVAL},
        {std::string("a\0b", 3), EINVAL},
        {std::string(300, 'a') + "/", EINVAL},  // the character check comes first
        {std::string(299, 'a') + std::string(1, '\0'), EINVAL},
        {std::string(255, 'a'), 0},
        {std::string(256, 'a'), ENAMETOOLONG},
        {twoByte128, ENAMETOOLONG},  // 128 characters, 256 bytes
        {".Trashes", EACCES},
        {".Trash", EACCES},
        {".trashes", 0},
        {".Trash2", 0},
        {"...", 0},
        {".DS_Store", 0},
        {"Report.pdf", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // validate gives the reason by throwing, validName only the verdict; the two must agree on
        // each name.
        EXPECT_EQ(errnoOf([&] { StreamingDrive::validate(c.name); }), c.error);
        EXPECT_EQ(StreamingDrive::validName(c.name), c.error == 0);
    }
}

TEST(DriveNames, LocalOnlyNamesStayOnThisComputer) {
    struct Case {
        std::string name;
        bool localOnly;
    };
    // Three kinds of match appear: whole names such as .DS_Store or Icon followed by a carriage
    // return, the prefix ._ and the suffix .icloud. The false cases sit one step away from them:
    // ._ in the middle, .icloud before another extension, a trailing space, another case.
    const std::vector<Case> cases = {
        {".DS_Store", true},
        {"._report.pdf", true},
        {"._", true},
        {"notes.icloud", true},
        {".fseventsd", true},
        {".apdisk", true},
        {".Spotlight-V100", true},
        {".metadata_never_index", true},
        {"Icon\r", true},
        {".localized", true},
        {"Icon", false},
        {"Icon\r\n", false},
        {".DS_Store2", false},
        {".ds_store", false},
        {"a._b", false},
        {".icloud.txt", false},
        {".fseventsd ", false},
        {"Report.pdf", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(StreamingDrive::isLocalOnly(c.name), c.localOnly);
    }
}

TEST(DriveNames, NameKeysIgnoreCaseAndNormalisation) {
    const std::string precomposed = "Caf\xC3\xA9";
    const std::string decomposed = "Cafe\xCC\x81";
    // The first spelling holds the accented letter as one code point, the second as an e plus a
    // combining accent. Both must give one key, or a lookup in one form would miss a name stored
    // in the other. Case is folded too, but the accent itself still counts.
    EXPECT_EQ(hc::nameKey(precomposed), hc::nameKey(decomposed));
    EXPECT_EQ(hc::nameKey(precomposed), hc::nameKey("CAF\xC3\x89"));
    EXPECT_NE(hc::nameKey("Cafe"), hc::nameKey(precomposed));
}

// ---- error numbers ----

TEST(DriveErrno, EveryErrorOfTheLibraryMapsToOneErrno) {
    namespace fs = std::filesystem;
    struct Case {
        std::string label;
        std::function<void()> raise;
        int error;
    };
    // Captures by copy, because the returned function runs after this call's arguments are gone.
    auto api = [](int64_t status, std::string code) {
        return [=] { throw hc::APIError(status, code, "message"); };
    };
    // Where status and code disagree, the table fixes which one wins. A quota_exceeded code beats
    // status 401 and gives EDQUOT, whereas a conflict code loses to status 404 and gives ENOENT.
    // Codes compare with exact case, so Conflict with status 500 ends as EIO. The number in a
    // future error belongs to another category and is no errno, hence EIO there as well.
    const std::vector<Case> cases = {
        {"ESTALE", [] { throw hc::posixError(ESTALE); }, ESTALE},
        {"ENODATA", [] { throw hc::posixError(ENODATA); }, ENODATA},
        {"EROFS", [] { throw hc::posixError(EROFS); }, EROFS},
        {"system_category", [] { throw std::system_error(EPERM, std::system_category()); }, EPERM},
        {"another category",
         [] { throw std::system_error(std::make_error_code(std::future_errc::no_state)); }, EIO},
        {"filesystem ENOSPC",
         [] {
             throw fs::filesystem_error("write",
                                        std::make_error_code(std::errc::no_space_on_device));
         },
         ENOSPC},
        {"filesystem ENOENT",
         [] {
             throw fs::filesystem_error("open",
                                        std::make_error_code(std::errc::no_such_file_or_directory));
         },
         ENOENT},
        {"notFound", [] { throw hc::EngineError::notFound("abcdefghij"); }, ENOENT},
        {"unsupported", [] { throw hc::EngineError::unsupported("no"); }, ENOTSUP},
        {"integrity", [] { throw hc::EngineError::integrity("bad"); }, EIO},
        {"signedOut", [] { throw hc::EngineError::signedOut(); }, EACCES},
        {"locked", [] { throw hc::EngineError::locked(); }, EACCES},
        {"notAFile", [] { throw hc::EngineError::notAFile(); }, EISDIR},
        {"cancelled", [] { throw hc::EngineError::cancelled(); }, ECANCELED},
        {"paused", [] { throw hc::EngineError::paused(); }, EAGAIN},
        {"task cancelled", [] { throw hc::CancellationError(); }, ECANCELED},
        {"offline", [] { throw hc::NetworkError::offline("offline"); }, EIO},
        {"409 any code", api(409, "whatever"), EEXIST},
        {"500 conflict", api(500, "conflict"), EEXIST},
        {"500 quota_exceeded", api(500, "quota_exceeded"), EDQUOT},
        {"507", api(507, "x"), EDQUOT},
        {"507 before 401", api(401, "quota_exceeded"), EDQUOT},
        {"401", api(401, "x"), EACCES},
        {"unauthorized", api(500, "unauthorized"), EACCES},
        {"410", api(410, "gone"), ENOENT},
        {"404", api(404, "not_found"), ENOENT},
        {"404 conflict", api(404, "conflict"), ENOENT},
        {"400", api(400, "bad"), EINVAL},
        {"411", api(411, "bad"), EINVAL},
        {"416", api(416, "bad"), EINVAL},
        {"403", api(403, "forbidden"), EACCES},
        {"413", api(413, "too_large"), EFBIG},
        {"418", api(418, "teapot"), EIO},
        {"no answer", [] { throw hc::APIError::noResponse(); }, EIO},
        {"Conflict is not conflict", api(500, "Conflict"), EIO},
        {"crypto",
         [] { throw hc::HCCrypto::CryptoError(hc::HCCrypto::CryptoError::decryptFailed); }, EIO},
        {"transfer cancelled",
         [] { throw hc::TransportError(hc::TransportError::Code::cancelled); }, ECANCELED},
        {"transfer timed out", [] { throw hc::TransportError(hc::TransportError::Code::timedOut); },
         EIO},
        {"database", [] { throw hc::SQLiteDB::DBError("disk I/O error"); }, EIO},
        {"file layer ENOSPC", [] { throw hc::FileError("write", "/x", ENOSPC); }, ENOSPC},
        {"file layer EROFS", [] { throw hc::FileError("open", "/x", EROFS); }, EROFS},
        {"unusable keyring",
         [] {
             throw hc::CredentialStoreError(hc::CredentialStoreError::Reason::unavailable, "none");
         },
         EIO},
        {"anything else", [] { throw std::runtime_error("?"); }, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each error is raised twice to reach both overloads of errnoFor: errnoOf hands over a
        // caught std::exception, the block below an exception_ptr.
        EXPECT_EQ(errnoOf(c.raise), c.error);
        std::exception_ptr caught;
        try {
            c.raise();
        } catch (...) {
            caught = std::current_exception();
        }
        EXPECT_EQ(StreamingDrive::errnoFor(caught), c.error);
    }
    // Two inputs errnoOf can't produce, since it catches only std::exception: a thrown int, and a
    // pointer that holds no exception at all. Both end as EIO.
    EXPECT_EQ(StreamingDrive::errnoFor(std::make_exception_ptr(42)), EIO);
    EXPECT_EQ(StreamingDrive::errnoFor(std::exception_ptr()), EIO);
}

}  // namespace
