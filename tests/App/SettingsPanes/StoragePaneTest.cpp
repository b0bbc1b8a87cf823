// The Storage pane: the disk line, the piece cache's limit, clearing and
// waiting-to-upload rows over the application's real cache folder, and the
// list of items kept on this computer.

#include <fstream>

#include "App/Support/Input.h"
#include "Brand/Buttons.h"
#include "Drive/StreamingModel.h"
#include "Kit/TintedSlider.h"
#include "PanesFixture.h"
#include "Settings/Panes/StoragePane.h"
#include "Storage/HCPaths.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/StreamingSettings.h"
#include "Support/Base64URL.h"

using namespace panestest;

namespace {

class Storage : public PanesTest {
  protected:
    StoragePane* pane(SettingsView& view) { return view.findChild<StoragePane*>(); }
    StreamingCacheControls* controls(SettingsView& view) { return pane(view)->cacheControls(); }
    // A pane whose first measurement has come back.
    std::unique_ptr<SettingsView> measuredWindow() {
        auto view = std::make_unique<SettingsView>(*model, SettingsPane::storage);
        bool measured = false;
        auto k = QObject::connect(controls(*view), &StreamingCacheControls::measured,
                                  [&] { measured = true; });
        hctest::app::render(*view);
        EXPECT_TRUE(waitFor([&] { return measured; }));
        QObject::disconnect(k);
        return view;
    }
    static void writeBytes(const fs::path& p, std::size_t n) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    }
    // Where on the slider's track the pointer stands for `value`.
    static QPointF pointFor(const TintedSlider& slider, double value) {
        const QRectF track = slider.trackRect();
        const double fraction = (value - slider.minimum()) / (slider.maximum() - slider.minimum());
        return {track.left() + fraction * track.width(), track.center().y()};
    }
};

TEST(StorageTexts, LimitsRoundOnReleaseAndTruncateWhenShown) {
    struct Case {
        double value;
        const char* shown;
        double released;
    };
    const Case cases[] = {
        {10, "10 GB", 10},    {36.6, "36 GB", 37},
        {36.5, "36 GB", 37},  {36.49, "36 GB", 36},
        {1, "1 GB", 1},       {200, "200 GB", 200},
        {500, "500 GB", 500}, {1e30, "9200000000000000000 GB", 1e30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(StreamingCacheControls::limitText(c.value), c.shown);
        EXPECT_EQ(StreamingCacheControls::roundedLimit(c.value), c.released);
    }
}

TEST(StorageTexts, ClearResultsAndDiskShare) {
    EXPECT_EQ(StreamingCacheControls::clearedText(0), "Nothing to clear.");
    EXPECT_EQ(StreamingCacheControls::clearedText(-5), "Nothing to clear.");
    EXPECT_EQ(StreamingCacheControls::clearedText(4'200'000'000), "Cleared 4.2 GB.");
    struct Case {
        int64_t total, free;
        double used;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{-1, 0, 0}, Case{100, 150, 0}, Case{100, 25, 0.75},
                          Case{100, 100, 0}, Case{100, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.free));
        EXPECT_DOUBLE_EQ(StoragePane::usedFraction(c.total, c.free), c.used);
    }
}

TEST_F(Storage, TheDiskLineAndTheStoredLimit) {
    ready();
    disk->info = {494'000'000'000, 120'000'000'000};
    model->refreshDisk();
    ASSERT_TRUE(waitFor([&] { return model->disk().free == 120'000'000'000; }));

    // No streaming.json: 10 GB.
    fs::remove(StreamingSettingsStore::file());
    auto view = measuredWindow();
    EXPECT_TRUE(texts(*view).contains("File System"));
    EXPECT_EQ(pane(*view)->diskLabel()->text(), "120 GB free of 494 GB");
    EXPECT_EQ(controls(*view)->limit(), 10);
    EXPECT_EQ(controls(*view)->limitLabel()->text(), "10 GB");
    EXPECT_EQ(controls(*view)->slider()->minimumLabel(), "1 GB");
    EXPECT_EQ(controls(*view)->slider()->maximumLabel(), "200 GB");

    // A stored value out of the slider's range shows as it is and stays.
    StreamingSettingsStore::save({500});
    view = measuredWindow();
    EXPECT_EQ(controls(*view)->limitLabel()->text(), "500 GB");
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, 500);
}

TEST_F(Storage, TheSliderStoresItsRoundedValueOnRelease) {
    ready();
    auto view = measuredWindow();
    StreamingCacheControls* c = controls(*view);
    TintedSlider* slider = c->slider();
    ASSERT_GT(slider->trackRect().width(), 100);
    hctest::app::mouse(*slider, QEvent::MouseButtonPress, slider->knobCenter());
    hctest::app::mouse(*slider, QEvent::MouseMove, pointFor(*slider, 36.6));
    // While dragging only the number changes.
    EXPECT_NEAR(c->limit(), 36.6, 1e-6);
    EXPECT_EQ(c->limitLabel()->text(), "36 GB");
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, 10);
    hctest::app::mouse(*slider, QEvent::MouseButtonRelease, pointFor(*slider, 36.6));
    EXPECT_EQ(c->limit(), 37);
    EXPECT_EQ(c->limitLabel()->text(), "37 GB");
    EXPECT_EQ(StreamingSettingsStore::load().cacheLimitGB, 37);
    EXPECT_EQ(StreamingModel::cache()->limitBytes(), 37'000'000'000);
}

TEST_F(Storage, ClearingKeepsKeptPiecesAndSaysWhatItFreed) {
    ready();
    auto view = measuredWindow();
    StreamingCacheControls* c = controls(*view);
    EXPECT_EQ(c->usageLabel()->text(), "0 bytes in use now. Files you keep on this computer stay.");
    EXPECT_FALSE(c->waitingRow()->isVisibleTo(view.get()));

    // An empty cache: nothing to clear.
    bool cleared = false;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(c, &StreamingCacheControls::cleared, &scope, [&] { cleared = true; });
    c->clearButton()->click();
    EXPECT_EQ(c->clearButton()->text(), "Clearing\u2026");
    EXPECT_FALSE(c->clearButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return cleared; }));
    EXPECT_EQ(c->usageLabel()->text(), "Nothing to clear.");
    EXPECT_EQ(c->clearButton()->text(), "Clear\u2026");
    EXPECT_TRUE(c->clearButton()->isEnabled());
}

// Pieces of a kept file and of another, written by a second cache over the
// same folder as the file-system module would: a clear frees only the
// other's, says how much, and the measurement after it counts what is left.
TEST_F(Storage, ClearingFreesOnlyPiecesOfFilesNotKept) {
    ready();
    const LocalNode kept = uploadFile("kept.bin", "k");
    const LocalNode loose = uploadFile("loose.bin", "l");
    ASSERT_TRUE(kept.contentId && loose.contentId);
    model->mirror()->setPinned(kept.id, true);
    auto daemonCache = ChunkCache::create(StreamingPaths::cache(HCPaths::shared()), 1'000'000'000);
    daemonCache->put({*kept.contentId, 0}, Bytes(3000, 1));
    daemonCache->put({*loose.contentId, 0}, Bytes(5000, 2));
    daemonCache->put({*loose.contentId, 1}, Bytes(5000, 3));

    auto view = measuredWindow();
    StreamingCacheControls* c = controls(*view);
    const int64_t usedBefore = c->used();
    EXPECT_GE(usedBefore, 13000);
    bool cleared = false;
    bool measured = false;
    QObject scope;  // ends the connections before the locals they capture go
    QObject::connect(c, &StreamingCacheControls::cleared, &scope, [&] { cleared = true; });
    QObject::connect(c, &StreamingCacheControls::measured, &scope, [&] { measured = true; });
    c->clearButton()->click();
    ASSERT_TRUE(waitFor([&] { return cleared && measured; }));
    EXPECT_EQ(c->usageLabel()->text(), "Cleared 10 KB.");
    EXPECT_TRUE(fs::exists(daemonCache->url({*kept.contentId, 0})));
    EXPECT_FALSE(fs::exists(daemonCache->url({*loose.contentId, 0})));
    EXPECT_EQ(c->used(), 3000);

    // A second clear finds nothing more to free.
    cleared = false;
    c->clearButton()->click();
    ASSERT_TRUE(waitFor([&] { return cleared; }));
    EXPECT_EQ(c->usageLabel()->text(), "Nothing to clear.");
}

TEST_F(Storage, TheWaitingRowShowsWhatStagingAndOutboxHold) {
    ready();
    const fs::path data = HCPaths::shared();
    auto view = measuredWindow();
    EXPECT_FALSE(controls(*view)->waitingRow()->isVisibleTo(view.get()));
    EXPECT_EQ(StreamingCacheControls::stagedBytes(data), 0);

    writeBytes(StreamingPaths::staging(data) / "item-1", 10000);
    writeBytes(StreamingPaths::outbox(data) / "item-2.json", 10);
    // Entries of entries are not counted (direct entries only).
    const int64_t expected = StreamingCacheControls::stagedBytes(data);
    EXPECT_GE(expected, 10010);
    EXPECT_EQ(expected % 512, 0);  // allocated blocks, not lengths
    view = measuredWindow();
    EXPECT_TRUE(controls(*view)->waitingRow()->isVisibleTo(view.get()));
    EXPECT_EQ(controls(*view)->staged(), expected);
}

TEST_F(Storage, KeptItemsAreListedAndRemoved) {
    ready();
    std::vector<std::string> toasts;
    QObject scope;  // ends the connection with the test's locals
    QObject::connect(&events, &AppEvents::hcToast, &scope,
                     [&](QString s) { toasts.push_back(s.toStdString()); });
    auto view = measuredWindow();
    EXPECT_TRUE(texts(*view).contains(StoragePane::noneKeptText));

    const LocalNode work = folder("Work");
    const LocalNode report = uploadFile("Report.pdf", "pdf", work.id);
    const LocalNode top = uploadFile("top.txt", "top");
    // A pin of a node the mirror does not know is skipped, and stays.
    model->mirror()->setPinned("unknown-node", true);
    view = measuredWindow();
    EXPECT_TRUE(texts(*view).contains(StoragePane::noneKeptText));

    for (const LocalNode& n : {work, report, top}) model->mirror()->setPinned(n.id, true);
    view = measuredWindow();
    QStringList shown = texts(*view);
    EXPECT_TRUE(shown.contains(QString::fromUtf8("Halcyra \u203a Work \u203a Report.pdf")));
    EXPECT_TRUE(shown.contains(QString::fromUtf8("Halcyra \u203a Work")));
    EXPECT_TRUE(shown.contains(QString::fromUtf8("Halcyra \u203a top.txt")));
    EXPECT_TRUE(model->mirror()->isPinned("unknown-node"));

    // Remove: the pin goes, the row goes, the toast names the item.
    QWidget* row = nullptr;
    for (auto* r : pane(*view)->keptGroup()->box()->findChildren<PaneKit::ListRow*>()) {
        if (hctest::app::findByText(*r, QStringLiteral("top.txt"))) row = r;
    }
    ASSERT_NE(row, nullptr);
    button(*row, QStringLiteral("Remove"))->click();
    EXPECT_FALSE(model->mirror()->isPinned(top.id));
    EXPECT_TRUE(waitFor([&] { return !texts(*view).contains("top.txt"); }));
    EXPECT_TRUE(waitFor([&] { return !toasts.empty(); }));
    EXPECT_EQ(toasts.back(), "\u201ctop.txt\u201d can be cleared from this computer again.");
}

}  // namespace
