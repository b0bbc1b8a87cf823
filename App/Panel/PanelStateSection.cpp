/*
 * Picks one of six kinds of content from the model's state and builds the widgets for it. Each
 * refresh takes a snapshot of the model values the section depends on and compares it with the
 * last one: an equal snapshot ends the refresh, a queue in which only progress moved is updated in
 * place, and other changes replace the whole content. The in-place path relies on pointers to
 * labels and bars that buildQueue leaves behind, so the builder, the check and the update must
 * agree on which rows exist. Nothing here listens to the model; the owner calls refresh.
 */
#include "Panel/PanelStateSection.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/KindThumb.h"
#include "Brand/ProgressLine.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/PanelKit.h"
#include "Panel/PanelFigures.h"
#include "Session/SettingsStore.h"
#include "Support/ByteFormat.h"

namespace hc::app {

namespace {

using Tone = Label::Tone;
using State = AppModel::PanelState;

// Shared by all six builders, so the section's edges don't move when its content changes.
const QMargins sectionMargins{16, 12, 16, 12};

QString bytes(int64_t count) {
    return QString::fromStdString(ByteFormat::shortText(count));
}

// The empty drive's card: a rounded rectangle with a dashed border of the
// primary colour at 16 %.
class DashedCard : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(Brand::primary(palette(), 0.16), 1.5);
        // Qt counts dash lengths in pen widths, so dividing by the width of 1.5 gives dashes of 5
        // and gaps of 4 in plain units.
        pen.setDashPattern({5 / 1.5, 4 / 1.5});
        painter.setPen(pen);
        QPainterPath shape;
        // The inset of 0.75 is half the pen width, which keeps the outer half of the stroke inside
        // the widget instead of being cut off.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 12, 12);
        painter.drawPath(shape);
    }
};

Label* elidedName(const std::string& name, double size, QWidget* parent) {
    auto* label =
        new Label(QString::fromStdString(name), BrandFont::system(size), Tone::primary, parent);
    label->setElide(Qt::ElideMiddle);
    // An ignored width hint keeps a long name from widening the panel. The label then takes the
    // width the layout has left, so callers add it with a stretch, and the cut in the middle
    // leaves the name's start and its extension readable.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setObjectName(QStringLiteral("name"));
    return label;
}

}  // namespace

PanelStateSection::PanelStateSection(AppModel& model, const PanelActions& actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(actions) {
    setObjectName(QStringLiteral("stateSection"));
    layout_ = column(this, 0);
    refresh();
}

PanelStateSection::Content PanelStateSection::contentFor(const AppModel& model) {
    const State state = model.panelState();
    // The choice for a drive with nothing to move: the finished uploads if there are some, else
    // the single line.
    const auto settled = [&] {
        return model.recentDone().empty() ? Content::cloudLine : Content::recent;
    };
    switch (state) {
        case State::uploading:
            return Content::queue;
        case State::synced:
            return settled();
        case State::paused:
        case State::offline:
            // A pause or a lost connection shows the queue only if something waits in it. Paused
            // with two transfers gives the queue; paused with none looks the same as a synced
            // drive.
            return model.transfers().empty() ? settled() : Content::queue;
        case State::loading:
            return Content::skeleton;
        case State::empty:
            return Content::emptyCard;
        case State::full:
            return Content::fullRow;
    }
    // Each listed state returns above, so this is reached only by a value without a case.
    return settled();
}

PanelStateSection::Shown PanelStateSection::shownNow() const {
    // The values fill Shown by position and must follow the order of its fields. A model value
    // that a builder starts to use belongs in Shown too, or a change in it would not lead to a
    // rebuild.
    return {contentFor(model_),  model_.panelState(), model_.transfers(),
            model_.recentDone(), model_.fileCount(),  model_.settings().uploadSpeed,
            model_.uploadETA()};
}

void PanelStateSection::refresh() {
    Shown now = shownNow();
    if (shown_ && *shown_ == now) return;
    // This check needs the old snapshot, so shown_ is replaced only after it, on both paths.
    if (onlyProgressChanged(now)) {
        shown_ = std::move(now);
        updateQueue();
        return;
    }
    shown_ = std::move(now);
    content_ = shown_->content;
    // The pointers into the old queue are dropped along with its widgets. Of the builders only
    // buildQueue fills them again, so they stay empty for other content.
    queueRows_.clear();
    queueDetail_ = nullptr;
    clearLayout(layout_);
    QWidget* built = nullptr;
    switch (content_) {
        case Content::queue:
            built = buildQueue();
            break;
        case Content::skeleton:
            built = buildSkeleton();
            break;
        case Content::recent:
            built = buildRecent();
            break;
        case Content::cloudLine:
            built = buildCloudLine();
            break;
        case Content::emptyCard:
            built = buildEmptyCard();
            break;
        case Content::fullRow:
            built = buildFullRow();
            break;
    }
    // The builders return a section without a parent, and addWidget gives it this one. The order
    // matters: show() on a widget without a parent would open it as a window of its own. A new
    // Content value needs a case above, because both calls need a widget.
    layout_->addWidget(built);
    built->show();
}

bool PanelStateSection::onlyProgressChanged(const Shown& now) const {
    if (!shown_ || now.content != Content::queue || shown_->content != Content::queue) return false;
    // State and speed decide parts that updateQueue doesn't touch, such as the speed line and the
    // bars' second argument, so a change in either needs a rebuild. The row count must match too,
    // since the loop below uses it to index both transfer lists: six transfers go with four rows,
    // two transfers with two.
    if (now.state != shown_->state || now.speed != shown_->speed ||
        now.transfers.size() != shown_->transfers.size() ||
        queueRows_.size() != std::min<size_t>(now.transfers.size(), 4)) {
        return false;
    }
    for (size_t i = 0; i < queueRows_.size(); ++i) {
        const TransferRecord &a = now.transfers[i], &b = shown_->transfers[i];
        // Rows are matched by position, so a reordered or renamed transfer among those shown
        // forces a rebuild. One past the fourth place doesn't, as only the total is passed on for
        // the line about the rest.
        if (a.id != b.id || a.name != b.name) return false;
        // A QPointer turns null when its widget is deleted, so a row that has lost a part is built
        // anew and not written to.
        if (!queueRows_[i].figures || !queueRows_[i].bar) return false;
    }
    return queueDetail_ != nullptr;
}

// Call this only after onlyProgressChanged has said yes: it uses the stored pointers without
// checking them and indexes the transfers by row. Of the title pair only the second half, the
// detail, is written; the title keeps the text it was built with.
void PanelStateSection::updateQueue() {
    queueDetail_->setText(PanelFigures::queueTitle(model_).second);
    const std::vector<TransferRecord>& transfers = model_.transfers();
    for (size_t i = 0; i < queueRows_.size(); ++i) {
        queueRows_[i].figures->setText(PanelFigures::progressFigures(transfers[i]));
        // A bar whose fraction is the same is left alone, so it isn't set moving again for
        // nothing.
        if (queueRows_[i].bar->fraction() != transfers[i].fraction()) {
            queueRows_[i].bar->setFraction(transfers[i].fraction());
        }
    }
}

void PanelStateSection::toggleSpeed(AppModel& model) {
    // Works on a copy so that the other settings are carried over unchanged. The model gets the
    // copy first, then the same values are saved.
    DriveSettings next = model.settings();
    next.uploadSpeed = next.uploadSpeed == DriveSettings::UploadSpeed::gentle
                           ? DriveSettings::UploadSpeed::fast
                           : DriveSettings::UploadSpeed::gentle;
    model.setSettings(next);
    SettingsStore::save(next);
}

QWidget* PanelStateSection::buildQueue() {
    auto* section = new PanelSection(sectionMargins);
    section->setObjectName(QStringLiteral("queue"));
    auto* stack = column(section, 0);
    // The queue is chosen only for uploading, paused and offline, so false here means that the
    // transfers are waiting.
    const bool uploading = model_.panelState() == State::uploading;

    const auto [title, detail] = PanelFigures::queueTitle(model_);
    auto* titleLine = new QGridLayout;
    titleLine->setContentsMargins(0, 0, 0, 4);
    titleLine->setHorizontalSpacing(8);
    titleLine->addWidget(
        new Label(title, BrandFont::system(12.5, QFont::DemiBold), Tone::primary, section), 0, 0,
        Qt::AlignBaseline);
    titleLine->setColumnStretch(1, 1);
    auto* detailLabel = new Label(detail, BrandFont::system(12), Tone::secondary, section);
    // The title keeps its whole text; the detail gives way, cut at its end,
    // when the two do not fit beside each other.
    detailLabel->setElide(Qt::ElideRight);
    detailLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detailLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    queueDetail_ = detailLabel;
    detailLabel->setObjectName(QStringLiteral("queueDetail"));
    titleLine->addWidget(detailLabel, 0, 2, Qt::AlignBaseline);
    stack->addLayout(titleLine);

    const std::vector<TransferRecord>& transfers = model_.transfers();
    // The limit of four is repeated in onlyProgressChanged and must be changed in both places;
    // otherwise the row counts never match for a long queue and each step of progress rebuilds it.
    for (size_t i = 0; i < transfers.size() && i < 4; ++i) {
        const TransferRecord& record = transfers[i];
        auto* row = new QWidget(section);
        row->setObjectName(QStringLiteral("uploadRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 5, 0, 5);
        line->setSpacing(10);
        line->addWidget(
            new KindThumb(QString::fromStdString(record.name), false, QSizeF(30, 22), row));
        auto* right = new QVBoxLayout;
        right->setSpacing(4);
        auto* top = new QHBoxLayout;
        top->setSpacing(0);
        top->addWidget(elidedName(record.name, 13, row), 1);
        top->addSpacing(8);
        auto* figures = new Label(PanelFigures::progressFigures(record), BrandFont::system(12),
                                  Tone::secondary, row);
        figures->setObjectName(QStringLiteral("figures"));
        top->addWidget(figures);
        right->addLayout(top);
        // The flag is true while the transfers wait. It is given only here, which is why a change
        // of state can't be handled by updateQueue.
        auto* bar = new ProgressLine(record.fraction(), !uploading, row);
        // Rows are stored in the order of the transfers, as updateQueue pairs them by index.
        queueRows_.push_back({figures, bar});
        right->addWidget(bar);
        line->addLayout(right, 1);
        stack->addWidget(row);
    }
    // Takes the number of all transfers, not of those left over; an empty text means no line is
    // needed.
    if (const QString more = PanelFigures::moreLine(transfers.size()); !more.isEmpty()) {
        auto* label = new Label(more, BrandFont::system(12), Tone::secondary, section);
        label->setContentsMargins(0, 2, 0, 0);
        stack->addWidget(label);
    }
    // The speed choice is offered only while files move, not while the queue is paused or offline.
    if (uploading) {
        const auto [text, button] = PanelFigures::speedLine(model_.settings().uploadSpeed);
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 6, 0, 0);
        line->setSpacing(8);
        auto* leaf = new Label({}, BrandFont::system(12), Tone::accent, section);
        leaf->setSymbol(QStringLiteral("leaf"));
        line->addWidget(leaf);
        line->addWidget(new Label(text, BrandFont::system(12), Tone::secondary, section));
        line->addStretch(1);
        auto* toggle = new LinkButton(button, section);
        connect(toggle, &QAbstractButton::clicked, this, [this] { toggleSpeed(model_); });
        line->addWidget(toggle);
        stack->addLayout(line);
    }
    return section;
}

QWidget* PanelStateSection::buildSkeleton() {
    auto* section = new PanelSection(sectionMargins);
    section->setObjectName(QStringLiteral("queueSkeleton"));
    auto* stack = column(section, 10);
    // Each row repeats the measures of a queue row, a block of 30 by 22 where the thumbnail goes
    // and a gap of 10, so little shifts when real rows take its place.
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new PlaceholderBlock(30, 22, 4, section));
        row->addWidget(new PlaceholderBlock(-1, 12, 4, section), 1);
        stack->addLayout(row);
    }
    return section;
}

QWidget* PanelStateSection::buildRecent() {
    auto* section = new PanelSection(sectionMargins);
    section->setObjectName(QStringLiteral("recent"));
    auto* stack = column(section, 6);
    stack->addWidget(new Label(QStringLiteral("Recently added"),
                               BrandFont::system(12.5, QFont::DemiBold), Tone::primary, section));
    const std::vector<TransferRecord>& recent = model_.recentDone();
    // Shows the first three entries at most, in the model's order. There is at least one, because
    // contentFor picks this content only when the list isn't empty.
    for (size_t i = 0; i < recent.size() && i < 3; ++i) {
        auto* row = new QWidget(section);
        row->setObjectName(QStringLiteral("recentRow"));
        // The local widget named row hides the layout helper of the same name, so the helper has
        // to be called with its namespace.
        QHBoxLayout* line = hc::app::row(row, 10);
        line->addWidget(
            new KindThumb(QString::fromStdString(recent[i].name), false, QSizeF(24, 18), row));
        line->addWidget(elidedName(recent[i].name, 12.5, row), 1);
        line->addWidget(
            new Label(bytes(recent[i].total), BrandFont::system(12.5), Tone::secondary, row));
        stack->addWidget(row);
    }
    return section;
}

QWidget* PanelStateSection::buildCloudLine() {
    auto* section = new PanelSection(sectionMargins);
    section->setObjectName(QStringLiteral("cloudLine"));
    // The count is part of the snapshot, so a changed number of files builds this line again.
    column(section, 0)
        ->addWidget(new Label(PanelFigures::cloudLine(model_.fileCount()), BrandFont::system(12.5),
                              Tone::secondary, section));
    return section;
}

QWidget* PanelStateSection::buildEmptyCard() {
    auto* section = new PanelSection(sectionMargins);
    section->setObjectName(QStringLiteral("emptyCard"));
    auto* card = new DashedCard(section);
    column(section, 0)->addWidget(card);
    auto* stack = column(card, 4);
    stack->setContentsMargins(16, 16, 16, 16);
    auto* symbol = new Label({}, BrandFont::system(18, QFont::Medium), Tone::accent, card);
    symbol->setSymbol(QStringLiteral("arrow.down.to.line.compact"));
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    stack->addWidget(new Label(QStringLiteral("Drop files on the menu bar icon"),
                               BrandFont::system(13, QFont::DemiBold), Tone::primary, card),
                     0, Qt::AlignHCenter);
    stack->addWidget(new Label(QStringLiteral("or drag them into Halcyra in Files."),
                               BrandFont::system(12.5), Tone::secondary, card),
                     0, Qt::AlignHCenter);
    auto* choose = new LinkButton(QStringLiteral("Choose Files…"), card);
    // The action is looked up through the reference at the time of the click, so the actions
    // object must live as long as this section.
    connect(choose, &QAbstractButton::clicked, this,
            [this] { perform(actions_.chooseFilesToUpload); });
    stack->addSpacing(4);
    stack->addWidget(choose, 0, Qt::AlignHCenter);
    return section;
}

QWidget* PanelStateSection::buildFullRow() {
    auto* section = new PanelSection(sectionMargins);
    section->setObjectName(QStringLiteral("fullRow"));
    QHBoxLayout* line = hc::app::row(section, 10);
    auto* text = new Label(QStringLiteral("Uploads stop when the drive is full."),
                           BrandFont::system(12.5), Tone::secondary, section);
    text->setWordWrap(true);
    line->addWidget(text, 1, Qt::AlignTop);
    auto* more = new PrimaryButton(QStringLiteral("Get More Room"), false, section);
    // The second argument names the settings page to open.
    connect(more, &QAbstractButton::clicked, this,
            [this] { perform(actions_.showSettings, QStringLiteral("account")); });
    line->addWidget(more, 0, Qt::AlignTop);
    return section;
}

}  // namespace hc::app
