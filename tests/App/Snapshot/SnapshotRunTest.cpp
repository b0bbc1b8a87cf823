// The real halcyra binary in its --snapshot mode: what it writes, where, in
// which sizes and appearances, and that a second run replaces the images.

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "App/Support/Harness.h"
#include "Brand/Glyph.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 55 names, spelled out here rather than taken from the renderer.
std::vector<std::string> expectedNames() {
    // Each appearance adds 9 panel, 7 onboarding, 8 settings and 2 free-up names, 26 in all. Twice
    // 26 is 52, and the three names added after the loop make 55.
    std::vector<std::string> names;
    for (const char* a : {"light", "dark"}) {
        const std::string tail = std::string("-") + a;
        for (const char* s : {"uploading", "synced", "paused", "offline", "loading", "empty",
                              "full", "finder-off", "signed-out"}) {
            names.push_back(std::string("panel-") + s + tail);
        }
        for (const char* s :
             {"welcome", "waiting", "code", "recoveryKey", "unlock", "turnOnDrive", "done"}) {
            names.push_back(std::string("onboarding-") + s + tail);
        }
        for (const char* p : {"general", "storage", "uploads", "encryption", "sharing", "deleted",
                              "devices", "account"}) {
            names.push_back(std::string("settings-") + p + tail);
        }
        names.push_back("freeup" + tail);
        names.push_back("freeup-empty" + tail);
    }
    names.push_back("recovery-key-pdf");
    names.push_back("tray-light");
    names.push_back("tray-dark");
    return names;
}

// `status` stays empty until a run has filled it in. An empty optional is unequal to every number,
// so comparing it with 0 fails rather than passing by default.
struct RunResult {
    std::optional<int> status;
    std::string output;
    // Blank lines are skipped, so extra newlines at the end of the output don't hide the last
    // message. Output without any text gives an empty string.
    std::string lastLine() const {
        std::istringstream in(output);
        std::string line, last;
        while (std::getline(in, line)) {
            if (!line.empty()) last = line;
        }
        return last;
    }
};

// Runs `halcyra --snapshot <out>` with no display to reach (it must choose
// the offscreen platform itself), the user's data folder at `home` and the
// temporary folder at `tmp`.
RunResult snapshot(const fs::path& out, const fs::path& home, const fs::path& tmp) {
    hctest::ChildProcess child({HC_HALCYRA, "--snapshot", out.string()},
                               {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY=",
                                "HC_HOME=" + home.string(), "TMPDIR=" + tmp.string()});
    RunResult run;
    // The output is read before the exit is awaited. The other way round, a child with much to say
    // could block on writing while this process waits for it to end.
    run.output = child.readAll(300s);
    run.status = child.wait(30s);
    return run;
}

// A file that is missing or can't be decoded gives a null image of size 0 × 0 instead of an
// exception, so callers check isNull() or compare the size.
QImage load(const fs::path& file) {
    QImageReader reader(QString::fromStdString(file.string()), "png");
    return reader.read();
}

// One run of the binary serves the whole suite, because drawing all the images is slow next to
// reading them. The folder and the result are therefore static, and each test first asserts that
// the shared run succeeded.
class SnapshotRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<hctest::TempDir>();
        // Only the data and temporary folders are made here. The output folder "a/b" and its
        // parent are left out on purpose of the setup, so the run has to create both levels
        // itself.
        fs::create_directories(home());
        fs::create_directories(tmp());
        // The result is only stored here. Each test that relies on it asserts the status and
        // prints the run's output when it isn't 0.
        first = snapshot(out(), home(), tmp());
    }
    static void TearDownTestSuite() { dir.reset(); }

    static fs::path out() { return dir->path() / "a" / "b"; }
    static fs::path home() { return dir->path() / "home"; }
    static fs::path tmp() { return dir->path() / "tmp"; }
    static QImage image(const std::string& name) { return load(out() / (name + ".png")); }

    static inline std::unique_ptr<hctest::TempDir> dir;
    static inline RunResult first;
};

TEST_F(SnapshotRunTest, WritesTheFiftyFiveImagesIntoANewFolderAndNamesIt) {
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.lastLine(), "Snapshots written to " + out().string());

    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(out())) {
        found.insert(entry.path().filename().string());
    }
    // Comparing whole sets catches a missing image and an unexpected extra file alike.
    std::set<std::string> expected;
    for (const std::string& name : expectedNames()) expected.insert(name + ".png");
    EXPECT_EQ(found, expected);

    for (const std::string& name : expectedNames()) {
        SCOPED_TRACE(name);
        EXPECT_GT(fs::file_size(out() / (name + ".png")), 0u);
        const QImage picture = image(name);
        ASSERT_FALSE(picture.isNull());
        EXPECT_GT(picture.width(), 100);
        EXPECT_GT(picture.height(), 100);
    }
}

TEST_F(SnapshotRunTest, ImagesHaveTheirWindowsSizes) {
    ASSERT_EQ(first.status, 0) << first.output;
    struct Case {
        std::string prefix;
        int width;
        int height;  // 0: any
    };
    const std::vector<Case> cases = {
        {"settings-", 780, 560},        {"panel-", 384, 0},
        {"onboarding-", 520, 600},      {"freeup", 680, 0},
        {"recovery-key-pdf", 612, 792}, {"tray-", 288, 168},
    };
    // Each name starts with exactly one of the prefixes. "freeup" has no dash because it covers
    // both "freeup-light" and "freeup-empty-light". The tray size is the grid read below: 8
    // columns of 36 give 288, and 6 rows of 28 give 168.
    for (const std::string& name : expectedNames()) {
        for (const Case& c : cases) {
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test.
            if (name.rfind(c.prefix, 0) != 0) continue;
            SCOPED_TRACE(name);
            const QImage picture = image(name);
            EXPECT_EQ(picture.width(), c.width);
            if (c.height) {
                EXPECT_EQ(picture.height(), c.height);
            }
        }
    }
}

TEST_F(SnapshotRunTest, LightAndDarkDifferAtTheBackground) {
    ASSERT_EQ(first.status, 0) << first.output;
    for (const std::string& name : expectedNames()) {
        const std::string suffix = "-light";
        // Keeps only names that end in "-light", so each pair is visited once and the recovery key
        // page, which has a single appearance, is left out. The length test comes first because
        // the subtraction would wrap around for a shorter name.
        if (name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string base = name.substr(0, name.size() - suffix.size());
        SCOPED_TRACE(base);
        const QImage light = image(name), dark = image(base + "-dark");
        ASSERT_FALSE(light.isNull());
        ASSERT_FALSE(dark.isNull());
        // With equal sizes, the one corner point computed from the light image lies inside the
        // dark image too.
        ASSERT_EQ(light.size(), dark.size());
        // The bottom left corner is window background in every view.
        const QPoint corner(1, light.height() - 2);
        EXPECT_GT(QColor(light.pixel(corner)).lightnessF(), 0.8);
        EXPECT_LT(QColor(dark.pixel(corner)).lightnessF(), 0.2);
    }
}

// The tray strips: every state's glyph in both blink phases stands out from
// the bar it is drawn on, as inked for that bar and as inked when nothing
// names the bar, under a light and under a dark palette (a dark palette on a
// light bar included).
TEST_F(SnapshotRunTest, TrayGlyphsStandOutFromTheLightAndTheDarkBar) {
    ASSERT_EQ(first.status, 0) << first.output;
    const char* states[] = {"synced", "uploading", "paused", "offline",
                            "loading", "empty", "full", "attention"};
    for (const char* appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        const QImage strip = image(std::string("tray-") + appearance)
                                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(strip.size(), QSize(288, 168));
        // The top left pixel is plain bar, since the first glyph starts at (7, 3).
        const QColor bar = strip.pixelColor(0, 0);
        EXPECT_EQ(bar.lightness() > 128, std::string(appearance) == "light");
        for (int row = 0; row < 6; ++row) {
            for (int column = 0; column < 8; ++column) {
                const auto state = hc::GlyphStates::fromRawValue(QString::fromLatin1(states[column]));
                ASSERT_TRUE(state);
                // Cells are 36 × 28 with a 22 × 22 glyph centred in each: 7 + 22 + 7 = 36 and 3 +
                // 22 + 3 = 28. The last one, column 7 of row 5, starts at (259, 143). Even rows
                // hold the blink-on phase and odd rows the blink-off phase, and the columns follow
                // the order of `states`.
                const QImage glyph = strip.copy(column * 36 + 7, row * 28 + 3, 22, 22);
                EXPECT_TRUE(hctest::app::glyphStandsOut(glyph, bar, *state, row % 2 == 0))
                    << "row " << row;
            }
        }
    }
}

TEST_F(SnapshotRunTest, LeavesTheUsersDataFolderAndNoScratchBehind) {
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(fs::is_empty(home()));
    // Qt may keep a runtime folder there; the scratch data folder must be gone.
    for (const auto& entry : fs::directory_iterator(tmp())) {
        EXPECT_NE(entry.path().filename().string().rfind("hc-snapshot-", 0), 0u) << entry.path();
    }
}

TEST_F(SnapshotRunTest, ASecondRunReplacesEveryImage) {
    ASSERT_EQ(first.status, 0) << first.output;
    // The bytes are read before the second run, which writes to the same folder and would
    // overwrite them.
    std::map<std::string, std::string> firstBytes;
    for (const std::string& name : expectedNames()) {
        firstBytes[name] = hctest::readFile(out() / (name + ".png"));
    }
    const fs::path planted = out() / "panel-synced-light.png";
    // Text in place of an image can't decode to a width of 384, so the later size check proves
    // that this file was replaced.
    hctest::writeFile(planted, "not an image");
    const fs::path kept = out() / "settings-general-dark.png";
    // The other images come out with identical bytes, so only a newer write time can show that a
    // file was written again.
    const auto before = fs::last_write_time(kept);

    const RunResult second = snapshot(out(), home(), tmp());
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(load(planted).width(), 384);
    EXPECT_GT(fs::last_write_time(kept), before);
    // The frozen clock and the fixed look draw the same bytes every time.
    for (const std::string& name : expectedNames()) {
        SCOPED_TRACE(name);
        // Compared inside EXPECT_TRUE so that a failure names the image without printing the bytes
        // of both files.
        EXPECT_TRUE(hctest::readFile(out() / (name + ".png")) == firstBytes[name]);
    }
    // The count shows that the second run added no files beside the images.
    EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()),
              static_cast<long>(expectedNames().size()));
}

TEST_F(SnapshotRunTest, AFolderThatCannotBeMadeIsReportedAfterTheFinalLine) {
    // A regular file stands where the folder's parent should be.
    const fs::path blocker = dir->path() / "blocker";
    hctest::writeFile(blocker, "a file");
    // No folder can be created below a regular file, whatever rights the user has, so the failure
    // doesn't depend on permissions.
    const fs::path target = blocker / "shots";
    // The shell joins standard error to standard output, so the error report and the final line
    // both end up in the text read below. The single quotes keep the path one argument.
    hctest::ChildProcess child(
        {"/bin/sh", "-c", std::string(HC_HALCYRA) + " --snapshot '" + target.string() + "' 2>&1"},
        {"HC_HOME=" + home().string(), "TMPDIR=" + tmp().string()});
    const std::string output = child.readAll(300s);
    EXPECT_EQ(child.wait(30s), 1) << output;
    EXPECT_NE(output.find("halcyra: 55 of 55 images could not be written"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Snapshots written to " + target.string()), std::string::npos) << output;
    // The failed run must not have removed or replaced the file that stood in its way.
    EXPECT_TRUE(fs::is_regular_file(blocker));
}

}  // namespace
