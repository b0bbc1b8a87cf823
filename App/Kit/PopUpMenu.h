#pragma once

// A pop-up menu of choices, each tagged with its exact value. setValue()
// shows the choice whose value equals the given one; a value that is among
// none of them shows no choice at all (an empty button), and nothing is
// chosen for the user. chosen() reports only the user's picks, with the
// picked value; setting a value in code emits nothing.
//
// Values match when they have the same type and are exactly equal (doubles
// too: 15.0 matches 15.0, never a nearby 15.000001); give choices and
// setValue() values of one type (QVariant::fromValue<T>).

#include <QComboBox>
#include <QVariant>

#include <optional>

namespace hc::app {

class PopUpMenu : public QComboBox {
    Q_OBJECT
  public:
    explicit PopUpMenu(QWidget* parent = nullptr);

    void addChoice(const QString& title, const QVariant& value);
    // The choice equal to `value`, or none.
    void setValue(const QVariant& value);
    // The value of the shown choice; none when no choice is shown.
    std::optional<QVariant> value() const;
    // The title shown now (empty when no choice is).
    QString shownTitle() const { return currentIndex() < 0 ? QString() : currentText(); }
    // Picks choice `index` as the user would (emits chosen()).
    void pick(int index);

  signals:
    void chosen(const QVariant& value);
};

}  // namespace hc::app
