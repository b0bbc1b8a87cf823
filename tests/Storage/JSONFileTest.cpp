/*
 * Checks reading and atomic replacement of JSON files: the exact text written, what counts as
 * unreadable, file modes, and what remains after a failure or crash. A write encodes the value,
 * fills a temporary file beside the target and renames it over the target, so a reader finds the
 * old content or the new. The tests watch these steps through the hook of replaceAtomically,
 * injected file faults and a concurrent reader. The Sample record supplies strict conversions,
 * whose exceptions read turns into nullopt and write lets through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "Platform/FaultyFileSystem.h"
#include "Platform/FileSystem.h"
#include "Storage/JSONFile.h"
#include "common/TestSupport.h"

namespace fs = std::filesystem;
using hc::JSONFile;
using nlohmann::json;

using hctest::modeOf;

namespace {

// A small record with strict decoding: required members present, non-null
// and of the right type; an absent optional member is left out when encoded.
struct Sample {
    // Declared before alpha, so output in declaration order would differ from sorted output.
    std::string zeta;
    std::int64_t alpha = 0;
    std::optional<std::string> middle;
    bool operator==(const Sample&) const = default;
};

// nlohmann finds this and from_json by argument-dependent lookup, so both must stay in the
// namespace of Sample.
void to_json(json& j, const Sample& s) {
    j = json::object();
    j["zeta"] = s.zeta;
    j["alpha"] = s.alpha;
    if (s.middle) j["middle"] = *s.middle;
}

// Throws on a mismatch: at() does so for a missing key or a value that is not an object, and
// get<std::string>() for null or another type.
void from_json(const json& j, Sample& s) {
    s.zeta = j.at("zeta").get<std::string>();
    // get<std::int64_t>() alone would turn 1.5 into 1 without complaint, so the type is checked
    // first.
    if (!j.at("alpha").is_number_integer()) throw std::runtime_error("alpha");
    s.alpha = j.at("alpha").get<std::int64_t>();
    // The contains check must come first, because operator[] on a const json requires the key to
    // exist. A null is treated like an absent key.
    if (j.contains("middle") && !j["middle"].is_null()) s.middle = j["middle"].get<std::string>();
}

// Sorted because directory iteration has no defined order. Comparing the whole list also reveals
// temporary files left behind.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the umask for a scope and puts the previous one back, also when an ASSERT returns early.
// The umask belongs to the whole process, so it affects files created by other threads too.
class ScopedUmask {
  public:
    // umask() returns the mask it replaces, which is the value to restore.
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

  private:
    mode_t old_;
};

}  // namespace

TEST(JSONFile, RoundTripsARecord) {
    hctest::TempDir tmp;
    // The two 64-bit extremes would not both survive a detour through double, which holds 53
    // significant bits. The quotes and non-ASCII letters exercise escaping and UTF-8.
    const Sample cases[] = {
        {"z", 1, std::nullopt},
        {"with \"quotes\" and ünïcode", INT64_MIN, std::string("m")},
        {"", INT64_MAX, std::string("")},
    };
    for (const auto& record : cases) {
        SCOPED_TRACE(record.zeta);
        JSONFile::write(record, tmp / "r.json");
        EXPECT_EQ(JSONFile::read<Sample>(tmp / "r.json"), record);
    }
}

TEST(JSONFile, WritesPrettyPrintedWithSortedKeysAndLeavesOutAbsentMembers) {
    hctest::TempDir tmp;
    JSONFile::write(Sample{"last", 7, std::nullopt}, tmp / "a.json");
    // The text is compared byte for byte, including the two-space indent and the final newline.
    EXPECT_EQ(hctest::readFile(tmp / "a.json"), "{\n  \"alpha\": 7,\n  \"zeta\": \"last\"\n}\n");

    // Nested objects are sorted too, whatever order they were built in.
    json value = json::object();
    value["b"] = json::object({{"y", 1}, {"x", json::array({2, 3})}});
    // An explicit null in a json value is written out, unlike an absent optional member of a
    // record.
    value["a"] = nullptr;
    JSONFile::writeValue(value, tmp / "b.json");
    EXPECT_EQ(hctest::readFile(tmp / "b.json"),
              "{\n"
              "  \"a\": null,\n"
              "  \"b\": {\n"
              "    \"x\": [\n"
              "      2,\n"
              "      3\n"
              "    ],\n"
              "    \"y\": 1\n"
              "  }\n"
              "}\n");
}

TEST(JSONFile, ReaderAcceptsAnyLayoutOfTheSameContent) {
    hctest::TempDir tmp;
    hctest::writeFile(tmp / "c.json", R"(  {"zeta":"z","middle":"m",  "alpha" : 3 }  )");
    EXPECT_EQ(JSONFile::read<Sample>(tmp / "c.json"), (Sample{"z", 3, std::string("m")}));
}

TEST(JSONFile, AnythingUnreadableCountsAsAbsent) {
    hctest::TempDir tmp;
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nullopt: no file at all
    };
    // The cases fail at different stages: there is no file, the text does not parse, or it parses
    // and from_json throws. "fraction for an integer", for example, is valid JSON and is refused
    // by the check on alpha.
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"empty array", "[]"},
        {"array of a record", R"([{"zeta":"z","alpha":1}])"},
        {"not json", "{zeta: z}"},
        {"truncated", R"({"zeta":"z","alpha":1)"},
        {"trailing garbage", R"({"zeta":"z","alpha":1} x)"},
        {"missing required key", R"({"zeta":"z"})"},
        {"null required", R"({"zeta":null,"alpha":1})"},
        {"wrong type", R"({"zeta":"z","alpha":"1"})"},
        {"fraction for an integer", R"({"zeta":"z","alpha":1.5})"},
        {"a string", R"("text")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = tmp / "case.json";
        // Clears the previous case's file, so that a case without contents really has none.
        // Removing a file that is not there is no error.
        fs::remove(file);
        if (c.contents) hctest::writeFile(file, *c.contents);
        // Declared outside the macro so that the result can still be checked after the call.
        std::optional<Sample> got;
        EXPECT_NO_THROW(got = JSONFile::read<Sample>(file));
        EXPECT_FALSE(got.has_value());
    }
    // A folder in place of the file.
    fs::create_directory(tmp / "folder.json");
    EXPECT_FALSE(JSONFile::read<Sample>(tmp / "folder.json").has_value());
    EXPECT_FALSE(JSONFile::readValue(tmp / "folder.json").has_value());
    // The untyped read answers any JSON value, but still nothing for bad text.
    hctest::writeFile(tmp / "arr.json", "[]");
    EXPECT_EQ(JSONFile::readValue(tmp / "arr.json"), json::array());
    hctest::writeFile(tmp / "bad.json", "[");
    EXPECT_FALSE(JSONFile::readValue(tmp / "bad.json").has_value());
}

// The hook runs once the temporary file exists but before data goes into it, so mode and size are
// sampled at that moment and checked after the write.
TEST(JSONFile, PrivateFileIsOwnerOnlyFromItsFirstByte) {
    hctest::TempDir tmp;
    ScopedUmask mask(0);  // even a permissive umask must not open it up
    std::optional<mode_t> tempMode;
    std::optional<std::uintmax_t> tempSize;
    fs::path tempPath;
    JSONFile::replaceAtomically(JSONFile::encode(json{{"token", "secret"}}), tmp / "session.json",
                                true, [&](const fs::path& temp) {
                                    tempPath = temp;
                                    tempMode = modeOf(temp);
                                    tempSize = fs::file_size(temp);
                                });
    // Shows that the hook ran at all, and guards the dereferences below.
    ASSERT_TRUE(tempMode.has_value());
    EXPECT_EQ(tempPath.parent_path(), tmp.path()) << "temporary file sits beside the target";
    EXPECT_EQ(*tempMode, 0600);
    EXPECT_EQ(*tempSize, 0u) << "nothing written before the mode is owner-only";
    // Renaming keeps the mode of the temporary file, so the target needs no chmod afterwards.
    EXPECT_EQ(modeOf(tmp / "session.json"), 0600);
    EXPECT_FALSE(fs::exists(tempPath));
    EXPECT_EQ(JSONFile::readValue(tmp / "session.json"), (json{{"token", "secret"}}));
}

TEST(JSONFile, FileModesForPrivateAndOrdinaryFiles) {
    hctest::TempDir tmp;
    ScopedUmask mask(022);
    JSONFile::write(Sample{"s", 1, std::nullopt}, tmp / "private.json", true);
    EXPECT_EQ(modeOf(tmp / "private.json"), 0600);
    JSONFile::write(Sample{"s", 1, std::nullopt}, tmp / "plain.json", false);
    // New files start from 0666, and a umask of 022 takes away the write bits of group and others:
    // 0644.
    EXPECT_EQ(modeOf(tmp / "plain.json"), 0644) << "the mode the umask gives new files";

    // Replacing a wider file with a private one narrows it; the old inode is
    // never rewritten in place.
    hctest::writeFile(tmp / "was-open.json", "{}");
    // Sets the wide mode explicitly, so the starting point does not depend on how the helper
    // creates files.
    chmod((tmp / "was-open.json").c_str(), 0644);
    JSONFile::write(Sample{"s", 2, std::nullopt}, tmp / "was-open.json", true);
    EXPECT_EQ(modeOf(tmp / "was-open.json"), 0600);
    EXPECT_EQ(JSONFile::read<Sample>(tmp / "was-open.json")->alpha, 2);
}

TEST(JSONFile, PrivateTemporaryIsOwnerOnlyEvenWhenTheRenameFails) {
    // A non-empty folder at the target makes the rename fail after the data
    // is written; the temporary file is owner-only and removed again.
    hctest::TempDir tmp;
    ScopedUmask mask(0);
    // The inner folder matters: it keeps the target from being empty, and a file can't be renamed
    // over a folder.
    fs::create_directories(tmp / "target.json" / "inside");
    std::optional<mode_t> tempMode;
    fs::path tempPath;
    EXPECT_THROW(JSONFile::replaceAtomically("{}", tmp / "target.json", true,
                                             [&](const fs::path& temp) {
                                                 tempPath = temp;
                                                 tempMode = modeOf(temp);
                                             }),
                 hc::FileError);
    ASSERT_TRUE(tempMode.has_value());
    EXPECT_EQ(*tempMode, 0600);
    EXPECT_FALSE(fs::exists(tempPath));
    // The failed attempt leaves the target as the sole entry, still with its inner folder.
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target.json"});
    EXPECT_TRUE(fs::is_directory(tmp / "target.json" / "inside"));
}

// The parent folder is the caller's responsibility: write reports its absence instead of creating
// it.
TEST(JSONFile, WriteIntoMissingFolderThrowsAndCreatesNothing) {
    hctest::TempDir tmp;
    EXPECT_THROW(JSONFile::write(Sample{"s", 1, std::nullopt}, tmp / "nope" / "a.json"),
                 hc::FileError);
    EXPECT_FALSE(fs::exists(tmp / "nope"));
    EXPECT_TRUE(entries(tmp.path()).empty());
}

// Every file failure while replacing a record, each with and without a crash
// right after: the old record reads back whole. A write that returned
// survives a crash.
TEST(JSONFile, AFullDiskOrACrashLeavesTheOldRecordWhole) {
    // Each case must carry a fault, since the loop dereferences it without a check.
    struct Case {
        const char* what;
        std::optional<hc::FileFault> fault;
    };
    const Case cases[] = {
        {"no room for the temporary file", hc::FileFault(hc::FileOp::open, ENOSPC)},
        {"disk full halfway through",
         hc::FileFault(hc::FileOp::write, ENOSPC, "", 0, 1, /*shortWrite=*/true)},
        {"I/O error while writing", hc::FileFault(hc::FileOp::write, EIO)},
        {"sync fails", hc::FileFault(hc::FileOp::fsync, EIO)},
        {"rename fails", hc::FileFault(hc::FileOp::rename, ENOSPC)},
        {"the folder sync fails after the rename", hc::FileFault(hc::FileOp::syncFolder, EIO)},
    };
    // The records differ in every member, so a mixture of the two would equal neither.
    const Sample before{"old", 1, std::string(300, 'o')};
    const Sample after{"new", 2, std::string(5000, 'n')};
    for (const Case& c : cases) {
        for (bool crash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crash ? ", then a crash" : ""));
            hctest::TempDir tmp;
            // Declared before the ScopedFileSystem that uses it, so it is destroyed after it.
            hc::FaultyFileSystem files;
            hc::ScopedFileSystem installed(files);
            // The old record is written before the fault is injected, so the fault strikes the
            // second write. It also goes through the same file system object, which has to know
            // about it when crash() is called.
            JSONFile::write(before, tmp / "settings.json");
            files.inject(*c.fault);
            EXPECT_THROW(JSONFile::write(after, tmp / "settings.json"), hc::FileError);
            if (crash) files.crash();
            const std::optional<Sample> read = JSONFile::read<Sample>(tmp / "settings.json");
            ASSERT_TRUE(read.has_value());
            // Only the folder sync comes after the rename: the new record is
            // in place until a crash takes the rename back.
            const bool renamed = c.fault->op == hc::FileOp::syncFolder && !crash;
            // For the folder sync case without a crash this expects "new", although the write
            // threw; with a crash it expects "old". The other cases expect "old" both times.
            EXPECT_EQ(*read, renamed ? after : before);
            EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"});
        }
    }

    // The counterpart without a fault: both writes returned, so the crash must not bring the old
    // record back.
    hctest::TempDir tmp;
    hc::FaultyFileSystem files;
    hc::ScopedFileSystem installed(files);
    JSONFile::write(before, tmp / "settings.json");
    JSONFile::write(after, tmp / "settings.json");
    files.crash();
    EXPECT_EQ(JSONFile::read<Sample>(tmp / "settings.json"), after);
}

TEST(JSONFile, EncodingFailureLeavesTheOldFileUntouched) {
    hctest::TempDir tmp;
    JSONFile::write(Sample{"old", 1, std::nullopt}, tmp / "a.json");
    const std::string before = hctest::readFile(tmp / "a.json");
    // The byte 0xff can't occur in UTF-8, so nlohmann's dump throws when it meets this string.
    Sample bad{std::string("\xff\xfe not utf-8"), 2, std::nullopt};
    // The exception is the JSON library's own, not a FileError, so callers that catch just
    // FileError won't see it.
    EXPECT_THROW(JSONFile::write(bad, tmp / "a.json"), json::exception);
    EXPECT_EQ(hctest::readFile(tmp / "a.json"), before);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"a.json"});
}

// One thread replaces the file while another reads it without any lock between them; the rename
// alone has to keep the reads whole.
TEST(JSONFile, ReadersNeverSeeAPartialFile) {
    hctest::TempDir tmp;
    const fs::path file = tmp / "settings.json";
    // Two versions of clearly different sizes, so a torn file can't parse.
    const Sample small{"s", 1, std::nullopt};
    const Sample large{std::string(200000, 'x'), 2, std::string(100000, 'y')};
    // The file exists before the reader starts, so a read that finds nothing is a real failure.
    JSONFile::write(small, file);

    // Shared by both threads, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::optional<Sample> got = JSONFile::read<Sample>(file);
            // read answers nullopt both for a torn file and for a missing one, so a gap between
            // removing the old file and placing the new one would be counted as well.
            if (!got || !(*got == small || *got == large)) bad++;
            reads++;
        }
    });
    // Starts with the large record at i = 0 and alternates from there, so each write changes the
    // size. The wait that follows guarantees at least 50 reads even if the writes finish quickly.
    for (int i = 0; i < 30; ++i) JSONFile::write(i % 2 ? small : large, file);
    while (reads.load() < 50) std::this_thread::yield();
    // Must come before join, because the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"})
        << "no temporary file is left behind";
}
