/*
 * Shows disk room, the streaming cache's controls and the list of kept items. StoragePane redraws
 * the disk line and checks its kept rows on each AppModel::changed, while StreamingCacheControls
 * keeps its own numbers and refreshes them through reload when it is built and after a clear. In
 * the controls, handlers change the fields first and then call showState, which writes them all to
 * the labels and buttons. Slow work ends in callbacks that hold a QPointer, because the widget may
 * be gone by then.
 */
#include "Settings/Panes/StoragePane.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/KindThumb.h"
#include "Drive/StreamingModel.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/PaneKit.h"
#include "Kit/TintedSlider.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Settings/SettingsView.h"
#include "Storage/HCPaths.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/StreamingSettings.h"
#include "Support/ByteFormat.h"

namespace hc::app {

namespace {

QString bytes(int64_t n) {
    return QString::fromStdString(ByteFormat::shortText(n));
}

// The bar of the disk line: the primary colour at 8 % with the used share
// over it from the left in Brand::macCell, both radius 4.
class DiskBar : public QWidget {
  public:
    explicit DiskBar(QWidget* parent) : QWidget(parent) {
        setFixedHeight(12);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // A plain field with no setter: whoever changes it must call update() for the bar to repaint.
    double fraction = 0;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Brand::primary(palette(), 0.08));
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        if (fraction <= 0) return;
        painter.setBrush(Brand::macCell.in(this));
        // At a width of 300 a fraction of 0.25 fills the left 75.
        painter.drawRoundedRect(QRectF(0, 0, width() * fraction, height()), 4, 4);
    }
};

// A row of the cache controls: padded 12 across and 10 down, with a hairline
// over its top edge (every cache row follows the disk line).
PaneKit::ListRow* cacheRow(QWidget* parent) {
    auto* row = new PaneKit::ListRow(false, 12, QMargins(12, 10, 12, 10), parent);
    return row;
}

// Two lines 2 apart: a title at 13 and a wrapping secondary detail at 11.5.
QVBoxLayout* titleAndDetail(const QString& title, Label* detail) {
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(new Label(title, 13));
    lines->addWidget(detail);
    return lines;
}

// The allocated size of one entry (not followed when it is a link).
int64_t allocated(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // st_blocks counts units of 512 bytes, so 8 blocks are 4096 bytes. Allocated blocks rather
    // than st_size are used, so a file with holes counts only the space it really takes.
    return static_cast<int64_t>(st.st_blocks) * 512;
}

// Doesn't descend: a subfolder adds its own blocks but not those of its contents. The error_code
// forms keep a missing folder from throwing; it counts 0, and an error partway ends the walk with
// the total so far.
int64_t folderEntriesBytes(const std::filesystem::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        total += allocated(it->path());
    }
    return total;
}

}  // namespace

// ---- StreamingCacheControls ----

QString StreamingCacheControls::limitText(double gigabytes) {
    // Values beyond what 64 bits hold are shown at the largest whole number.
    constexpr double largest = 9.2e18;
    // Clamping must come before the cast, since converting a double outside the 64-bit range is
    // undefined. 9.2e18 lies just below the limit of about 9.22e18. Truncation turns 12.7 into "12
    // GB".
    const double shown = std::trunc(std::clamp(gigabytes, -largest, largest));
    return QString::number(static_cast<int64_t>(shown)) + QStringLiteral(" GB");
}

double StreamingCacheControls::roundedLimit(double gigabytes) {
    // The label truncates but the release rounds, so dragging to 12.7 shows "12 GB" and letting go
    // makes it "13 GB".
    return std::round(gigabytes);
}

QString StreamingCacheControls::clearedText(int64_t freed) {
    if (freed < 1) return QStringLiteral("Nothing to clear.");
    return QStringLiteral("Cleared ") + bytes(freed) + QStringLiteral(".");
}

int64_t StreamingCacheControls::stagedBytes(const std::filesystem::path& dataDir) {
    return folderEntriesBytes(StreamingPaths::staging(dataDir)) +
           folderEntriesBytes(StreamingPaths::outbox(dataDir));
}

StreamingCacheControls::StreamingCacheControls(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The limit row.
    PaneKit::ListRow* limitRow = cacheRow(this);
    limitRow->line()->addLayout(
        titleAndDetail(QStringLiteral("Space for streaming"),
                       PaneKit::note(QStringLiteral("Pieces of the files you open stay here so "
                                                    "they open instantly next time. When this "
                                                    "fills up, the oldest pieces go. Your files "
                                                    "stay safe in the cloud."),
                                     11.5)),
        1);
    limitRow->line()->addSpacing(8);
    limitLabel_ = new Label(QString(), 13, QFont::DemiBold);
    limitRow->line()->addWidget(limitLabel_);
    column->addWidget(limitRow);

    // The slider, without a row frame.
    auto* sliderBox = new QWidget(this);
    auto* sliderLayout = new QHBoxLayout(sliderBox);
    sliderLayout->setContentsMargins(12, 0, 12, 12);
    slider_ = new TintedSlider(StreamingSettings::cacheLimitRange.lowerBound,
                               StreamingSettings::cacheLimitRange.upperBound, sliderBox);
    slider_->setBoundLabels(QStringLiteral("1 GB"), QStringLiteral("200 GB"));
    sliderLayout->addWidget(slider_);
    column->addWidget(sliderBox);

    // The clear row.
    PaneKit::ListRow* clearRow = cacheRow(this);
    usage_ = PaneKit::note(QString(), 11.5);
    clearRow->line()->addLayout(titleAndDetail(QStringLiteral("Clear streamed pieces"), usage_), 1);
    clearRow->line()->addSpacing(8);
    clear_ = new QuietButton(QStringLiteral("Clear\u2026"), false, clearRow);
    clearRow->line()->addWidget(clear_);
    column->addWidget(clearRow);

    // The waiting row.
    PaneKit::ListRow* waiting = cacheRow(this);
    waiting->line()->addLayout(
        titleAndDetail(QStringLiteral("Waiting to upload"),
                       PaneKit::note(QStringLiteral("Files copied into Halcyra are held here in "
                                                    "full until they finish uploading."),
                                     11.5)),
        1);
    waiting->line()->addSpacing(8);
    waitingValue_ = PaneKit::value(QString(), 12, waiting);
    waiting->line()->addWidget(waitingValue_);
    waitingRow_ = waiting;
    column->addWidget(waiting);

    // Runs throughout a drag, so it changes only the field and the labels; storing waits for the
    // end of editing below.
    connect(slider_, &TintedSlider::valueChanged, this, [this](double value) {
        limit_ = value;
        showState();
    });
    connect(slider_, &TintedSlider::editingChanged, this, [this](bool editing) {
        if (!editing) released();
    });
    connect(clear_, &QAbstractButton::clicked, this, &StreamingCacheControls::clear);

    // Coming on screen: the stored limit as it is (no rounding or clamping).
    limit_ = StreamingSettingsStore::load().cacheLimitGB;
    slider_->setValue(limit_);
    showState();
    // The measurement arrives later. Until then the usage line shows zero bytes and the waiting
    // row is hidden, because both counts start at 0.
    reload();
}

StreamingModel* StreamingCacheControls::streaming() const {
    // Null when the model's streaming object is of another type; callers must check before using
    // it.
    return dynamic_cast<StreamingModel*>(&model_.streaming());
}

void StreamingCacheControls::showState() {
    limitLabel_->setText(limitText(limit_));
    // Once a clear has finished, its message takes the place of the usage text and stays until the
    // next clear replaces it. Later measurements still update used_ but don't show in this line.
    usage_->setText(message_ ? *message_
                             : bytes(used_) +
                                   QStringLiteral(" in use now. Files you keep on this computer "
                                                  "stay."));
    clear_->setText(busy_ ? QStringLiteral("Clearing\u2026") : QStringLiteral("Clear\u2026"));
    clear_->setEnabled(!busy_);
    waitingValue_->setText(bytes(staged_));
    waitingRow_->setVisible(staged_ >= 1);
}

// Rounds first, so that the slider, the stored limit and the label all end on the same whole
// number. With a StreamingModel the limit goes through it; without one it is written straight to
// the settings, leaving their other fields alone.
void StreamingCacheControls::released() {
    limit_ = roundedLimit(limit_);
    slider_->setValue(limit_);
    if (StreamingModel* s = streaming()) {
        s->setStreamingCacheLimit(limit_);
    } else {
        StreamingSettingsStore::update([this](StreamingSettings& v) { v.cacheLimitGB = limit_; });
    }
    showState();
}

void StreamingCacheControls::clear() {
    StreamingModel* s = streaming();
    // busy_ holds from here until the callback, so a second call meanwhile starts nothing. Without
    // a StreamingModel the call returns before busy_ is set, as no callback would come to reset
    // it.
    if (busy_ || !s) return;
    busy_ = true;
    showState();
    QPointer<StreamingCacheControls> self(this);
    s->clearStreamingCache([self](int64_t freed) {
        if (!self) return;
        self->busy_ = false;
        self->message_ = clearedText(freed);
        self->showState();
        // Emitted before the new measurement, so a listener finds the message and busy state
        // updated but used() still at its old value; measured() tells when that is fresh.
        emit self->cleared();
        self->reload();
    });
}

void StreamingCacheControls::reload() {
    const std::filesystem::path data = HCPaths::shared();
    QPointer<StreamingCacheControls> self(this);
    // The work function captures only a copy of the path and touches no widget, because it runs
    // off the main thread. If it throws, the empty error handler leaves the old numbers in place
    // and measured() isn't emitted.
    runThenOnMain<int64_t>(
        this, {}, [data] { return stagedBytes(data); },
        [self](int64_t staged) {
            if (!self) return;
            std::shared_ptr<ChunkCache> cache = StreamingModel::cache();
            // The rescan has to come before the total is read, or used_ would show the count from
            // before it.
            cache->rescan();
            self->used_ = cache->totalBytes();
            self->staged_ = staged;
            self->showState();
            emit self->measured();
        },
        [](std::exception_ptr) {});
}

// ---- StoragePane ----

QString StoragePane::keptLocation(const DriveMirror& mirror, const LocalNode& node) {
    // A path "Photos/2024" becomes "Halcyra › Photos › 2024".
    QString path = QString::fromStdString(mirror.path(node.id));
    path.replace(QLatin1Char('/'), QStringLiteral(" \u203a "));
    return QStringLiteral("Halcyra \u203a ") + path;
}

double StoragePane::usedFraction(int64_t total, int64_t free) {
    if (total <= 0) return 0;
    // With a total of 500 and 125 free this is 375 / 500 = 0.75. Should free exceed the total, the
    // used part is held at 0 instead of going negative.
    return static_cast<double>(std::max<int64_t>(total - free, 0)) / static_cast<double>(total);
}

StoragePane::StoragePane(SettingsView& view, QWidget* parent) : QWidget(parent), view_(view) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The disk line.
    auto* diskBox = new QWidget;
    auto* diskLines = new QVBoxLayout(diskBox);
    diskLines->setContentsMargins(12, 12, 12, 12);
    diskLines->setSpacing(8);
    auto* first = new QHBoxLayout;
    first->addWidget(new Label(QStringLiteral("File System"), 13));
    first->addStretch(1);
    disk_ = PaneKit::value(QString(), 12, diskBox);
    first->addWidget(disk_);
    diskLines->addLayout(first);
    auto* bar = new DiskBar(diskBox);
    diskLines->addWidget(bar);

    cache_ = new StreamingCacheControls(view_.model());
    column->addWidget(SettingsView::group(QStringLiteral("On this computer"), {diskBox, cache_}));
    kept_ = SettingsView::group(QStringLiteral("Kept on this computer"));
    column->addWidget(kept_);

    // The bar is no member, so this lambda is the one place that feeds it. It runs once below for
    // the first display and then on each change of the model.
    auto showDisk = [this, bar] {
        const DiskInfo& d = view_.model().disk();
        disk_->setText(bytes(d.free) + QStringLiteral(" free of ") + bytes(d.total));
        bar->fraction = usedFraction(d.total, d.free);
        bar->update();
    };
    connect(&view_.model(), &AppModel::changed, this, [this, showDisk] {
        showDisk();
        rebuildKept();
    });
    showDisk();
    rebuildKept();
}

void StoragePane::rebuildKept() {
    const DriveMirror& mirror = *view_.model().mirror();
    std::vector<LocalNode> nodes;
    QString shape;
    for (const std::string& id : mirror.pinnedIds()) {
        // A pinned id that the mirror has no node for is skipped and gets no row.
        if (std::optional<LocalNode> node = mirror.node(id)) {
            // The path is included so that renaming or moving an item, or a folder above it,
            // rebuilds the rows although the ids stay the same. The text has to be built before
            // the node is moved into the vector below.
            shape +=
                QString::fromStdString(node->id + ":" + mirror.path(node->id)) + QLatin1Char(',');
            nodes.push_back(std::move(*node));
        }
    }
    // Rebuilt only when the list changed, so that a click in progress keeps its row.
    if (property("built").toBool() && property("shape").toString() == shape) return;
    setProperty("shape", shape);
    setProperty("built", true);

    clearLayout(kept_->boxLayout());
    if (nodes.empty()) {
        kept_->addRow(PaneKit::emptyListText(QString::fromUtf8(noneKeptText)));
        return;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const LocalNode& node = nodes[i];
        auto* row = new PaneKit::ListRow(i == 0, 10, QMargins(12, 8, 12, 8));
        const QString name = QString::fromStdString(node.name);
        row->line()->addWidget(new KindThumb(name, node.isFolder, QSizeF(26, 19), row));
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        lines->addWidget(PaneKit::elidedLine(name, 13, Qt::ElideMiddle, Label::Tone::primary, row));
        lines->addWidget(PaneKit::elidedLine(keptLocation(mirror, node), 11.5, Qt::ElideLeft,
                                             Label::Tone::secondary, row));
        row->line()->addLayout(lines, 1);
        if (!node.isFolder) {
            row->line()->addWidget(PaneKit::value(bytes(node.size), 12, row));
        }
        auto* remove = new QuietButton(QStringLiteral("Remove"), false, row);
        row->line()->addWidget(remove);
        AppModel* model = &view_.model();
        // The node is copied because the vector ends with this call, while the button stays. The
        // click only asks for the item to be no longer kept; the row itself goes at a later
        // rebuild, once pinnedIds() leaves the item out.
        connect(remove, &QAbstractButton::clicked, this, [model, node] {
            if (auto* s = dynamic_cast<StreamingModel*>(&model->streaming())) {
                s->keepOnMac(node, false);
            }
        });
        kept_->addRow(row);
    }
}

QWidget* makeStoragePane(SettingsView& view) {
    return new StoragePane(view);
}

}  // namespace hc::app
