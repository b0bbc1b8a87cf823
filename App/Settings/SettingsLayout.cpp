/*
 * Lays out the rows and sections of settings panes and keeps the lines between rows right. A row's
 * first flag alone decides whether it paints a separator, and a group stacks its rows without
 * spacing, so each line falls on the border of two rows. Nothing here reacts to a row being hidden
 * or shown: whoever does that calls renumberRows() afterwards.
 */
#include "Settings/SettingsLayout.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Brand/Colors.h"
#include "Kit/RoundedBox.h"

namespace hc::app {

SettingsRow::SettingsRow(const QString& title, const std::optional<QString>& detail, bool first,
                         QWidget* trailing, QWidget* parent)
    : QWidget(parent),
      title_(new Label(title, 13)),
      detail_(new Label(detail.value_or(QString()), 11.5, QFont::Normal, Label::Tone::secondary)),
      first_(first) {
    detail_->setWrapping(true);
    // The label exists even without a detail, so setDetail() can bring the line up later without
    // touching the layout.
    detail_->setVisible(detail.has_value());

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(0);
    auto* text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    text->addWidget(title_);
    text->addWidget(detail_);
    layout->addLayout(text, 1);
    layout->addSpacing(8);
    // Comes last because setTrailing() works on the layout installed above and appends to its end,
    // after the text and the gap.
    setTrailing(trailing);
}

void SettingsRow::setTitle(const QString& title) {
    title_->setText(title);
}

std::optional<QString> SettingsRow::detail() const {
    // isHidden() tells whether the label itself was hidden; isVisible() would also be false while
    // the window is not on screen. A detail that is an empty string comes back as one, not as
    // none.
    if (detail_->isHidden()) return std::nullopt;
    return detail_->text();
}

void SettingsRow::setDetail(const std::optional<QString>& detail) {
    detail_->setText(detail.value_or(QString()));
    detail_->setVisible(detail.has_value());
}

void SettingsRow::setFirst(bool first) {
    if (first_ == first) return;
    first_ = first;
    update();
}

void SettingsRow::setTrailing(QWidget* trailing) {
    auto* row = static_cast<QHBoxLayout*>(layout());
    if (trailing_) {
        row->removeWidget(trailing_);
        // The old control goes at once, so `trailing` must not be the control already in place,
        // and pointers to the old one end here.
        delete trailing_;
    }
    trailing_ = trailing;
    if (trailing_) row->addWidget(trailing_, 0, Qt::AlignVCenter);
}

QRectF SettingsRow::separatorRect() const {
    if (first_) return {};
    // A row 300 wide gets a line of 276; one narrower than 24 gets width 0 instead of a negative
    // one. The factor 1.0 makes the value floating point, as the braces do not allow narrowing
    // from int.
    return {12, 0, std::max(0, width() - 24) * 1.0, 1};
}

void SettingsRow::paintEvent(QPaintEvent*) {
    if (first_) return;
    QPainter painter(this);
    painter.fillRect(separatorRect(), Brand::hairline.in(palette()));
}

SettingsGroup::SettingsGroup(const std::optional<QString>& heading,
                             std::initializer_list<QWidget*> rows, QWidget* parent)
    : QWidget(parent),
      box_(new RoundedBox(10, Brand::subtleFill)),
      boxLayout_(new QVBoxLayout(box_)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(6);
    if (heading) {
        heading_ = new Label(*heading, 11.5, QFont::DemiBold, Label::Tone::secondary);
        heading_->setContentsMargins(4, 0, 0, 0);
        column->addWidget(heading_);
    }
    boxLayout_->setContentsMargins(0, 0, 0, 0);
    boxLayout_->setSpacing(0);
    column->addWidget(box_);
    for (QWidget* row : rows) addRow(row);
}

void SettingsGroup::addRow(QWidget* row) {
    // Adding to the box's layout makes the box the row's parent, which then deletes it.
    boxLayout_->addWidget(row);
}

void renumberRows(SettingsGroup& group) {
    bool first = true;
    for (int i = 0; i < group.boxLayout()->count(); ++i) {
        auto* row = qobject_cast<SettingsRow*>(group.boxLayout()->itemAt(i)->widget());
        // Other widgets and hidden rows do not use up the first place: with rows A, B and C and A
        // hidden, B becomes first and C does not.
        if (!row || row->isHidden()) continue;
        row->setFirst(first);
        first = false;
    }
}

}  // namespace hc::app
