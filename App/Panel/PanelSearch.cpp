/*
 * Runs a search in the model on each edit of a text field and rebuilds the area below it from the
 * model's results. The edit handler searches first and refreshes second, because refresh reads
 * whatever results the model holds at that moment. The last built state is remembered, so repeated
 * refreshes leave the existing rows alone. Return acts on the model's first result, and both
 * Return and the rows can ask for the panel to close.
 */
#include "Panel/PanelSearch.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/KindThumb.h"
#include "Kit/Label.h"
#include "Kit/Layouts.h"
#include "Kit/PanelKit.h"
#include "Panel/StreamingSearchRow.h"

namespace hc::app {

namespace {

// Reveals `node` once the current event is done, so the panel can close first.
void reveal(AppModel& model, const LocalNode& node) {
    // The node is captured by value, since the model's result list may be replaced before the
    // timer fires. With the model as the context object, the call is dropped if the model is
    // destroyed first.
    QTimer::singleShot(0, &model, [&model, node] { model.openInFinder(node); });
}

}  // namespace

PanelSearch::PanelSearch(AppModel& model, const PanelActions& actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(actions) {
    setObjectName(QStringLiteral("search"));
    setMinimumHeight(180);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 0, 16, 14);
    column->setSpacing(8);

    auto* row = new RoundedFill(Brand::subtleFill, 10, this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(10, 10, 10, 10);
    rowLayout->setSpacing(8);
    auto* glass = new Label({}, BrandFont::system(14), Label::Tone::secondary, row);
    glass->setSymbol(QStringLiteral("magnifyingglass"));
    rowLayout->addWidget(glass);
    field_ = new QLineEdit(row);
    field_->setFrame(false);
    field_->setFont(BrandFont::system(14));
    field_->setPlaceholderText(QStringLiteral("Search Halcyra"));
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette transparent = field_->palette();
    // The line edit would otherwise paint its own base colour over the rounded fill behind it.
    transparent.setColor(QPalette::Base, Qt::transparent);
    field_->setPalette(transparent);
    rowLayout->addWidget(field_, 1);
    column->addWidget(row);

    below_layout_ = new QVBoxLayout;
    below_layout_->setContentsMargins(0, 0, 0, 0);
    below_layout_->setSpacing(0);
    column->addLayout(below_layout_);
    column->addStretch(1);

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_.search(text.toStdString());
        refresh();
    });
    connect(field_, &QLineEdit::returnPressed, this, &PanelSearch::submit);
    refresh();
}

std::vector<QWidget*> PanelSearch::rows() const {
    std::vector<QWidget*> found;
    for (int i = 0; i < below_layout_->count(); ++i) {
        // The layout also holds plain note labels, which this cast leaves out, so the list is
        // empty while a note shows.
        if (auto* row = qobject_cast<StreamingSearchRow*>(below_layout_->itemAt(i)->widget())) {
            found.push_back(row);
        }
    }
    return found;
}

void PanelSearch::refresh() {
    const QString query = field_->text();
    const std::vector<LocalNode>& results = model_.searchResults();
    const Below below =
        query.isEmpty() ? Below::hint : (results.empty() ? Below::nothing : Below::results);
    std::vector<std::string> ids;
    if (below == Below::results) {
        for (const LocalNode& node : results) ids.push_back(node.id);
    }
    // Rebuilding is skipped when the kind of content and the result ids are unchanged. The query
    // counts only for the no-match note, which quotes it: going from "ab" to "abc" with no match
    // for either gives equal, empty ids, yet the note must change. With results, the same ids in
    // the same order keep their rows even though the query differs.
    if (built_ && below == below_ && ids == shownIds_ &&
        (below != Below::nothing || query == shownQuery_)) {
        return;
    }
    built_ = true;
    below_ = below;
    shownIds_ = ids;
    shownQuery_ = query;
    clearLayout(below_layout_);
    const auto note = [this](const QString& text, double size) {
        auto* label = new Label(text, BrandFont::system(size), Label::Tone::secondary, this);
        label->setWordWrap(true);
        label->setContentsMargins(4, 0, 4, 0);
        below_layout_->addWidget(label);
        label->show();
    };
    switch (below) {
        case Below::hint:
            note(QStringLiteral("Type a name. Return opens the first match in Files."), 12);
            break;
        case Below::nothing:
            note(QStringLiteral("Nothing called \u201c") + query + QStringLiteral("\u201d."), 12.5);
            break;
        case Below::results:
            for (const LocalNode& node : results) {
                auto* row = new StreamingSearchRow(
                    model_, node, [this] { perform(actions_.close); }, this);
                below_layout_->addWidget(row);
                row->show();
            }
            break;
    }
}

void PanelSearch::clear() {
    {
        // With signals blocked, textChanged doesn't run its handler, so the search and the refresh
        // happen once, below. The inner scope ends the blocking before them.
        const QSignalBlocker quiet(field_);
        field_->clear();
    }
    model_.search({});
    refresh();
}

void PanelSearch::submit() {
    const std::vector<LocalNode>& results = model_.searchResults();
    // Without a match, Return does nothing and the panel stays open.
    if (results.empty()) return;
    reveal(model_, results.front());
    perform(actions_.close);
}

}  // namespace hc::app
