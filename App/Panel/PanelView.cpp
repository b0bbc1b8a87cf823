/*
 * Stacks the panel's sections and decides in one place, refresh, which of them are seen. Each
 * change in the model runs refresh, as does entering or leaving search; it derives every section's
 * visibility from the model's phase, the search flag and the model's panel state and nudge. Most
 * sections are brought up to date only when visible, so one that reappears is refreshed in the
 * same pass. The panel also owns the settings menu and takes dropped files, showing an overlay
 * during the drag and passing local paths to the model for upload.
 */
#include "Panel/PanelView.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>

#include "Brand/AppIconView.h"
#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Kit/Layouts.h"
#include "Mirror/DriveMirror.h"
#include "Model/OnboardingStep.h"
#include "Panel/FilesBanner.h"
#include "Panel/PanelFigures.h"

namespace hc::app {

namespace {

// Drawn over the whole panel while files hover over it; clicks pass through.
class DropOverlay : public QWidget {
  public:
    explicit DropOverlay(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("dropOverlay"));
        setAccessibleName(QStringLiteral("Drop to add to Halcyra"));
        // Stays hidden until setDropHover shows it; refresh never touches it.
        hide();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = Brand::accentFill.in(palette());
        QPainterPath shape;
        // The inset of 1 is half the pen width of 2, so the outline isn't cut at the widget's
        // edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 13, 13);
        painter.fillPath(shape, Brand::withOpacity(accent, 0.08));
        painter.setPen(QPen(accent, 2));
        painter.drawPath(shape);

        const QFont font = BrandFont::system(14, QFont::DemiBold);
        const QString text = accessibleName();
        const double symbol = BrandFont::pixels(font), gap = 6;
        const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
        // Symbol, gap and text are centred as one group. With a width of 300, a symbol of 14 and a
        // text of 180, the group starts at (300 - 14 - 6 - 180) / 2 = 50 and the text at 70.
        const double left = (width() - symbol - gap - textWidth) / 2;
        const QColor ink = Brand::accentText.in(palette());
        Symbols::paint(painter, QStringLiteral("arrow.down.circle.fill"),
                       QRectF(left, (height() - symbol) / 2, symbol, symbol), ink, QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QRectF(left + symbol + gap, 0, textWidth + 2, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text);
    }
};

}  // namespace

PanelView::PanelView(AppModel& model, PanelActions actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("panel"));
    setFixedWidth(width);
    setAcceptDrops(true);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(buildHeader());

    setupCard_ = new PanelSetupCard(model_, actions_, this);
    search_ = new PanelSearch(model_, actions_, this);
    room_ = new PanelRoom(model_, this);
    bannerSlot_ = new QWidget(this);
    bannerSlot_->setObjectName(QStringLiteral("fileManagerBannerSlot"));
    auto* bannerLayout = new QVBoxLayout(bannerSlot_);
    bannerLayout->setContentsMargins(0, 0, 0, 0);
    state_ = new PanelStateSection(model_, actions_, this);
    nudge_ = new PanelNudgeBand(model_, actions_, this);
    footer_ = new PanelFooter(model_, actions_, this);
    // The list gives the order from top to bottom. Its element type is spelled out because the
    // pointers have different types, from which none could be deduced.
    for (QWidget* section :
         std::initializer_list<QWidget*>{setupCard_, search_, room_, bannerSlot_, state_, nudge_}) {
        stack->addWidget(section);
    }
    // Room the window gives beyond the content's height (it opens at least
    // 200 high) goes above the footer, which stays at the bottom.
    stack->addStretch(1);
    stack->addWidget(footer_);
    overlay_ = new DropOverlay(this);
    setBanner(new StreamingFilesBanner(model_, [this] {
        perform(actions_.showOnboarding,
                QString::fromLatin1(OnboardingSteps::name(OnboardingStep::turnOnDrive)));
    }));

    // Connected after all the sections exist, since refresh uses each of them without a null
    // check.
    connect(&model_, &AppModel::changed, this, &PanelView::refresh);
    refresh();
}

PanelView::~PanelView() {
    // A panel destroyed in the middle of a drag gets no leave event, so the model would go on
    // believing that files hover over it.
    if (dropHover_) model_.setDropTargeted(false);
}

QWidget* PanelView::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 16, 16, 12);
    row->setSpacing(11);
    row->addWidget(new AppIconView(34, header));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(new Label(QStringLiteral("Halcyra"), BrandFont::archivo(15, 115, 700),
                               Label::Tone::primary, header));
    status_ = new Label({}, BrandFont::system(12.5), Label::Tone::secondary, header);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setElide(Qt::ElideRight);
    // The status line takes the header's width, whatever its text.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(status_);
    row->addLayout(names, 1);
    row->addSpacing(4);

    searchButton_ = new IconButton(QStringLiteral("magnifyingglass"), 12.5, QFont::DemiBold,
                                   QStringLiteral("Search Halcyra (Ctrl+F)"), header);
    connect(searchButton_, &QAbstractButton::clicked, this, [this] {
        if (searching_) {
            endSearch();
        } else {
            beginSearch();
        }
    });
    row->addWidget(searchButton_);
    searchShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    // Going through the button keeps the open-or-close choice in one handler. click() works on a
    // hidden button too, so refresh has to disable the shortcut as well as hide the button.
    connect(searchShortcut_, &QShortcut::activated, searchButton_, &QAbstractButton::click);

    settingsButton_ = new IconButton(QStringLiteral("gearshape"), 13, QFont::Medium,
                                     QStringLiteral("Settings and more"), header);
    connect(settingsButton_, &QAbstractButton::clicked, this, [this] {
        // popup() returns at once while the menu stays open, so the menu must outlive this
        // handler; menu_ keeps it. The point is the button's lower left corner.
        settingsMenu()->popup(settingsButton_->mapToGlobal(QPoint(0, settingsButton_->height())));
    });
    row->addWidget(settingsButton_);

    // The menu's two shortcuts work while the panel is active, menu closed.
    settingsAction_ = new QAction(QStringLiteral("Settings…"), this);
    settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settingsAction_, &QAction::triggered, this,
            [this] { perform(actions_.showSettings, QString()); });
    quitAction_ = new QAction(QStringLiteral("Quit Halcyra"), this);
    quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Queued, so that the menu or key event that triggered it finishes before the application
    // starts to quit.
    connect(quitAction_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    addAction(settingsAction_);
    addAction(quitAction_);
    return header;
}

QMenu* PanelView::settingsMenu() {
    // Built anew at each opening because the entries depend on the phase, which replaces and
    // deletes the menu from last time. The settings and quit actions belong to the panel and are
    // only lent to the menu, so they survive this. The pointer returned is valid until the next
    // call.
    menu_ = std::make_unique<QMenu>();
    QMenu& menu = *menu_;
    menu.addAction(settingsAction_);
    if (model_.phase() == AppModel::Phase::ready) {
        menu.addAction(QStringLiteral("Free Up Space…"), this,
                       [this] { perform(actions_.showFreeUp); });
        menu.addAction(QStringLiteral("Recently Deleted…"), this,
                       [this] { perform(actions_.showSettings, QStringLiteral("deleted")); });
        menu.addAction(QStringLiteral("Shared Links…"), this,
                       [this] { perform(actions_.showSettings, QStringLiteral("sharing")); });
        menu.addSeparator();
        menu.addAction(QStringLiteral("Upload Files…"), this,
                       [this] { perform(actions_.chooseFilesToUpload); });
        menu.addAction(QStringLiteral("Request Files…"), this, [this] {
            // Without an engine the entry stays in the menu but does nothing.
            if (model_.engine()) model_.makeRequestLink(std::nullopt);
        });
        menu.addAction(QStringLiteral("Share or Keep a File…"), this, &PanelView::beginSearch);
    }
    menu.addSeparator();
    menu.addAction(quitAction_);
    return menu_.get();
}

void PanelView::setBanner(QWidget* banner) {
    clearLayout(bannerSlot_->layout());
    // Adding the banner hands it to the slot, so callers may pass one without a parent. Whether it
    // is seen then depends on the slot, which refresh shows or hides.
    bannerSlot_->layout()->addWidget(banner);
    banner->show();
}

void PanelView::beginSearch() {
    // The flag is set before refresh, which reads it to show the search section. The focus comes
    // last and a little later, when the field is visible; the field is the timer's context, so
    // nothing runs if it has been deleted by then.
    searching_ = true;
    refresh();
    QTimer::singleShot(50, search_->field(), [field = search_->field()] { field->setFocus(); });
}

void PanelView::endSearch() {
    // Lowered before the search is cleared, so a refresh set off by the clearing already sees the
    // search as ended.
    searching_ = false;
    search_->clear();
    refresh();
}

void PanelView::refresh() {
    const bool ready = model_.phase() == AppModel::Phase::ready;
    // Search counts only in the ready phase. The flag itself survives a phase change, so the
    // search comes back if the phase returns to ready before it was ended.
    const bool searching = ready && searching_;
    status_->setTextFading(PanelFigures::statusLine(model_));
    searchButton_->setVisible(ready);
    searchShortcut_->setEnabled(ready);
    // Reads the plain flag, which does no harm outside the ready phase, where the button is
    // hidden.
    searchButton_->setSymbol(
        searching_ ? QStringLiteral("xmark") : QStringLiteral("magnifyingglass"),
        searching_ ? QStringLiteral("Close search") : QStringLiteral("Search Halcyra (Ctrl+F)"));

    setupCard_->setVisible(!ready);
    if (!ready) setupCard_->refresh();
    search_->setVisible(searching);
    if (searching) search_->refresh();
    const bool content = ready && !searching;
    room_->setVisible(content);
    if (content) room_->refresh();
    // Doesn't ask for the ready phase, so the banner can also appear under the setup card.
    bannerSlot_->setVisible(!searching && StreamingFilesBanner::wanted(model_));
    state_->setVisible(content);
    if (content) state_->refresh();
    // The nudge must hold a value, as setSummary below dereferences it. A paused drive keeps the
    // band hidden even with a nudge waiting.
    const bool nudge = content && model_.nudge().has_value() &&
                       model_.panelState() != AppModel::PanelState::paused;
    nudge_->setVisible(nudge);
    if (nudge) nudge_->setSummary(*model_.nudge());
    footer_->refresh();
}

void PanelView::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape) return QWidget::keyPressEvent(event);
    event->accept();
    // Escape goes back one step at a time: the first press leaves search, the next closes the
    // panel.
    if (searching_) {
        endSearch();
    } else {
        perform(actions_.close);
    }
}

void PanelView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The overlay is in no layout, so it has to follow the panel's size by hand. A margin of 8 on
    // each side makes it 284 wide in a panel of 300.
    overlay_->setGeometry(rect().adjusted(8, 8, -8, -8));
}

std::vector<std::filesystem::path> PanelView::urls(const QMimeData* data) {
    std::vector<std::filesystem::path> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        // Links to web pages and the like are dropped, so a mixed drag keeps just its files, and
        // the result can be empty even when the data has URLs.
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    }
    return files;
}

void PanelView::setDropHover(bool on) {
    dropHover_ = on;
    overlay_->setVisible(on);
    // Raised each time, so it lies above all sibling sections whatever order they were stacked in.
    if (on) overlay_->raise();
    model_.setDropTargeted(on);
}

void PanelView::dragEnterEvent(QDragEnterEvent* event) {
    // Refusing here means the panel shows no hover for a drag that carries nothing it could
    // upload.
    if (urls(event->mimeData()).empty()) return event->ignore();
    // Copy is set explicitly, followed by a plain accept(), because acceptProposedAction() would
    // restore the source's proposal; if that were a move, the source might remove its files.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setDropHover(true);
}

void PanelView::dragLeaveEvent(QDragLeaveEvent*) {
    setDropHover(false);
}

void PanelView::dropEvent(QDropEvent* event) {
    // A drop isn't followed by a leave event, so the hover has to end here. Doing it first covers
    // the early return below too.
    setDropHover(false);
    const std::vector<std::filesystem::path> files = urls(event->mimeData());
    if (files.empty()) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Files go to the drive's root wherever on the panel they are dropped.
    model_.upload(files, std::string(DriveMirror::rootId));
}

}  // namespace hc::app
