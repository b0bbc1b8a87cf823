// The recovery key page as a PDF (read back with poppler-utils), printed, on
// screen, and the key on the clipboard.

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPrinter>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "App/Support/Harness.h"
#include "Kit/RecoveryKeyDocument.h"
#include "Motion/AppClock.h"
#include "OnboardingFixture.h"

namespace onboardingtest {
namespace {

const std::string key = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789";

// The standard output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Checks a recovery key PDF: one US Letter page whose text holds the key in
// two lines, the account and the creation time; and renders it for a look.
void checkDocument(const std::filesystem::path& pdf, const std::string& email) {
    const std::string info = run("pdfinfo " + quoted(pdf));
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPages:\\s+1\n"))) << info;
    EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;

    const std::string text = run("pdftotext -layout " + quoted(pdf) + " -");
    EXPECT_NE(text.find("ABCD-EFGH-JKMN-PQRS"), std::string::npos) << text;
    EXPECT_NE(text.find("TVWX-YZ01-2345-6789"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << "the key is not on one line";
    EXPECT_LT(text.find("ABCD-EFGH-JKMN-PQRS"), text.find("TVWX-YZ01-2345-6789"));
    EXPECT_NE(text.find("Recovery key"), std::string::npos) << text;
    // An empty address leaves the label alone on its line.
    EXPECT_NE(text.find(email.empty() ? "Account:\n" : "Account: " + email + "\n"),
              std::string::npos)
        << text;
    // The harness froze the clock at 2026-01-01 00:00 UTC (the test runs in UTC).
    const std::string created =
        "Created: " +
        RecoveryKeyDocument::createdText(QDateTime::fromMSecsSinceEpoch(hctest::app::frozenTime))
            .toStdString();
    EXPECT_NE(text.find(created), std::string::npos) << created << "\n" << text;
    EXPECT_NE(created.find("2026"), std::string::npos);

    // Rendered at 36 dpi: half the page's points, white paper, dark key.
    const auto image = pdf.parent_path() / "page";
    run("pdftoppm -r 36 -png -singlefile " + quoted(pdf) + " " + quoted(image));
    QImage page(QString::fromStdString(image.string() + ".png"));
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(page.size(), QSize(306, 396));
    EXPECT_EQ(page.pixelColor(3, 3), QColor(Qt::white));
    EXPECT_EQ(page.pixelColor(300, 390), QColor(Qt::white));
    int dark = 0;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) dark += qGray(page.pixel(x, y)) < 100;
    }
    EXPECT_GT(dark, 200);
}

TEST_F(OnboardingTest, SavingTheKeySetsSavedOnlyOnceThePdfIsWritten) {
    AppModel& m = buildModel(/*snapshot=*/true);
    m.setSession(
        StoredSession{serverURL(), "t", "acc", "ada@example.com", "dev", "Dev", std::nullopt, 1});
    m.setPendingRecoveryKey(key);
    OnboardingController& c = buildController(OnboardingStep::recoveryKey);
    const auto pdf = data.path() / "Halcyra Recovery Key.pdf";

    // Cancelled: nothing written, nothing said, not saved.
    c.saveKeyPDF();
    ASSERT_EQ(suggestedNames.size(), 1u);
    EXPECT_EQ(suggestedNames[0], "Halcyra Recovery Key.pdf");
    EXPECT_FALSE(c.savedKey());
    EXPECT_FALSE(c.error());

    // A folder that isn't there: the error line says so, not saved.
    savePaths.push_back(QString::fromStdString((data.path() / "missing" / "key.pdf").string()));
    c.saveKeyPDF();
    EXPECT_FALSE(c.savedKey());
    ASSERT_TRUE(c.error());
    EXPECT_NE(c.error()->find("Couldn't save the recovery key"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "missing"));

    // Written over an existing file.
    std::ofstream(pdf) << "old content";
    savePaths.push_back(QString::fromStdString(pdf.string()));
    c.saveKeyPDF();
    EXPECT_TRUE(c.savedKey());
    EXPECT_FALSE(c.error());
    checkDocument(pdf, "ada@example.com");
}

// The saved key is readable by its owner alone, whatever the umask and
// whatever mode a file it replaces had.
TEST_F(OnboardingTest, TheSavedKeyIsTheOwnersAlone) {
    struct Case {
        const char* what;
        std::optional<mode_t> before;  // an existing file's mode
    } cases[] = {
        {"a new file", std::nullopt},
        {"over a file readable to all", 0644},
        {"over a file writable by all", 0666},
    };
    const mode_t oldMask = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pdf = data.path() / "key.pdf";
        std::filesystem::remove(pdf);
        if (c.before) {
            std::ofstream(pdf) << "old content";
            chmod(pdf.c_str(), *c.before);
        }
        RecoveryKeyDocument::writePDF(QString::fromStdString(pdf.string()),
                                      QString::fromStdString(key), "ada@example.com");
        struct stat st {};
        ASSERT_EQ(stat(pdf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        checkDocument(pdf, "ada@example.com");
    }
    umask(oldMask);
}

TEST_F(OnboardingTest, PrintingDrawsTheSamePageAndLeavesSavedAlone) {
    AppModel& m = buildModel(true);
    m.setPendingRecoveryKey(key);
    OnboardingController& c = buildController(OnboardingStep::recoveryKey);
    c.printKey();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].toStdString(), key + "|");  // no session: no address
    EXPECT_FALSE(c.savedKey());

    // The printer path itself, into a PDF printer.
    const auto pdf = data.path() / "printed.pdf";
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf.string()));
    RecoveryKeyDocument::printTo(printer, QString::fromStdString(key), "");
    checkDocument(pdf, "");
}

TEST_F(OnboardingTest, TheSheetIsBlackOnWhiteInTheDarkTheme) {
    RecoveryKeySheet sheet(QString::fromStdString(key), "ada@example.com");
    QImage image = hctest::app::render(sheet, {.theme = hctest::app::Theme::dark, .dpr = 1});
    EXPECT_EQ(image.size(), QSize(612, 792));
    EXPECT_TRUE(hctest::app::colorNear(hctest::app::pixel(image, {10, 10}), Qt::white));
    EXPECT_TRUE(hctest::app::colorNear(hctest::app::pixel(image, {600, 780}), Qt::white));
    // The key box's outline on its left edge, somewhere below the headings.
    bool outline = false;
    for (int y = 150; y < 400 && !outline; ++y) {
        outline = hctest::app::colorNear(hctest::app::pixel(image, {56.5, y + 0.5}),
                                         QColor::fromRgbF(0.75, 0.75, 0.75), 40);
    }
    EXPECT_TRUE(outline);
}

TEST_F(OnboardingTest, TheCopiedKeyLeavesTheClipboardOnlyIfStillThere) {
    for (bool copiedOver : {false, true}) {
        SCOPED_TRACE(copiedOver ? "something newer copied" : "left alone");
        AppModel& m = buildModel(true);
        m.setPendingRecoveryKey(key);
        OnboardingController& c = buildController(OnboardingStep::recoveryKey);
        QClipboard* board = QGuiApplication::clipboard();
        c.copyKey();
        EXPECT_TRUE(c.copied());
        EXPECT_EQ(board->text().toStdString(), key);
        ASSERT_TRUE(board->mimeData());
        EXPECT_EQ(board->mimeData()->data("x-kde-passwordManagerHint"), "secret");
        ASSERT_TRUE(waitFor([&] { return !c.copied(); }, 2s));
        EXPECT_EQ(board->text().toStdString(), key);  // 100 ms in: still there
        if (copiedOver) board->setText("something else");
        // The window goes; the clearing still happens.
        controller.reset();
        settle(400ms);
        EXPECT_EQ(board->text().toStdString(), copiedOver ? "something else" : "");
        board->clear();
        model.reset();
    }
}

}  // namespace
}  // namespace onboardingtest
