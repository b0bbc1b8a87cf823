/*
 * Shows the model's trash list as rows and asks for confirmation before emptying it. Whether the
 * question is open lives in the view as its confirmEmpty flag: the button only sets that flag, and
 * the view's stateChanged signal brings the message box up. Each AppModel::changed runs rebuild,
 * which compares a text made of ids and deletion times and replaces the rows only when it differs.
 * Restoring and emptying go through PaneActions, which gets the view's message line to report on.
 */
#include "Settings/Panes/RecentlyDeletedPane.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/KindThumb.h"
#include "Kit/Layouts.h"
#include "Kit/PaneKit.h"
#include "Model/AppModel.h"
#include "Settings/Panes/PaneActions.h"
#include "Settings/SettingsView.h"
#include "Support/ByteFormat.h"

namespace hc::app {

RecentlyDeletedPane::RecentlyDeletedPane(SettingsView& view, QWidget* parent)
    : QWidget(parent), view_(view) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->addWidget(PaneKit::note(QStringLiteral("Items stay here for 30 days, then they're "
                                                   "deleted for good. They still count toward your "
                                                   "storage until then."),
                                    12.5),
                      1, Qt::AlignTop);
    empty_ = new QuietButton(QStringLiteral("Empty\u2026"));
    header->addWidget(empty_, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addSpacing(14);
    list_ = SettingsView::group(std::nullopt);
    column->addWidget(list_);

    connect(empty_, &QAbstractButton::clicked, this, [this] { view_.setConfirmEmpty(true); });
    // stateChanged also fires for other changes of the view, so the pointer check keeps a second
    // box from opening over one that is already up.
    connect(&view_, &SettingsView::stateChanged, this, [this] {
        if (view_.confirmEmpty() && !confirmation_) showConfirmation();
    });
    connect(&view_.model(), &AppModel::changed, this, &RecentlyDeletedPane::rebuild);
    rebuild();
    // The flag may have been set before this pane existed, and then no stateChanged would come for
    // it.
    if (view_.confirmEmpty()) showConfirmation();
}

void RecentlyDeletedPane::rebuild() {
    const std::vector<LocalNode> trash = view_.model().trash();
    // Rebuilt only when the list changed, so that a click in progress keeps its row.
    QString shape;
    for (const LocalNode& n : trash) {
        // Two items "a" deleted at 5 and "b" without a time give "a:5,b:0,". The time is part of
        // it so that an item restored and deleted again counts as a change.
        shape += QString::fromStdString(n.id) + QLatin1Char(':') +
                 QString::number(n.deletedAt.value_or(0)) + QLatin1Char(',');
    }
    // An empty trash gives an empty shape, which equals the unset property on the first call.
    // Without "built" the text for an empty list would never be added.
    if (property("built").toBool() && property("shape").toString() == shape) return;
    setProperty("shape", shape);
    setProperty("built", true);

    empty_->setVisible(!trash.empty());
    clearLayout(list_->boxLayout());
    if (trash.empty()) {
        list_->addRow(PaneKit::emptyListText(QString::fromLatin1(emptyText)));
        return;
    }
    for (std::size_t i = 0; i < trash.size(); ++i) list_->addRow(itemRow(trash[i], i == 0));
}

QWidget* RecentlyDeletedPane::itemRow(const LocalNode& node, bool first) {
    auto* row = new PaneKit::ListRow(first, 10, QMargins(12, 8, 12, 8));
    QHBoxLayout* line = row->line();
    const QString name = QString::fromStdString(node.name);
    line->addWidget(new KindThumb(name, node.isFolder, QSizeF(26, 19), row));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(PaneKit::elidedLine(name, 13, Qt::ElideMiddle, Label::Tone::primary, row));
    lines->addWidget(new Label(PaneActions::daysLeft(node, view_.model().now()), 11.5,
                               QFont::Normal, Label::Tone::secondary, row));
    line->addLayout(lines, 1);
    if (!node.isFolder) {
        line->addWidget(
            PaneKit::value(QString::fromStdString(ByteFormat::shortText(node.size)), 12, row));
    }
    auto* restore = new QuietButton(QStringLiteral("Restore"), false, row);
    line->addWidget(restore);
    // The node is captured by value, because the trash vector it comes from is gone once rebuild
    // returns.
    connect(restore, &QAbstractButton::clicked, this, [this, node] {
        PaneActions::restore(view_.model(), node, &view_, PaneActions::toMessageLine(view_));
    });
    return row;
}

void RecentlyDeletedPane::showConfirmation() {
    confirmation_ = PaneKit::confirmation(
        this, QStringLiteral("Delete everything in Recently Deleted?"),
        QStringLiteral("This can't be undone."), QStringLiteral("Delete for Good"),
        QMessageBox::DestructiveRole, [this] { deleteForGood(); },
        [this] {
            // Pointer and flag are reset together: a pointer left set would block the next
            // question, and a flag left set would reopen the box on the next stateChanged.
            confirmation_ = nullptr;
            view_.setConfirmEmpty(false);
        });
}

void RecentlyDeletedPane::deleteForGood() {
    PaneActions::emptyTrash(view_.model(), &view_, PaneActions::toMessageLine(view_));
}

QWidget* makeRecentlyDeletedPane(SettingsView& view) {
    return new RecentlyDeletedPane(view);
}

}  // namespace hc::app
