#pragma once

// The two pieces every settings pane is built from.
//
// SettingsGroup, a section: a column (spacing 6, 16 below) of an optional
// heading (system 11.5 semibold, secondary colour, 4 in from the leading
// edge) and a box (radius 10, Brand::subtleFill) that stacks its rows with no
// spacing. The box draws no lines; rows draw their own separators.
//
// SettingsRow, one row of a box: padded 12 across and 10 down, a title
// (system 13) with an optional detail below it (system 11.5, secondary,
// wrapping at full height, 2 apart), at least 8 of space, then the trailing
// control. A row that is not the first of its section draws a 1-point line in
// Brand::hairline over its top edge, inset 12 on both sides.

#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <initializer_list>
#include <optional>

#include "Kit/Label.h"

namespace hc::app {

class SettingsRow : public QWidget {
    Q_OBJECT
  public:
    SettingsRow(const QString& title, const std::optional<QString>& detail, bool first,
                QWidget* trailing = nullptr, QWidget* parent = nullptr);

    QString title() const { return title_->text(); }
    void setTitle(const QString& title);
    // None hides the detail line.
    std::optional<QString> detail() const;
    void setDetail(const std::optional<QString>& detail);
    bool first() const { return first_; }
    void setFirst(bool first);
    QWidget* trailing() const { return trailing_; }
    // Replaces the trailing control (the old one is deleted); null for none.
    void setTrailing(QWidget* trailing);

    Label* titleLabel() const { return title_; }
    Label* detailLabel() const { return detail_; }
    // The separator line drawn over the top edge; empty for a first row.
    QRectF separatorRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Label* title_;
    Label* detail_;
    QWidget* trailing_ = nullptr;
    bool first_;
};

class SettingsGroup : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsGroup(const std::optional<QString>& heading,
                           std::initializer_list<QWidget*> rows = {}, QWidget* parent = nullptr);

    // Appends a row (or any view) to the box.
    void addRow(QWidget* row);
    Label* headingLabel() const { return heading_; }
    QWidget* box() const { return box_; }
    QVBoxLayout* boxLayout() const { return boxLayout_; }

  private:
    Label* heading_ = nullptr;
    QWidget* box_;
    QVBoxLayout* boxLayout_;
};

// Marks the first visible row of `group` first and every other row not, so a
// section whose rows come and go keeps one line between consecutive rows.
void renumberRows(SettingsGroup& group);

}  // namespace hc::app
