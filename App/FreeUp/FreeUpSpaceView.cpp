/*
 * Shows the content of the window for freeing disk space: two grids of cells compare this disk
 * with the drive, and below them stands one of four panes for scanning, the list, the result or an
 * empty find. The view keeps no selection of its own. Clicks go to the controller, whose changed()
 * signal, like the model's, leads to refresh(), and that rewrites texts, grids and pane visibility
 * from their current state. rebuildRows() matches the rows to the candidates and fitWindow() then
 * adjusts the height. The widgets must all be built before the constructor's first refresh().
 */
#include "FreeUp/FreeUpSpaceView.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/KindThumb.h"
#include "Brand/Symbols.h"
#include "FreeUp/LastOpened.h"
#include "Kit/IconLabel.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/RoundedBox.h"
#include "Kit/TintedCheckBox.h"
#include "Model/AppModel.h"
#include "Support/ByteFormat.h"

namespace hc::app {

namespace {

using Tone = Label::Tone;

constexpr int macCellCount = 25;
constexpr int driveCellCount = 100;
// Stands in for the quota while there is no account: spread over 100 cells it makes each cell 10
// GB.
constexpr int64_t driveWithoutAccount = 1'000'000'000'000;

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QString bytesText(int64_t bytes) {
    return text(ByteFormat::shortText(bytes));
}

// A 1-point line in Brand::hairline along the bottom edge.
void paintHairlineBottom(QWidget& widget) {
    QPainter painter(&widget);
    painter.fillRect(QRectF(0, widget.height() - 1, widget.width(), 1),
                     Brand::hairline.in(widget.palette()));
}

// Children are painted over their parent, so a layout inside needs a bottom margin to leave the
// line visible; the header keeps 18 and the column titles 8.
class HairlineBottom : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override { paintHairlineBottom(*this); }
};

// A grey bar standing in for a row while the scan runs.
QWidget* placeholderBar() {
    auto* bar = new RoundedBox(4, Brand::subtleFill);
    bar->setFixedHeight(18);
    bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return bar;
}

// The arrow between the two grids.
class ArrowView : public QWidget {
  public:
    ArrowView() { setFixedSize(18, 18); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is looked up in the palette at each paint, so a repaint after a palette
        // change picks up the new one.
        Symbols::paint(painter, QStringLiteral("arrow.right"), QRectF(rect()),
                       Brand::accentText.in(palette()), QFont::Medium);
    }
};

// Gives a label one exact width, so that cells of the same kind line up from row to row whatever
// their text.
Label* fixedCell(const QString& s, int width, Qt::Alignment align, Tone tone, double size = 13,
                 QFont::Weight weight = QFont::Normal) {
    auto* label = new Label(s, size, weight, tone);
    label->setFixedWidth(width);
    label->setAlignment(align | Qt::AlignVCenter);
    return label;
}

}  // namespace

// ---- rows ----

FreeUpRow::FreeUpRow(const FreeUpCandidate& candidate, bool selected, QWidget* parent)
    : QWidget(parent), key_(candidate.key()), check_(new TintedCheckBox) {
    check_->setChecked(selected);
    check_->setText(text(candidate.name));
    setToolTip(text(candidate.url.string()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 7, 0, 7);
    row->setSpacing(10);
    row->addWidget(check_, 0, Qt::AlignVCenter);
    row->addWidget(new KindThumb(text(candidate.name), candidate.isFolder, QSizeF(20, 15)), 0,
                   Qt::AlignVCenter);
    // The only stretching cell: it takes the width the fixed ones leave and elides in the middle,
    // which keeps the end of the name, with its extension, readable.
    name_ = new Label(text(candidate.name), 13);
    name_->setElide(Qt::ElideMiddle);
    row->addWidget(name_, 1);
    // The full qualification is needed because the member function lastOpenedText() hides the free
    // function of that name inside this class.
    lastOpened_ = fixedCell(text(hc::app::lastOpenedText(candidate.lastUsed)), 100, Qt::AlignLeft,
                            Tone::secondary);
    row->addWidget(lastOpened_);
    size_ = fixedCell(bytesText(candidate.bytes), 76, Qt::AlignRight, Tone::primary);
    row->addWidget(size_);
    location_ = fixedCell(text(candidate.location), 84, Qt::AlignRight, Tone::secondary);
    location_->setElide(Qt::ElideMiddle);
    row->addWidget(location_);
    // clicked() isn't emitted by setChecked(), so setSelected() can't feed back into the
    // controller.
    connect(check_, &QAbstractButton::clicked, this, [this](bool on) { emit toggled(key_, on); });
}

void FreeUpRow::setSelected(bool on) {
    check_->setChecked(on);
}

QString FreeUpRow::nameText() const {
    return name_->text();
}
QString FreeUpRow::lastOpenedText() const {
    return lastOpened_->text();
}
QString FreeUpRow::sizeText() const {
    return size_->text();
}
QString FreeUpRow::locationText() const {
    return location_->text();
}

void FreeUpRow::mousePressEvent(QMouseEvent* event) {
    // Taken here, so the release that ticks the row comes here too.
    if (event->button() == Qt::LeftButton) return event->accept();
    QWidget::mousePressEvent(event);
}

void FreeUpRow::mouseReleaseEvent(QMouseEvent* event) {
    // A click anywhere on the row ticks or unticks it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        // The box isn't changed here: the controller updates its selection, and refresh() comes
        // back with setSelected(). A release outside the row leaves the tick alone, so a press can
        // be taken back by dragging away.
        emit toggled(key_, !check_->isChecked());
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void FreeUpRow::paintEvent(QPaintEvent*) {
    paintHairlineBottom(*this);
}

// ---- the view ----

FreeUpSpaceView::FreeUpSpaceView(AppModel& model,
                                 std::optional<std::vector<FreeUpCandidate>> preset,
                                 QWidget* parent)
    : QWidget(parent),
      model_(model),
      controller_(new FreeUpController(model, std::move(preset), this)) {
    // Equal minimum and maximum pin the width and leave the height free for fitWindow().
    setMinimumWidth(viewWidth);
    setMaximumWidth(viewWidth);
    auto* root = column(this, 0);
    root->setContentsMargins(24, 24, 24, 24);
    // buildHeader() already asks the controller for its selected bytes, so controller_ has to be
    // set by now.
    root->addWidget(buildHeader());
    note_ = new Label(QString(), 12, QFont::Normal, Tone::secondary);
    note_->setWrapping(true);
    note_->setContentsMargins(0, 12, 0, 0);
    root->addWidget(note_);
    // The four panes are created once and stay in the layout; refresh() shows one and hides the
    // others.
    root->addWidget(scanningPane_ = buildScanning());
    root->addWidget(donePane_ = buildDone());
    root->addWidget(listPane_ = buildList());
    root->addWidget(nothingPane_ = buildNothing());
    // Takes up spare height, so the visible pane stays under the header when the window is taller
    // than its content.
    root->addStretch(1);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // notNow_ sits in the list pane, yet click() works on a hidden button as long as it is
    // enabled, so Escape closes the window from the other panes too.
    connect(escape, &QShortcut::activated, notNow_, &QAbstractButton::click);
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, this, [this] {
            // refresh() updates move_ only while the list pane shows, so elsewhere its enabled
            // state may be out of date. The visibility test keeps Return from starting a move
            // there.
            if (listPane_->isVisible() && move_->isEnabled()) move_->click();
        });
    }

    connect(controller_, &FreeUpController::changed, this, &FreeUpSpaceView::refresh);
    // The model's signal matters as well, since refresh() also reads the disk, account, settings
    // and phase from it.
    connect(&model_, &AppModel::changed, this, &FreeUpSpaceView::refresh);
    refresh();
}

QWidget* FreeUpSpaceView::buildHeader() {
    header_ = new HairlineBottom;
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 18);
    row->setSpacing(20);

    auto* mac = new QWidget;
    auto* macColumn = column(mac, 8);
    macGrid_ = new RoomGrid(5, cellsForMac(), 15, 3, 3, false);
    macColumn->addWidget(macGrid_);
    macColumn->addWidget(new Label(QStringLiteral("File System"), 13, QFont::DemiBold));
    macFree_ = new Label(QString(), 12, QFont::Normal, Tone::secondary);
    macColumn->addWidget(macFree_);
    row->addWidget(mac, 0, Qt::AlignVCenter);

    auto* middle = new QWidget;
    auto* middleColumn = column(middle, 6);
    selectedLabel_ = new Label(QString(), BrandFont::archivo(22, 112, 700), Tone::accent);
    selectedLabel_->setAlignment(Qt::AlignCenter);
    middleColumn->addWidget(selectedLabel_);
    middleColumn->addWidget(new ArrowView, 0, Qt::AlignHCenter);
    // The stretch of 1 gives the middle part the spare width and so pushes the two grids to the
    // edges.
    row->addWidget(middle, 1, Qt::AlignVCenter);

    auto* drive = new QWidget;
    auto* driveColumn = column(drive, 8);
    driveGrid_ = new RoomGrid(10, cellsForDrive(), 15, 3, 3, false);
    driveColumn->addWidget(driveGrid_);
    driveColumn->addWidget(new Label(QStringLiteral("Halcyra"), 13, QFont::DemiBold));
    driveFree_ = new Label(QString(), 12, QFont::Normal, Tone::secondary);
    driveColumn->addWidget(driveFree_);
    row->addWidget(drive, 0, Qt::AlignVCenter);
    return header_;
}

QWidget* FreeUpSpaceView::buildScanning() {
    auto* pane = new QWidget;
    auto* layout = column(pane, 10, 18);
    for (int i = 0; i < 4; ++i) layout->addWidget(placeholderBar());
    auto* label =
        new Label(QStringLiteral("Looking for big files you haven't opened in a while\u2026"), 12.5,
                  QFont::Normal, Tone::secondary);
    layout->addWidget(label);
    return pane;
}

QWidget* FreeUpSpaceView::buildDone() {
    auto* pane = new QWidget;
    auto* layout = column(pane, 10, 18);
    doneTitle_ = new Label(QString(), BrandFont::archivo(22, 120, 700));
    layout->addWidget(doneTitle_);
    doneText_ = new Label(QString(), 13, QFont::Normal, Tone::secondary);
    doneText_->setWrapping(true);
    layout->addWidget(doneText_);
    kept_ = new Label(QString(), 13, QFont::Normal, Tone::secondary);
    kept_->setWrapping(true);
    layout->addWidget(kept_);
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 6, 0, 0);
    row->setSpacing(0);
    putBack_ = new QuietButton(QStringLiteral("Put Originals Back"));
    // undo() ends by starting a scan, so this pane gives way to the scanning pane and then to the
    // list or the empty one.
    connect(putBack_, &QAbstractButton::clicked, controller_, &FreeUpController::undo);
    row->addWidget(putBack_);
    row->addStretch(1);
    show_ = new PrimaryButton(QStringLiteral("Show in Files"));
    connect(show_, &QAbstractButton::clicked, this, &FreeUpSpaceView::showInFiles);
    row->addWidget(show_);
    layout->addWidget(buttons);
    return pane;
}

QWidget* FreeUpSpaceView::buildList() {
    auto* pane = new QWidget;
    auto* layout = column(pane, 0, 8);

    list_ = new QWidget;
    auto* listLayout = column(list_, 0);
    auto* columns = columns_ = new HairlineBottom;
    auto* heads = new QHBoxLayout(columns);
    heads->setContentsMargins(30, 8, 0, 8);
    heads->setSpacing(10);
    auto head = [](const QString& s, int width, Qt::Alignment align) {
        Label* label = fixedCell(s, width, align, Tone::secondary, 11.5, QFont::DemiBold);
        // A width of 0 marks the title that stretches. fixedCell() has just pinned both limits to
        // 0, so they are opened again; otherwise the title would get no room at all.
        if (width == 0) {
            label->setMinimumWidth(0);
            label->setMaximumWidth(QWIDGETSIZE_MAX);
        }
        return label;
    };
    heads->addWidget(head(QStringLiteral("Not opened in months"), 0, Qt::AlignLeft), 1);
    // 100, 76 and 84, like the spacing of 10, repeat the cell widths in FreeUpRow. Change them
    // together, or the titles drift away from their columns.
    heads->addWidget(head(QStringLiteral("Last opened"), 100, Qt::AlignLeft));
    heads->addWidget(head(QStringLiteral("Size"), 76, Qt::AlignRight));
    heads->addWidget(head(QStringLiteral("Now in"), 84, Qt::AlignRight));
    listLayout->addWidget(columns);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    // The rows follow the viewport's width, so long names elide instead of running off to the
    // side, where no scroll bar would reach them.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar shows only when the rows do not all fit.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget;
    rows->setAutoFillBackground(false);
    rowsLayout_ = column(rows, 0);
    // This stretch has to stay the last entry, because rebuildRows() inserts each row just before
    // it.
    rowsLayout_->addStretch(1);
    scroll_->setWidget(rows);
    listLayout->addWidget(scroll_);
    layout->addWidget(list_);

    auto* footer = new QWidget;
    auto* footerLayout = column(footer, 12, 16);
    auto* summaryRow = new QHBoxLayout;
    summaryRow->setSpacing(10);
    auto* summaryColumn = new QVBoxLayout;
    summaryColumn->setSpacing(2);
    summary_ = new Label(QString(), 14, QFont::DemiBold);
    summary_->setElide(Qt::ElideMiddle);
    summaryColumn->addWidget(summary_);
    summaryDetail_ = new Label(QString(), 12, QFont::Normal, Tone::secondary);
    summaryColumn->addWidget(summaryDetail_);
    summaryRow->addLayout(summaryColumn, 1);
    notNow_ = new QuietButton(QStringLiteral("Not Now"), true);
    // window() is the top-level widget, so this closes the host window, or the view itself when it
    // has no host.
    connect(notNow_, &QAbstractButton::clicked, this, [this] { window()->close(); });
    summaryRow->addWidget(notNow_, 0, Qt::AlignVCenter);
    move_ = new PrimaryButton(QString(), true);
    connect(move_, &QAbstractButton::clicked, controller_, &FreeUpController::move);
    summaryRow->addWidget(move_, 0, Qt::AlignVCenter);
    footerLayout->addLayout(summaryRow);
    failure_ = new IconLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(), 12);
    footerLayout->addWidget(failure_);
    footerLayout->addWidget(new IconLabel(
        QStringLiteral("checkmark.shield"),
        QStringLiteral("Files stay on this computer until they're safely in the cloud. Then the "
                       "originals go to the Trash, so nothing is deleted."),
        12));
    layout->addWidget(footer);
    return pane;
}

QWidget* FreeUpSpaceView::buildNothing() {
    auto* pane = new QWidget;
    auto* layout = column(pane, 6, 18);
    layout->addWidget(new Label(QStringLiteral("Nothing to move right now."), 14, QFont::DemiBold));
    nothingText_ = new Label(QString(), 12.5, QFont::Normal, Tone::secondary);
    nothingText_->setWrapping(true);
    layout->addWidget(nothingText_);
    return pane;
}

QVector<CellState> FreeUpSpaceView::macCells(const DiskInfo& disk, int64_t selectedBytes) {
    // The floor of 1 avoids a division by zero for a total of 0. On the next line, a free figure
    // above the total counts as nothing used.
    const double total = static_cast<double>(std::max<int64_t>(disk.total, 1));
    const double used = static_cast<double>(std::max<int64_t>(disk.total - disk.free, 0));
    // std::round takes halves away from zero.
    const int m = static_cast<int>(
        std::clamp(std::round(used / total * macCellCount), 0.0, double(macCellCount)));
    // With a total of 500 GB, 200 GB free and 60 GB selected, m is 300 / 500 * 25 = 15 and s is 60
    // / 500 * 25 = 3. A selection under half a cell rounds to 0 and marks nothing.
    const int s = static_cast<int>(
        std::clamp(std::round(static_cast<double>(selectedBytes) / total * macCellCount), 0.0,
                   double(macCellCount)));
    QVector<CellState> cells(macCellCount, CellState::empty);
    for (int i = 0; i < m; ++i) cells[i] = CellState::mac;
    // The moving cells are the last of the used ones, 12 to 14 in that example. min(s, m) keeps
    // the start from falling below 0 when the selection covers more cells than the used space.
    for (int i = m - std::min(s, m); i < m; ++i) cells[i] = CellState::moving;
    return cells;
}

QVector<CellState> FreeUpSpaceView::driveCells(const std::optional<Account>& account,
                                               int64_t liveBytes, int64_t selectedBytes) {
    // One cell is a hundredth of the quota; the floor of 1 keeps a quota of 0 from leading to a
    // division by zero.
    const double cell = static_cast<double>(account ? std::max<int64_t>(account->quotaBytes, 1)
                                                    : driveWithoutAccount) /
                        driveCellCount;
    const double used = static_cast<double>(account ? account->usedBytes : liveBytes);
    const int u =
        static_cast<int>(std::clamp(std::round(used / cell), 0.0, double(driveCellCount)));
    // Rounded up, so that even a small selection asks for a cell. Without an account, 25 GB of
    // live bytes is 2.5 cells, rounded to 3 used ones, and 1 GB selected is 0.1, raised to 1, so
    // the cell at index 3 becomes incoming.
    const int i = static_cast<int>(std::clamp(std::ceil(static_cast<double>(selectedBytes) / cell),
                                              0.0, double(driveCellCount)));
    QVector<CellState> cells(driveCellCount, CellState::empty);
    const int usedEnd = std::min(u, driveCellCount);
    // On a nearly full drive the incoming cells stop at the end of the grid: after 98 used cells,
    // 5 incoming ones fill only indexes 98 and 99.
    const int incomingEnd = std::min(u + i, driveCellCount);
    for (int k = 0; k < usedEnd; ++k) cells[k] = CellState::used;
    for (int k = usedEnd; k < incomingEnd; ++k) cells[k] = CellState::incoming;
    return cells;
}

QVector<CellState> FreeUpSpaceView::cellsForMac() const {
    return macCells(model_.disk(), controller_->selectedBytes());
}

QVector<CellState> FreeUpSpaceView::cellsForDrive() const {
    return driveCells(model_.account(), model_.liveBytes(), controller_->selectedBytes());
}

std::string FreeUpSpaceView::macFreeText(const DiskInfo& disk, int64_t selectedBytes) {
    return ByteFormat::shortText(disk.free + selectedBytes) + " free after";
}

std::string FreeUpSpaceView::driveFreeText(const std::optional<Account>& account,
                                           int64_t selectedBytes) {
    const int64_t left =
        account ? std::max<int64_t>(account->quotaBytes - account->usedBytes, 0) : 0;
    // A selection larger than the room is held at 0 instead of going negative: with a quota of 100
    // GB, 90 GB used and 20 GB selected, 10 - 20 becomes 0.
    return ByteFormat::shortText(std::max<int64_t>(left - selectedBytes, 0)) + " free after";
}

void FreeUpSpaceView::rebuildRows() {
    std::vector<std::string> keys;
    for (const auto& c : controller_->candidates()) keys.push_back(c.key());
    const auto& selected = controller_->selected();
    // Rows are replaced only when the keys or their order differ. A tick leads here while the
    // row's own signal is still being delivered; select() leaves the candidates alone, so that row
    // isn't deleted in the middle of its own event.
    if (keys != rowKeys_) {
        for (FreeUpRow* row : rows_) delete row;
        rows_.clear();
        for (const auto& c : controller_->candidates()) {
            auto* row = new FreeUpRow(c, selected.count(c.key()) > 0);
            connect(row, &FreeUpRow::toggled, controller_, &FreeUpController::select);
            // count() - 1 is the index of the closing stretch, so the rows keep the candidates'
            // order above it.
            rowsLayout_->insertWidget(rowsLayout_->count() - 1, row);
            rows_.push_back(row);
        }
        rowKeys_ = std::move(keys);
    }
    // Done on each call, for kept rows too, since the selection can change while the keys stay the
    // same.
    for (FreeUpRow* row : rows_) row->setSelected(selected.count(row->key()) > 0);
    // At most 240 high; shorter lists take only their height.
    int height = 0;
    for (FreeUpRow* row : rows_) height += row->sizeHint().height();
    // With rows 30 high, five of them give 150, while nine would give 270 and are held at 240 and
    // scrolled.
    scroll_->setFixedHeight(std::min(height, 240));
    // The column titles stand over their columns, clear of the scroll bar
    // while it shows.
    const int bar = height > 240 ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    // setContentsMargins() replaces all four sides, so the values from buildList() are repeated
    // and only the right one varies. A change there has to be made here as well.
    columns_->layout()->setContentsMargins(30, 8, bar, 8);
}

// Derives what it shows from the current state rather than from what changed, so it can serve both
// signals and may run repeatedly.
void FreeUpSpaceView::refresh() {
    const FreeUpController::PhaseKind phase = controller_->phase().kind;
    const bool moving = phase == FreeUpController::PhaseKind::moving;
    const int64_t selectedBytes = controller_->selectedBytes();

    macGrid_->setCells(cellsForMac());
    driveGrid_->setCells(cellsForDrive());
    // A single space keeps the label one line high, so the header doesn't shift when the last tick
    // goes.
    selectedLabel_->setText(selectedBytes >= 1 ? bytesText(selectedBytes) : QStringLiteral(" "));
    macFree_->setText(text(macFreeText(model_.disk(), selectedBytes)));
    driveFree_->setText(text(driveFreeText(model_.account(), selectedBytes)));

    if (phase == FreeUpController::PhaseKind::scanning) {
        pane_ = Pane::scanning;
    } else if (phase == FreeUpController::PhaseKind::done) {
        pane_ = Pane::done;
    } else {
        // Ready, moving and failed share this branch, so as long as there are candidates the list
        // stays in place during a move and after a failure.
        pane_ = controller_->candidates().empty() ? Pane::nothing : Pane::list;
    }
    scanningPane_->setVisible(pane_ == Pane::scanning);
    donePane_->setVisible(pane_ == Pane::done);
    listPane_->setVisible(pane_ == Pane::list);
    nothingPane_->setVisible(pane_ == Pane::nothing);
    const auto& undoNote = controller_->undoNote();
    note_->setText(text(undoNote.value_or("")));
    // undo() sets the note and then scans, so the note stays hidden during the scan and appears
    // with the list or the empty pane.
    note_->setVisible(undoNote.has_value() && (pane_ == Pane::list || pane_ == Pane::nothing));

    if (pane_ == Pane::done) {
        doneTitle_->setText(bytesText(controller_->movedBytes()) +
                            QStringLiteral(" moved to Halcyra."));
        doneText_->setText(text(controller_->doneText()));
        const auto& keptNames = controller_->keptOnMac();
        QStringList names;
        for (const auto& name : keptNames) names << text(name);
        kept_->setText(QStringLiteral("Also copied, but left on this computer because they contain "
                                      "shortcuts (symbolic links) that can't be uploaded: ") +
                       names.join(QStringLiteral(", ")) + QStringLiteral("."));
        // The sentence is put together even without names; hiding the label keeps that bare
        // version off the screen.
        kept_->setVisible(!keptNames.empty());
    }

    if (pane_ == Pane::nothing) {
        const DriveSettings& s = model_.settings();
        // %lld needs a long long argument, hence the casts, whatever integer type the settings
        // have.
        nothingText_->setText(QString::asprintf(
            "No file or folder over %lld MB has gone unopened for %lld months. "
            "You can drag anything onto the menu bar icon to move it yourself.",
            static_cast<long long>(s.freeUpMinSizeMB), static_cast<long long>(s.freeUpMinMonths)));
    }

    if (pane_ == Pane::list) {
        rebuildRows();
        // During a move mouse events pass the list by, and without focus the check boxes can't be
        // ticked from the keyboard either.
        list_->setAttribute(Qt::WA_TransparentForMouseEvents, moving);
        for (FreeUpRow* row : rows_)
            row->checkBox()->setFocusPolicy(moving ? Qt::NoFocus : Qt::StrongFocus);
        if (moving) {
            summary_->setFont(BrandFont::system(13, QFont::DemiBold));
            summary_->setText(QStringLiteral("Moving \u201c") + text(controller_->currentName()) +
                              QStringLiteral("\u201d\u2026"));
            summaryDetail_->setText(bytesText(controller_->movedBytes()) + QStringLiteral(" of ") +
                                    bytesText(selectedBytes) + QStringLiteral(" done"));
        } else {
            summary_->setFont(BrandFont::system(14, QFont::DemiBold));
            summary_->setText(bytesText(selectedBytes) + QStringLiteral(" selected"));
            summaryDetail_->setText(QStringLiteral("They keep their folder names on Halcyra."));
        }
        move_->setText(moving ? QStringLiteral("Moving\u2026")
                              : QStringLiteral("Move ") + bytesText(selectedBytes));
        // Needs at least one tick, no move under way and a ready model. The Return and Enter
        // shortcuts go by this state too.
        move_->setEnabled(!controller_->selected().empty() && !moving &&
                          model_.phase() == AppModel::Phase::ready);
        const bool failed = phase == FreeUpController::PhaseKind::failed;
        // In any other phase the text is emptied and the label hidden, so an old failure
        // disappears as soon as a retry starts.
        failure_->setText(failed ? text(controller_->phase().text) : QString());
        failure_->setColor(Brand::warningOrange.in(palette()));
        failure_->setVisible(failed);
    }
    updateGeometry();
    // Waits for the event loop, so the layout can take in the panes just shown or hidden. Several
    // refreshes may queue several calls, which is harmless because fitWindow() resizes only when
    // the height differs.
    QTimer::singleShot(0, this, &FreeUpSpaceView::fitWindow);
}

void FreeUpSpaceView::showInFiles() {
    std::optional<LocalNode> folder;
    // Without an engine the folder stays empty, and openInFinder() is called all the same.
    if (const std::shared_ptr<Engine>& engine = model_.engine()) {
        folder = engine->nodeAtPath(FreeUpController::driveFolder);
    }
    model_.openInFinder(folder);
}

QSize FreeUpSpaceView::sizeHint() const {
    // Wrapping labels grow taller as the width shrinks, so the height is asked for at viewWidth
    // instead of being taken from the plain size hint.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(viewWidth)
                                                     : layout()->totalSizeHint().height();
    return {viewWidth, std::max(height, layout()->totalMinimumSize().height())};
}

void FreeUpSpaceView::fitWindow() {
    // Hosted in a window of its own, the window grows to the content's
    // height when 520 is not enough, so nothing is cut off.
    QWidget* host = window();
    if (host == this) {
        // On its own (a snapshot): just the content's height.
        if (height() != sizeHint().height()) resize(viewWidth, sizeHint().height());
        return;
    }
    const int height = std::max(windowHeight, sizeHint().height());
    // Fixed anew whenever it differs, so the window also shrinks again, down to windowHeight, when
    // a shorter pane follows.
    if (host->height() != height) host->setFixedHeight(height);
}

void FreeUpSpaceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored, and must not start a scan.
    if (event->spontaneous()) return;
    // A preset puts the controller in ready, so its candidates aren't replaced by a scan when the
    // view appears.
    if (controller_->candidates().empty() &&
        controller_->phase().kind == FreeUpController::PhaseKind::scanning) {
        controller_->scan();
    }
    fitWindow();
}

}  // namespace hc::app
