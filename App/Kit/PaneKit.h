#pragma once

// Small widgets the settings panes and the drive's search row share: the
// lines of a row, a symbol drawn at a point size, and the separator-topped
// row frame of the panes' lists.

#include <QColor>
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <functional>

#include <optional>

#include "Brand/Colors.h"
#include "Kit/Label.h"

class QBoxLayout;
class QHBoxLayout;

namespace hc::app::PaneKit {

// A line of a list's row: one line at `size` that shortens with "…" (at
// `mode`) to the width it is given and keeps one line's height.
Label* elidedLine(const QString& text, double size, Qt::TextElideMode mode,
                  Label::Tone tone = Label::Tone::primary, QWidget* parent = nullptr);
// A right-hand value: system font at `size`, secondary, digits of equal width.
Label* value(const QString& text, double size = 12, QWidget* parent = nullptr);
// A secondary text at `size` that wraps onto as many lines as it needs.
Label* note(const QString& text, double size, QWidget* parent = nullptr);

// One symbol in a square of `size` points, in `color` (the secondary
// colour when none), with a tooltip when given.
class Symbol : public QWidget {
    Q_OBJECT
  public:
    Symbol(const QString& name, double size, std::optional<QColor> color = std::nullopt,
           QWidget* parent = nullptr);
    QString name() const { return name_; }
    void setName(const QString& name);
    // One colour in every palette; none for the secondary colour.
    void setColor(std::optional<QColor> color);
    // A brand colour, light or dark with the palette.
    void setColor(const Brand::AdaptiveColor& color);
    // The colour it draws in now.
    QColor color() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    double size_;
    std::optional<QColor> color_;
    std::optional<Brand::AdaptiveColor> adaptive_;
};

// A row of a pane's list: a horizontal layout with the given insets and
// spacing; every row but the first draws a 1-point Brand::hairline line
// along its top edge, inset 12 points from each side.
class ListRow : public QWidget {
    Q_OBJECT
  public:
    ListRow(bool first, int spacing, QMargins margins, QWidget* parent = nullptr);
    QHBoxLayout* line() const { return line_; }
    bool first() const { return first_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool first_;
    QHBoxLayout* line_;
};

// Draws the separator of a row that is not the first of its section.
void paintSeparator(QWidget& row);

// A secondary text at 12.5 inset 12 on all sides: what an empty list says.
QWidget* emptyListText(const QString& text);

// A confirmation over `parent`: `title` as its title and question,
// `message` below, the action `actionTitle` (of `role`) beside Cancel.
// `action` runs when the action is chosen; `closed` whenever the box closes
// (it deletes itself then).
QMessageBox* confirmation(QWidget* parent, const QString& title, const QString& message,
                          const QString& actionTitle, QMessageBox::ButtonRole role,
                          std::function<void()> action, std::function<void()> closed);

}  // namespace hc::app::PaneKit
