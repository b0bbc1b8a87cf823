// The streaming switches card and the volume row: their texts for every
// volume state, and the card over a real volume controller on a fake system.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>

#include "App/Support/Harness.h"
#include "Brand/Spinner.h"
#include "Drive/StreamingSwitchesCard.h"
#include "Kit/Label.h"
#include "Kit/PaneKit.h"
#include "Kit/Switch.h"
#include "Settings/Panes/StreamingVolumeRow.h"
#include "VolumeFixture.h"

namespace {

using namespace streamingtest;
using hc::app::Label;
using hc::app::StreamingSwitchesCard;
using hc::app::StreamingVolumeRow;
using hc::app::Switch;
using hc::app::PaneKit::Symbol;

// The card shows this text word for word, while the volume row replaces it with the short
// "Couldn't mount".
const std::string failure = "Linux didn't mount Halcyra (halcyrafs exited 3).";

// `one` and `two` are the texts for a card with one switch and with two; the flag passed to
// statusText() picks between them. It matters only while waiting, as the other states read the
// same either way. An empty symbol means that the state has none.
TEST(StreamingCardText, StatusAndSymbolForEveryState) {
    struct Case {
        State state;
        QString one, two, symbol;
    } cases[] = {
        {State::of(Kind::unknown), "Waiting for the switch", "Waiting for the switches", ""},
        {State::of(Kind::needsExtension), "Waiting for the switch", "Waiting for the switches", ""},
        {State::of(Kind::needsHelper), "Waiting for the switch", "Waiting for the switches", ""},
        {State::of(Kind::unmounting), "Waiting for the switch", "Waiting for the switches", ""},
        {State::of(Kind::mounting), "Mounting", "Mounting", ""},
        // The mount point is never shown in the card.
        {State::mounted("/Volumes/Halcyra/"), "Halcyra is mounted.", "Halcyra is mounted.",
         "checkmark.circle.fill"},
        {State::failed(failure), QString::fromStdString(failure), QString::fromStdString(failure),
         "exclamationmark.triangle.fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.one.toStdString());
        EXPECT_EQ(StreamingSwitchesCard::statusText(c.state, false), c.one);
        EXPECT_EQ(StreamingSwitchesCard::statusText(c.state, true), c.two);
        EXPECT_EQ(StreamingSwitchesCard::statusSymbol(c.state), c.symbol);
    }
}

TEST(StreamingCardText, VolumeRowForEveryState) {
    // The path to show while nothing is mounted. A mounted state carries its own path, which then
    // wins over this one.
    const QString point = "/home/ada/Halcyra";
    // A trailing slash is dropped from the mounted path, so "/Volumes/Halcyra/" shows as
    // "/Volumes/Halcyra". The root is the exception: "/" would become empty and is kept.
    struct Case {
        State state;
        StreamingVolumeRow::Texts texts;
    } cases[] = {
        {State::mounted("/Volumes/Halcyra/"), {"/Volumes/Halcyra", "Mounted"}},
        {State::mounted("/Volumes/Halcyra"), {"/Volumes/Halcyra", "Mounted"}},
        {State::mounted("/"), {"/", "Mounted"}},
        {State::failed(failure), {point, "Couldn't mount"}},
        {State::of(Kind::unknown), {point, "Not mounted"}},
        {State::of(Kind::needsExtension), {point, "Not mounted"}},
        {State::of(Kind::needsHelper), {point, "Not mounted"}},
        {State::of(Kind::mounting), {point, "Not mounted"}},
        {State::of(Kind::unmounting), {point, "Not mounted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state.kind));
        EXPECT_EQ(StreamingVolumeRow::texts(c.state, point), c.texts);
    }
}

// The tests set up `fake` first and then call controller(). Those that change the fake system
// between cases reset `volume`, so that the next controller() starts from the new settings and not
// from what an earlier one had read.
class StreamingCard : public VolumeTest {
  protected:
    void SetUp() override { hctest::app::application(); }

    // The refresh reports its end through a callback, so this waits until `done` is set. A timeout
    // ends only this helper, and the calling test goes on.
    void refreshNow() {
        bool done = false;
        controller().refresh([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    // The tests rely on the order: the switch for the FUSE device comes first and the one for the
    // helper second.
    static std::vector<Switch*> switches(QWidget& card) {
        const QList<Switch*> found = card.findChildren<Switch*>();
        return {found.begin(), found.end()};
    }
};

// Two switches only where the mount point needs the helper: the one folder
// it prepares. Another folder under /Volumes/ can't use it.
TEST_F(StreamingCard, TwoSwitchesOnlyWhereTheMountPointNeedsTheHelper) {
    // An empty mount point stands for the default, which behaves like "/Volumes/Halcyra" and needs
    // both switches. "/Volumes/Other" shows that the folder must match exactly: sharing the parent
    // is not enough.
    struct Case {
        std::optional<std::string> mountPoint;
        size_t rows;
        QString waiting;
    } cases[] = {
        {std::nullopt, 2, "Waiting for the switches"},
        {"/Volumes/Halcyra", 2, "Waiting for the switches"},
        {"/Volumes/Other", 1, "Waiting for the switch"},
        {"/Volumes", 1, "Waiting for the switch"},
        {(fake.dir / "Halcyra").string(), 1, "Waiting for the switch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountPoint.value_or("default"));
        fake.mountPointValue = c.mountPoint;
        // Has to follow the new mount point and precede the card, so that the controller made for
        // the card works with this case's value.
        volume.reset();
        StreamingSwitchesCard card(controller());
        EXPECT_EQ(switches(card).size(), c.rows);
        EXPECT_EQ(card.shownStatus(), c.waiting);
        // The controller hasn't looked at the system yet, so the card is waiting and shows a
        // single spinner.
        EXPECT_EQ(card.statusView()->findChildren<hc::app::Spinner*>().size(), 1);
        EXPECT_EQ(hctest::app::findByText(card, "Puts your files in Files") != nullptr, true);
        EXPECT_EQ(hctest::app::findByText(card, "FUSE \u203A /dev/fuse") != nullptr, true);
        // The helper's instructions come and go with the second switch.
        EXPECT_EQ(
            hctest::app::findByText(card, "systemd \u203A halcyra-mount-helper.socket") != nullptr,
            c.rows == 2);
    }
}

TEST_F(StreamingCard, SwitchesMirrorTheSystemAndCannotBeFlipped) {
    // `first` follows the presence of the device file and `second` the state of the helper's unit,
    // each without regard to the other.
    struct Case {
        bool device;
        std::string unit;
        bool first, second;
    } cases[] = {
        {true, "enabled", true, true},
        {true, "disabled", true, false},
        {false, "enabled", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit + (c.device ? " with /dev/fuse" : " without /dev/fuse"));
        // The file isn't put back afterwards, so a case without the device has to come after those
        // that need it.
        if (!c.device) fs::remove(fake.device);
        fake.unitState = c.unit;
        volume.reset();
        StreamingSwitchesCard card(controller());
        // Unknown before the first look: both show off.
        for (Switch* s : switches(card)) EXPECT_FALSE(s->isChecked());
        refreshNow();
        const auto shown = switches(card);
        // No mount point is set in this test, so the default applies and both switches are there
        // to index.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0]->isChecked(), c.first);
        EXPECT_EQ(shown[1]->isChecked(), c.second);
        // A click changes nothing: the switch mirrors the system.
        shown[0]->click();
        EXPECT_EQ(shown[0]->isChecked(), c.first);
    }
}

// The card rebuilds its rows whenever the controller changes, which may be
// while one of its switches is still handling an event: the old rows leave
// the card at once and are deleted only once control is back in the loop.
TEST_F(StreamingCard, ARebuildDeletesTheOldRowsOnlyInTheEventLoop) {
    volume.reset();
    StreamingSwitchesCard card(controller());
    const auto before = switches(card);
    ASSERT_FALSE(before.empty());
    // A QPointer turns null when its object is deleted, so it can be asked about the old switch
    // without touching freed memory.
    QPointer<Switch> old(before.front());
    // Sending the signal by hand makes the card rebuild without any real change of state. The slot
    // has finished when this returns.
    emit controller().changed();
    ASSERT_FALSE(old.isNull());
    EXPECT_FALSE(card.isAncestorOf(old));
    const auto after = switches(card);
    EXPECT_EQ(after.size(), before.size());
    // The count alone would also match if the rows had been kept, so the old switch must be absent
    // from the new list.
    EXPECT_EQ(std::find(after.begin(), after.end(), old.data()), after.end());
    // Carries out the pending deletions right here, without running a full event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
}

TEST_F(StreamingCard, MountedAndFailedFollowTheController) {
    // A folder of the test's own, outside /Volumes/, so mounting doesn't involve the helper.
    fake.mountPointValue = (fake.dir / "Halcyra").string();
    fake.daemonMounts();
    // Both views exist before the first mount, so they can only get the later states by following
    // the controller.
    StreamingSwitchesCard card(controller());
    StreamingVolumeRow row(controller());
    mountNow(true);
    ASSERT_TRUE(controller().state().isMounted());
    EXPECT_EQ(card.shownStatus(), "Halcyra is mounted.");
    auto symbols = card.statusView()->findChildren<Symbol*>();
    // Exactly one symbol: the card must replace its status, not add to it.
    ASSERT_EQ(symbols.size(), 1);
    EXPECT_EQ(symbols[0]->name(), "checkmark.circle.fill");
    EXPECT_EQ(row.shown().status, "Mounted");
    EXPECT_EQ(row.shown().path, QString::fromStdString(*fake.mountPointValue));

    // Unmounting first puts the controller back to a state from which the next mount starts the
    // daemon again.
    ASSERT_TRUE(unmountNow());
    EXPECT_EQ(row.shown().status, "Not mounted");

    fake.daemonFails(3, "boom");
    mountNow(true);
    ASSERT_TRUE(controller().state().isFailed());
    // Compared with the controller's own text, so the check holds however the exit code and the
    // daemon's output are worded.
    EXPECT_EQ(card.shownStatus(), QString::fromStdString(controller().state().text));
    // Fetched again, because the symbol found for the mounted state may have been deleted with the
    // old status.
    symbols = card.statusView()->findChildren<Symbol*>();
    ASSERT_EQ(symbols.size(), 1);
    EXPECT_EQ(symbols[0]->name(), "exclamationmark.triangle.fill");
    EXPECT_EQ(row.shown().status, "Couldn't mount");
}

TEST(StreamingCardText, AFailureIsCutAfterFourLines) {
    hctest::app::application();
    // 200 words of four letters with single spaces between them make 999 characters, far more than
    // four lines hold at either width used below.
    const QString longText = QString("word ").repeated(200).trimmed();
    Label text(longText, QFont());
    text.setMaxLines(4);
    const QStringList lines = text.lines(200);
    ASSERT_EQ(lines.size(), 4);
    // The last line ends in an ellipsis, which tells the reader that text was left out.
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    // Half the width would double the lines of an uncut text. Equal heights show that the limit of
    // four applies to the height as well as to the lines.
    EXPECT_EQ(text.heightForWidth(200), text.heightForWidth(100));
    Label shortText("Short.", QFont());
    shortText.setMaxLines(4);
    EXPECT_EQ(shortText.lines(200), QStringList{"Short."});
    // Four is an upper limit and not a fixed size: a single line takes less room.
    EXPECT_LT(shortText.heightForWidth(200), text.heightForWidth(200));
}

}  // namespace
