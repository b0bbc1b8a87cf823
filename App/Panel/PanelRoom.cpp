/*
 * Builds a fixed set of labels and a cell grid once, then only rewrites their contents. All
 * figures are pulled from the model in refresh, which the constructor calls last, when every
 * widget it touches exists. Nothing here listens to the model, so the owner has to call refresh
 * after a change. While the model is loading, a placeholder block stands where the two headline
 * labels go.
 */
#include "Panel/PanelRoom.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Panel/PanelFigures.h"
#include "Support/ByteFormat.h"

namespace hc::app {

PanelRoom::PanelRoom(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("room"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 0, 16, 14);
    column->setSpacing(0);

    // The headline: the free amount and its detail on one baseline, or the
    // placeholder bar while the file list loads.
    auto* headline = new QGridLayout;
    headline->setContentsMargins(0, 0, 0, 0);
    headline->setHorizontalSpacing(8);
    placeholder_ = new PlaceholderBlock(130, 34, 6, this);
    free_ = new Label({}, BrandFont::archivo(40, 112, 700), Label::Tone::primary, this);
    free_->setObjectName(QStringLiteral("freeAmount"));
    detail_ = new Label({}, BrandFont::system(13), Label::Tone::secondary, this);
    headline->addWidget(placeholder_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    headline->addWidget(free_, 0, 1, Qt::AlignBaseline);
    headline->addWidget(detail_, 0, 2, Qt::AlignBaseline);
    // Column 3 holds no widget and takes all spare width, which keeps the amount and its detail
    // together at the left.
    headline->setColumnStretch(3, 1);
    column->addLayout(headline);

    // A hundred empty cells stand in until the refresh at the end of this constructor puts in the
    // model's own.
    grid_ = new RoomGrid(20, QVector<CellState>(100, CellState::empty), 14.1, 3, 3, false, this);
    column->addSpacing(12);
    column->addWidget(grid_, 0, Qt::AlignLeft);

    auto* legend = new QHBoxLayout;
    legend->setContentsMargins(0, 8, 0, 0);
    legend->setSpacing(8);
    legendUsed_ = new Label({}, BrandFont::system(12), Label::Tone::secondary, this);
    legendSquare_ = new Label({}, BrandFont::system(12), Label::Tone::secondary, this);
    legend->addWidget(legendUsed_);
    legend->addStretch(1);
    legend->addWidget(legendSquare_);
    column->addLayout(legend);
    refresh();
}

// The room figures are taken once and shared by the headline, the legend and the accessible name,
// so these agree with each other within one pass.
void PanelRoom::refresh() {
    const PanelFigures::Room room = PanelFigures::room(model_);
    const bool loading = model_.panelState() == AppModel::PanelState::loading;
    const QString freeText = QString::fromStdString(ByteFormat::shortText(room.free));
    placeholder_->setVisible(loading);
    free_->setVisible(!loading);
    detail_->setVisible(!loading);
    free_->setText(freeText);
    detail_->setText(PanelFigures::headlineDetail(model_, room));
    const QVector<CellState> cells = PanelFigures::cells(model_);
    // Refreshes can come often with the same cells, so the grid is touched only when at least one
    // differs.
    if (cells != grid_->states()) grid_->setCells(cells);
    grid_->setToolTip(PanelFigures::kindSummary(model_.bytesByKind()));
    legendUsed_->setText(PanelFigures::legendUsed(model_, room));
    legendSquare_->setText(QStringLiteral("Each square is ") +
                           QString::fromStdString(ByteFormat::shortText(room.legendSquare)));
    setAccessibleName(freeText + QStringLiteral(" free of ") +
                      QString::fromStdString(ByteFormat::shortText(room.quota)));
}

}  // namespace hc::app
