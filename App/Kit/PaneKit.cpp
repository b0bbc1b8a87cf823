/*
 * Builds the labels, symbols, rows and question boxes that lists and panes are put together from.
 * The label functions differ only in how they set up a Label: shortened, plain or wrapping. Symbol
 * and ListRow draw themselves and look up their colours while painting, so a changed palette shows
 * at the next repaint. confirmation() returns at once and reports through its callbacks.
 */
#include "Kit/PaneKit.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"

namespace hc::app::PaneKit {

Label* elidedLine(const QString& content, double size, Qt::TextElideMode mode, Label::Tone tone,
                  QWidget* parent) {
    auto* label = new Label(content, size, QFont::Normal, tone, parent);
    label->setElide(mode);
    // Preferred lets a layout squeeze the line below its hint, which is when the eliding takes
    // over; Fixed keeps the height at one line.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

Label* value(const QString& content, double size, QWidget* parent) {
    // Qt 6.4 cannot ask for tabular figures; the system fonts' digits are of
    // equal width already.
    return new Label(content, BrandFont::system(size), Label::Tone::secondary, parent);
}

Label* note(const QString& content, double size, QWidget* parent) {
    auto* label = new Label(content, size, QFont::Normal, Label::Tone::secondary, parent);
    label->setWrapping(true);
    return label;
}

Symbol::Symbol(const QString& name, double size, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), color_(std::move(color)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Symbol::sizeHint() const {
    // Rounded up so that a fractional size isn't cut: 12.5 gives a square of 13.
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void Symbol::setName(const QString& name) {
    name_ = name;
    update();
}

void Symbol::setColor(std::optional<QColor> color) {
    color_ = std::move(color);
    // At most one of color_ and adaptive_ is set, so each setter clears the other. Left in place,
    // an old adaptive colour would win in color().
    adaptive_.reset();
    update();
}

void Symbol::setColor(const Brand::AdaptiveColor& color) {
    adaptive_ = color;
    color_.reset();
    update();
}

QColor Symbol::color() const {
    if (adaptive_) return adaptive_->in(palette());
    // With neither colour set, the secondary one of the current palette is used.
    return color_.value_or(Brand::secondary(palette()));
}

void Symbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Symbols::paint(painter, name_, QRectF(rect()), color());
}

ListRow::ListRow(bool first, int spacing, QMargins margins, QWidget* parent)
    : QWidget(parent), first_(first), line_(new QHBoxLayout(this)) {
    line_->setSpacing(spacing);
    line_->setContentsMargins(margins);
}

void ListRow::paintEvent(QPaintEvent*) {
    if (!first_) paintSeparator(*this);
}

void paintSeparator(QWidget& row) {
    QPainter painter(&row);
    // A row 300 wide gets a line from 12 to 288.
    painter.fillRect(QRectF(12, 0, row.width() - 24, 1), Brand::hairline.in(&row));
}

QWidget* emptyListText(const QString& content) {
    // The holder starts without a parent, so it belongs to the caller until a layout or parent
    // takes it.
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(note(content, 12.5));
    return holder;
}

QMessageBox* confirmation(QWidget* parent, const QString& title, const QString& message,
                          const QString& actionTitle, QMessageBox::ButtonRole role,
                          std::function<void()> action, std::function<void()> closed) {
    auto* box = new QMessageBox(parent);
    if (role == QMessageBox::DestructiveRole) box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    QPushButton* act = box->addButton(actionTitle, role);
    box->addButton(QMessageBox::Cancel);
    // The box deletes itself on closing, so the returned pointer must not be used after that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // `parent` is the context of both connections: the callbacks can't run once it is destroyed,
    // and it must not be null, or neither would be connected.
    QObject::connect(act, &QAbstractButton::clicked, parent, std::move(action));
    QObject::connect(box, &QDialog::finished, parent, std::move(closed));
    // open() doesn't wait for the answer; code that depends on it belongs in `action` or `closed`.
    box->open();
    return box;
}

}  // namespace hc::app::PaneKit
