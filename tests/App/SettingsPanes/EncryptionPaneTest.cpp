// The Encryption pane against the development service: a new recovery key
// made for real, the outcome of a rotation whose answer was lost, the key's
// clipboard life and its PDF.

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>

#include <fstream>

#include "Brand/KeyFormat.h"
#include "Model/Clipboard.h"
#include "PanesFixture.h"
#include "Settings/Panes/EncryptionPane.h"
#include "Settings/Panes/PaneActions.h"

using namespace panestest;

namespace {

// EncryptionPane::options() returns a reference to settings shared by all panes, so a change made
// in one test would reach the next. The fixture keeps a copy and puts it back after each test.
class Encryption : public PanesTest {
  protected:
    void SetUp() override {
        PanesTest::SetUp();
        saved = EncryptionPane::options();
    }
    void TearDown() override {
        // This also drops a chooseSavePath function left by a test, which refers to local
        // variables that are gone by now.
        EncryptionPane::options() = saved;
        PanesTest::TearDown();
    }

    // Null is returned as well as reported, because a function with a return value can't use
    // ASSERT_NE.
    EncryptionPane* pane(SettingsView& view) {
        auto* found = view.findChild<EncryptionPane*>();
        EXPECT_NE(found, nullptr);
        return found;
    }
    // "Make New Key…", then the confirmation's "Make New Key"; waits until
    // the rotation has ended.
    void makeNewKey(SettingsView& view) {
        button(view, QStringLiteral("Make New Key\u2026"))->click();
        ASSERT_TRUE(view.confirmRotate());
        QMessageBox* box = pane(view)->confirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Make a new recovery key?");
        EXPECT_EQ(box->informativeText(), "Your current recovery key will stop working.");
        button(*box, QStringLiteral("Make New Key"))->click();
        // The click itself must set busy. Without that the wait below would be over before the
        // rotation had begun, since it only waits for busy to be false.
        EXPECT_TRUE(view.busy());
        EXPECT_TRUE(waitFor([&] { return !view.busy(); }));
        EXPECT_FALSE(view.confirmRotate());
    }

    EncryptionPane::Options saved;
};

TEST_F(Encryption, MakesANewKeyThatOpensTheAccountInsteadOfTheOldOne) {
    ready();
    auto view = window(SettingsPane::encryption);
    QStringList shown = texts(*view);
    EXPECT_TRUE(shown.contains("Encrypted on this computer"));
    EXPECT_TRUE(shown.contains("Make a new recovery key"));
    // Shows that the first key works beforehand; otherwise its failure after the rotation would
    // prove nothing.
    ASSERT_TRUE(keyOpensAccount(firstRecoveryKey));

    makeNewKey(*view);
    ASSERT_TRUE(view->newRecoveryKey());
    const std::string key = view->newRecoveryKey()->toStdString();
    // Seven dashes separate eight groups of characters.
    EXPECT_EQ(std::count(key.begin(), key.end(), '-'), 7) << key;
    EXPECT_TRUE(keyOpensAccount(key));
    // Making a key has to end the old one: exactly one of the two may open the account.
    EXPECT_FALSE(keyOpensAccount(firstRecoveryKey));
    EXPECT_FALSE(view->message());

    // The block: the key on two lines, the buttons, the note.
    auto* tile = view->findChild<QLabel*>(QStringLiteral("recoveryKey"));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->text(), KeyFormat::twoLines(*view->newRecoveryKey()));
    // One line break makes two lines.
    EXPECT_EQ(tile->text().count('\n'), 1);
    shown = texts(*view);
    for (const char* t : {"Your new recovery key", "Save PDF", "Copy", "I Saved It",
                          "Your old key stopped working."}) {
        EXPECT_TRUE(shown.contains(t)) << t;
    }
    // Another pane and back: the key is still there; "I Saved It" ends it.
    view->setPane(SettingsPane::storage);
    view->setPane(SettingsPane::encryption);
    EXPECT_NE(view->findChild<QLabel*>(QStringLiteral("recoveryKey")), nullptr);
    button(*view, QStringLiteral("I Saved It"))->click();
    EXPECT_FALSE(view->newRecoveryKey());
    // With the key dismissed, the pane is back at its first state and offers a new rotation.
    EXPECT_NE(hctest::app::findByText(*view, QStringLiteral("Make New Key\u2026")), nullptr);
}

// The service applies or refuses the new record while the answer goes
// missing or says no: the pane must tell which key works.
TEST_F(Encryption, AFailedRotationSaysWhichKeyWorks) {
    struct Case {
        const char* name;
        hctest::ScriptedFault fault;
        bool applied;
    };
    // A case sets either a status, which answers with that error, or dropAfter, which cuts the
    // connection; the other stays empty.
    auto fault = [](const char* method, std::optional<int> status,
                    std::optional<int64_t> dropAfter) {
        hctest::ScriptedFault f;
        f.method = method;
        f.path = "/v1/keys";
        f.status = status;
        f.dropAfter = dropAfter;
        // Only the first matching request fails. The pane can therefore still reach the record
        // afterwards, which it needs in order to find out which key works.
        f.times = 1;
        return f;
    };
    const Case cases[] = {
        // The record is stored, then the connection drops before the answer.
        {"answer lost after the service applied it", fault("PUT", std::nullopt, 0), true},
        // Refused before anything is stored.
        {"refused before it applied", fault("PUT", 503, std::nullopt), false},
        // The record can't even be read.
        {"record unreadable", fault("GET", 503, std::nullopt), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over, because the first one ends with firstRecoveryKey no longer
        // opening its account.
        freshFolder();
        ready();
        auto view = window(SettingsPane::encryption);
        // Scripted only after ready(), so that a request made while signing in can't use up the
        // single fault.
        control().script(c.fault);
        makeNewKey(*view);
        // A lost answer is no failure if the service stored the record: the new key is shown and
        // no message appears.
        if (c.applied) {
            ASSERT_TRUE(view->newRecoveryKey());
            EXPECT_FALSE(view->message());
            EXPECT_TRUE(keyOpensAccount(view->newRecoveryKey()->toStdString()));
            EXPECT_FALSE(keyOpensAccount(firstRecoveryKey));
        } else {
            EXPECT_FALSE(view->newRecoveryKey());
            ASSERT_TRUE(view->message());
            // Only the end is compared, as the part before it depends on what went wrong.
            EXPECT_TRUE(view->message()->endsWith("Your old key still works."))
                << view->message()->toStdString();
            // A message that is set but not visible would leave the user without the answer, so
            // the label is checked too.
            EXPECT_TRUE(view->messageLabel()->isVisibleTo(view.get()));
            EXPECT_TRUE(keyOpensAccount(firstRecoveryKey));
            EXPECT_NE(hctest::app::findByText(*view, QStringLiteral("Make New Key\u2026")),
                      nullptr);
        }
        // Keeps a fault that was never used from reaching the next case.
        control().clearFaults();
    }
}

TEST_F(Encryption, TheButtonWorksOnlyWhileReadyAndIdle) {
    // Signed out: no session, the button is there but off.
    start();
    auto view = window(SettingsPane::encryption);
    EXPECT_FALSE(button(*view, QStringLiteral("Make New Key\u2026"))->isEnabled());
    // Choosing the dialog's action without a session does nothing.
    pane(*view)->makeNewKey();
    EXPECT_FALSE(view->busy());

    // The view goes before freshFolder() and ready() set up the next model, since it was built on
    // the earlier one.
    view.reset();
    freshFolder();
    ready();
    view = window(SettingsPane::encryption);
    EXPECT_TRUE(button(*view, QStringLiteral("Make New Key\u2026"))->isEnabled());
    // Busy is set by hand, so the button's other text and its disabled state can be checked
    // without a rotation running.
    view->setBusy(true);
    QAbstractButton* making = button(*view, QStringLiteral("Making\u2026"));
    ASSERT_NE(making, nullptr);
    EXPECT_FALSE(making->isEnabled());
    view->setBusy(false);

    // Cancelling the confirmation changes nothing.
    button(*view, QStringLiteral("Make New Key\u2026"))->click();
    QMessageBox* box = pane(*view)->confirmation();
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Cancel)->click();
    EXPECT_TRUE(waitFor([&] { return !view->confirmRotate(); }));
    // Cancelling must start nothing: no work, no new key, and the old key still opens the account.
    EXPECT_FALSE(view->busy());
    EXPECT_FALSE(view->newRecoveryKey());
    EXPECT_TRUE(keyOpensAccount(firstRecoveryKey));
}

TEST_F(Encryption, ACopiedKeyLeavesTheClipboardOnlyWhenStillThere) {
    ready();
    // Shortens the time a copied key stays on the clipboard to 300 ms; the 500 ms settle below is
    // long enough to outlast it.
    EncryptionPane::options().clipboardKeep = std::chrono::milliseconds(300);
    QClipboard* board = QGuiApplication::clipboard();
    struct Case {
        const char* name;
        std::optional<QString> copiedMeanwhile;
    };
    for (const Case& c :
         {Case{"left alone", std::nullopt}, Case{"something else copied", "other"}}) {
        SCOPED_TRACE(c.name);
        auto view = window(SettingsPane::encryption);
        view->setNewRecoveryKey(QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH"));
        button(*view, QStringLiteral("Copy"))->click();
        EXPECT_EQ(board->text(), *view->newRecoveryKey());
        // The extra format marks the text as a secret for programs that look for such a hint.
        EXPECT_EQ(board->mimeData()->data(Clipboard::secretHintType), QByteArray("secret"));
        // Stands for the user copying something else before the time is up. The clearing must then
        // leave the clipboard alone, as "other" isn't the key.
        if (c.copiedMeanwhile) board->setText(*c.copiedMeanwhile);
        // The window may go: the clearing still happens.
        view.reset();
        settle(std::chrono::milliseconds(500));
        // Without a later copy the clipboard has to be empty by now; otherwise it still holds
        // "other".
        EXPECT_EQ(board->text(), c.copiedMeanwhile.value_or(QString()));
    }
    // "I Saved It" leaves the clipboard as it is.
    auto view = window(SettingsPane::encryption);
    view->setNewRecoveryKey(QStringLiteral("AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH"));
    // Replaces whatever was there before the button is pressed, so any change that "I Saved It"
    // made to the clipboard would show.
    board->setText(QStringLiteral("kept"));
    button(*view, QStringLiteral("I Saved It"))->click();
    EXPECT_EQ(board->text(), "kept");
}

TEST_F(Encryption, SavePDFWritesTheSheetOrSaysWhyNot) {
    ready();
    const std::string key = "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH";
    struct Case {
        const char* name;
        std::optional<QString> path;
        bool written;
        bool message;
    };
    const QString good = QString::fromStdString((files.path() / "key.pdf").string());
    // The folder "missing" is never created, so writing to this path has to fail.
    const QString bad = QString::fromStdString((files.path() / "missing" / "key.pdf").string());
    const Case cases[] = {
        {"written", good, true, false},
        {"cancelled", std::nullopt, false, false},
        {"folder missing", bad, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by an earlier case would make the existence check below pass or fail for the
        // wrong reason.
        fs::remove(good.toStdString());
        QString suggested;
        // Takes the place of the save dialog: it records the suggested name and answers with this
        // case's path, where an empty one means that the user cancelled.
        EncryptionPane::options().chooseSavePath = [&](const QString& name) {
            suggested = name;
            return c.path;
        };
        auto view = window(SettingsPane::encryption);
        view->setNewRecoveryKey(QString::fromStdString(key));
        button(*view, QStringLiteral("Save PDF"))->click();
        EXPECT_EQ(suggested, "Halcyra Recovery Key.pdf");
        // Looks at the good path in all three cases, so it also shows that neither a cancelled nor
        // a failed save writes there.
        EXPECT_EQ(fs::exists(good.toStdString()), c.written);
        if (c.written) {
            std::ifstream in(good.toStdString(), std::ios::binary);
            std::string head(4, '\0');
            in.read(head.data(), 4);
            // A PDF file starts with these four bytes, so the file isn't merely present but has
            // the start of the right format.
            EXPECT_EQ(head, "%PDF");
        }
        // Cancelling is the user's choice and stays silent; only a failed write gives a message.
        EXPECT_EQ(view->message().has_value(), c.message);
        // Saving never dismisses the key, so after a failed or cancelled attempt it can still be
        // saved or copied.
        EXPECT_TRUE(view->newRecoveryKey());
    }
}

}  // namespace
