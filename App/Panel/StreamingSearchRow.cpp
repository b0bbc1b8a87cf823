/*
 * Lays out one search result and wires its clicks to StreamingItemMenu. The constructor builds a
 * wide button whose child widgets are its label, then the small menu button beside it; both the
 * button's menu and the context menu come from makeMenu(). The row keeps its own copy of the item,
 * so name, size and location stay as they were when it was built, while the kept mark is read
 * again from the mirror on each change of the model.
 */
#include "Panel/StreamingSearchRow.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/KindThumb.h"
#include "Brand/Symbols.h"
#include "Kit/PaneKit.h"
#include "Model/AppModel.h"
#include "Panel/StreamingItemMenu.h"
#include "Support/ByteFormat.h"

namespace hc::app {

namespace {

// A plain button whose whole area takes the click and that draws nothing of
// its own: its children are the label.
class PlainButton : public QAbstractButton {
  public:
    using QAbstractButton::QAbstractButton;

  protected:
    // QAbstractButton leaves paintEvent() pure virtual, so even an empty body is needed to create
    // one.
    void paintEvent(QPaintEvent*) override {}
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// The menu button's label: "ellipsis.circle" at 13 points, no indicator.
class EllipsisButton : public QToolButton {
  public:
    using QToolButton::QToolButton;
    QSize sizeHint() const override { return {15, 15}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(painter, QStringLiteral("ellipsis.circle"), QRectF(rect()),
                       Brand::secondary(palette()));
    }
};

}  // namespace

QString StreamingSearchRow::locationLine(const DriveMirror& mirror, const LocalNode& node) {
    // An item without a parent id counts as lying in the root. A folder path "Clips/Day 2" comes
    // out as "Halcyra › Clips › Day 2".
    const std::string folder = node.parentId ? *node.parentId : std::string(DriveMirror::rootId);
    const QString path = QString::fromStdString(mirror.path(folder));
    if (path.isEmpty()) return QStringLiteral("Halcyra");
    QString shown = path;
    shown.replace(QLatin1Char('/'), QStringLiteral(" \u203a "));
    return QStringLiteral("Halcyra \u203a ") + shown;
}

StreamingSearchRow::StreamingSearchRow(AppModel& model, LocalNode node, std::function<void()> close,
                                       QWidget* parent)
    : QWidget(parent), model_(model), node_(std::move(node)), close_(std::move(close)) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(6);
    row->setContentsMargins(0, 3, 0, 3);

    main_ = new PlainButton(this);
    main_->setAccessibleName(QString::fromStdString(node_.name));
    auto* label = new QHBoxLayout(main_);
    label->setSpacing(10);
    label->setContentsMargins(0, 0, 0, 0);
    label->addWidget(
        new KindThumb(QString::fromStdString(node_.name), node_.isFolder, QSizeF(24, 18), main_));

    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(4);
    auto* name = PaneKit::elidedLine(QString::fromStdString(node_.name), 13, Qt::ElideMiddle,
                                     Label::Tone::primary, main_);
    nameLine->addWidget(name, 0);
    mark_ = new PaneKit::Symbol(QStringLiteral("arrow.down.circle.fill"), 10, std::nullopt, main_);
    mark_->setToolTip(QString::fromLatin1(keptTip));
    nameLine->addWidget(mark_);
    // Takes the spare width, so the mark stays next to the name instead of moving to the right
    // edge.
    nameLine->addStretch(1);
    lines->addLayout(nameLine);
    // Cut on the left, so a long path keeps the folder nearest the item.
    location_ = PaneKit::elidedLine(locationLine(*model_.mirror(), node_), 11.5, Qt::ElideLeft,
                                    Label::Tone::secondary, main_);
    lines->addWidget(location_);
    label->addLayout(lines, 1);
    if (!node_.isFolder) {
        label->addWidget(
            PaneKit::value(QString::fromStdString(ByteFormat::shortText(node_.size)), 12, main_));
    }
    row->addWidget(main_, 1);

    menuButton_ = new EllipsisButton(this);
    menuButton_->setToolTip(QString::fromLatin1(menuTip));
    menuButton_->setAccessibleName(QString::fromLatin1(menuTip));
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setAutoRaise(true);
    QMenu* menu = makeMenu(menuButton_);
    // setMenu() takes no ownership; the menu is freed as the button's child.
    menuButton_->setMenu(menu);
    row->addWidget(menuButton_);

    connect(main_, &QAbstractButton::clicked, this, [this] {
        // reveal() queues its work on the model with a copy of the node, so closing the panel
        // right after doesn't stop it.
        StreamingItemMenu::reveal(model_, node_);
        if (close_) close_();
    });
    connect(&model_, &AppModel::changed, this, &StreamingSearchRow::updateMark);
    updateMark();
}

QString StreamingSearchRow::location() const {
    return location_->text();
}

bool StreamingSearchRow::keptMarkShown() const {
    // isHidden() gives the mark's own state; isVisible() would also be false while the row is off
    // screen.
    return !mark_->isHidden();
}

void StreamingSearchRow::updateMark() {
    // Counts a kept folder above the item too, so the mark can show while the menu still offers to
    // keep the item itself.
    mark_->setHidden(!model_.mirror()->isEffectivelyPinned(node_.id));
}

// The refill captures this row, so `parent`, which owns the menu, must not outlive the row.
QMenu* StreamingSearchRow::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // Built each time it opens, so that it shows a pin or link made a moment ago.
    connect(menu, &QMenu::aboutToShow, menu,
            [this, menu] { StreamingItemMenu::fill(*menu, model_, node_, close_); });
    StreamingItemMenu::fill(*menu, model_, node_, close_);
    return menu;
}

void StreamingSearchRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu(this);
    // Each request makes a new menu, which would otherwise pile up as a child of the row.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace hc::app
