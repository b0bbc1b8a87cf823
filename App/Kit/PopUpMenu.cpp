/*
 * Wraps a combo box so that choices are handled by value instead of index. The combo box's
 * activated signal, which setCurrentIndex() doesn't emit, is turned into chosen(), and so
 * setValue() stays silent while pick() emits activated itself.
 */
#include "Kit/PopUpMenu.h"

#include "Brand/BrandFont.h"

namespace hc::app {

namespace {

// Exact equality: QVariant's own == compares doubles only approximately.
bool sameValue(const QVariant& a, const QVariant& b) {
    // Types are compared first, so an int 15 doesn't match a double 15.0. A NaN matches nothing,
    // not even itself.
    if (a.metaType() != b.metaType()) return false;
    if (a.metaType().id() == QMetaType::Double) return a.toDouble() == b.toDouble();
    if (a.metaType().id() == QMetaType::Float) return a.toFloat() == b.toFloat();
    return a == b;
}

}  // namespace

PopUpMenu::PopUpMenu(QWidget* parent) : QComboBox(parent) {
    setFont(BrandFont::system(13));
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) emit chosen(itemData(index));
    });
}

void PopUpMenu::addChoice(const QString& title, const QVariant& value) {
    const bool hadNone = currentIndex() < 0;
    addItem(title, value);
    // Adding to an empty menu would show the first choice; keep showing none.
    if (hadNone) setCurrentIndex(-1);
}

void PopUpMenu::setValue(const QVariant& value) {
    // Stays -1 when nothing matches, which clears the selection. Among choices with equal values
    // the first is shown.
    int found = -1;
    for (int i = 0; i < count(); ++i) {
        if (sameValue(itemData(i), value)) {
            found = i;
            break;
        }
    }
    setCurrentIndex(found);
}

std::optional<QVariant> PopUpMenu::value() const {
    if (currentIndex() < 0) return std::nullopt;
    return itemData(currentIndex());
}

void PopUpMenu::pick(int index) {
    // An index out of range is ignored: the selection stays and nothing is emitted.
    if (index < 0 || index >= count()) return;
    setCurrentIndex(index);
    emit activated(index);
}

}  // namespace hc::app
