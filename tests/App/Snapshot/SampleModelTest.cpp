// The sample models and views the renderer draws, checked in process: each
// model is in the state it is drawn for, and the views over them show what
// the images are meant to show.

#include <gtest/gtest.h>

#include <QAbstractButton>

#include <memory>
#include <string>
#include <vector>

#include "App/Support/Harness.h"
#include "App/Support/Printers.h"
#include "FreeUp/FreeUpSpaceView.h"
#include "Kit/TintedCheckBox.h"
#include "Panel/PanelView.h"
#include "Snapshot/Snapshots.h"
#include "Storage/HCPaths.h"
#include "common/TestSupport.h"

namespace {

using namespace hc;
using namespace hc::app;
using State = AppModel::PanelState;
using Content = PanelStateSection::Content;

// Sample models open their mirror in a scratch data folder of the test's own.
class SampleModelTest : public hctest::app::ViewTest {
  protected:
    // The base call makes the application first. The override is then in place before any test
    // body builds a sample model, since gtest runs SetUp() ahead of the body.
    void SetUp() override {
        ViewTest::SetUp();
        HCPaths::setSharedOverride(data.path());
    }
    // Clears the override while `data` is still alive. gtest destroys the fixture, and its members
    // with it, after TearDown(), so the shared path doesn't outlast the object it was taken from.
    void TearDown() override { HCPaths::setSharedOverride(std::nullopt); }

    hctest::TempDir data;
};

TEST_F(SampleModelTest, EachSampleModelIsInTheStateItIsDrawnFor) {
    struct Case {
        State state;
        Content content;
        const char* pauseControl;  // the footer's button at the application clock's time
    };
    const std::vector<Case> cases = {
        {State::uploading, Content::queue, "Pause"},  {State::synced, Content::recent, "Pause"},
        {State::paused, Content::queue, "Resume"},    {State::offline, Content::queue, "Pause"},
        {State::loading, Content::skeleton, "Pause"}, {State::empty, Content::emptyCard, "Pause"},
        {State::full, Content::fullRow, "Pause"},
    };
    // Each pass builds a new model and panel, so no state carries over from one case to the next.
    // The trace names the state in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(Snapshots::name(c.state).toStdString());
        std::unique_ptr<AppModel> model = Snapshots::model(c.state);
        EXPECT_TRUE(model->snapshotMode());
        EXPECT_EQ(model->phase(), AppModel::Phase::ready);
        EXPECT_EQ(model->panelState(), c.state);
        // Declared after the model it is built over, so it is destroyed first. Its sections are
        // read only after render() has shown it and run the event loop once.
        PanelView panel(*model, PanelActions{});
        hctest::app::render(panel);
        EXPECT_EQ(panel.stateSection()->content(), c.content);
        EXPECT_EQ(panel.footer()->pauseControl()->text(), QString::fromLatin1(c.pauseControl));
        // The suggestion shows only in the uploading and synced states.
        // The suggestion shows only in the uploading and synced states, and
        // never offers the .xip.
        const bool suggests = c.state == State::uploading || c.state == State::synced;
        // An assertion rather than an expectation, because the branch below dereferences the
        // suggestion. It checks both directions: a suggestion in the paused state fails as surely
        // as a missing one in the synced state.
        ASSERT_EQ(model->nudge().has_value(), suggests);
        if (suggests) {
            // Four is the five sample candidates less the .xip. The count comes first because the
            // loop below would also pass on an empty list.
            ASSERT_EQ(model->nudge()->candidates.size(), 4u);
            for (const FreeUpCandidate& candidate : model->nudge()->candidates) {
                EXPECT_NE(candidate.name, "Xcode_26.1.xip");
            }
        }
    }
}

TEST_F(SampleModelTest, TheEmptyPanelShowsNoFilesAndNoRecentUploads) {
    std::unique_ptr<AppModel> model = Snapshots::model(State::empty);
    EXPECT_EQ(model->fileCount(), 0);
    EXPECT_TRUE(model->recentDone().empty());
    ASSERT_TRUE(model->account());
    EXPECT_EQ(model->account()->usedBytes, 0);
    PanelView panel(*model, PanelActions{});
    hctest::app::render(panel);
    // Rows are found by object name at any depth below the section, so this check depends on the
    // view giving its rows exactly that name.
    EXPECT_EQ(panel.stateSection()->findChildren<QWidget*>(QStringLiteral("recentRow")).size(), 0);
    EXPECT_TRUE(hctest::app::findByText(panel, QStringLiteral("Choose Files…")));
}

TEST_F(SampleModelTest, TheFullPanelShowsTheAccountNearlyFull) {
    std::unique_ptr<AppModel> model = Snapshots::model(State::full);
    ASSERT_TRUE(model->account());
    EXPECT_EQ(model->account()->usedBytes, 968'000'000'000);
    EXPECT_EQ(model->account()->quotaBytes, 1'000'000'000'000);
    EXPECT_TRUE(model->transfers().empty());
    PanelView panel(*model, PanelActions{});
    hctest::app::render(panel);
    // Free room is quota less use in decimal units: 1,000 GB - 968 GB = 32 GB.
    EXPECT_EQ(panel.room()->freeText()->text(), QStringLiteral("32 GB"));
}

TEST_F(SampleModelTest, TheFreeUpImageListsTheFiveCandidatesWithTheXipUnselected) {
    std::unique_ptr<AppModel> model = Snapshots::model(State::synced);
    FreeUpSpaceView view(*model, Snapshots::sampleCandidates());
    hctest::app::render(view);
    EXPECT_EQ(view.pane(), FreeUpSpaceView::Pane::list);
    struct Row {
        const char* name;
        const char* location;
        bool selected;
    };
    const std::vector<Row> expected = {
        {"Wedding Raw Footage", "Movies", true},  {"Screen Recordings", "Desktop", true},
        {"Japan Trip 4K.mov", "Movies", true},    {"Xcode_26.1.xip", "Downloads", false},
        {"Photo Exports 2023", "Pictures", true},
    };
    // The sizes must agree before the loop indexes both lists with the same `i`. The comparison is
    // by position, so the order of the candidates is checked along with their texts.
    ASSERT_EQ(view.rows().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        FreeUpRow& row = *view.rows()[i];
        EXPECT_EQ(row.nameText(), QString::fromUtf8(expected[i].name));
        EXPECT_EQ(row.locationText(), QString::fromUtf8(expected[i].location));
        EXPECT_EQ(row.checkBox()->isChecked(), expected[i].selected);
    }
    // Index 3 is the .xip, the one row expected to be unselected.
    EXPECT_EQ(view.rows()[3]->lastOpenedText(), QStringLiteral("Never"));
    // 38.6 + 14.2 + 9.4 + 2.0 GB selected.
    EXPECT_EQ(view.controller().selectedBytes(), 64'200'000'000);
}

}  // namespace
