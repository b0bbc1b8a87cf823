/*
 * Sets up edge-to-edge box layouts and takes layouts apart without deleting a widget on the spot:
 * clearLayout() hands widgets to discard() and calls itself for nested layouts.
 */
#include "Kit/Layouts.h"

#include <QBoxLayout>
#include <QWidget>

namespace hc::app {

QVBoxLayout* column(QWidget* owner, int spacing, int top) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, top, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* row(QWidget* owner, int spacing) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

void discard(QWidget* widget) {
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        discard(item->widget());
        // A nested layout is its own item, so it must be emptied before the delete below destroys
        // it.
        if (QLayout* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

}  // namespace hc::app
