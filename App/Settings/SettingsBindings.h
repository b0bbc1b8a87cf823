#pragma once

// Ties the control kit to fields of the user's settings. Each control shows
// the field's value now, writes the user's change through the binding, and
// follows the model's settings when they change elsewhere (setting a control
// from the model never writes back).
//
//   bindSwitch(*toggle, view.binding(&DriveSettings::notifyOnUploadDone));
//   bindMenu(*menu, view.binding(&DriveSettings::nudgeThresholdGB),
//            {{"10 GB", 10.0}, {"15 GB", 15.0}, …});

#include <QSignalBlocker>
#include <QString>

#include <utility>
#include <vector>

#include "Kit/PopUpMenu.h"
#include "Kit/SegmentedControl.h"
#include "Kit/Switch.h"
#include "Settings/SettingsView.h"

namespace hc::app {

inline void bindSwitch(Switch& control, SettingBinding<bool> binding) {
    auto show = [&control, binding] {
        const QSignalBlocker quiet(control);
        control.setChecked(binding.get());
    };
    show();
    QObject::connect(&control, &QAbstractButton::clicked, &control,
                     [binding](bool on) { binding.set(on); });
    QObject::connect(&binding.view().model(), &AppModel::changed, &control, show);
}

// A pop-up menu over `choices` (title, exact value), in order. A stored value
// among none of them shows no choice and stays stored until the user picks.
template <class T>
void bindMenu(PopUpMenu& menu, SettingBinding<T> binding,
              const std::vector<std::pair<QString, T>>& choices) {
    for (const auto& [title, value] : choices) menu.addChoice(title, QVariant::fromValue(value));
    auto show = [&menu, binding] { menu.setValue(QVariant::fromValue(binding.get())); };
    show();
    QObject::connect(&menu, &PopUpMenu::chosen, &menu,
                     [binding](const QVariant& value) { binding.set(value.value<T>()); });
    QObject::connect(&binding.view().model(), &AppModel::changed, &menu, show);
}

// A segmented control whose segment i stands for values[i].
template <class T>
void bindSegments(SegmentedControl& control, SettingBinding<T> binding, std::vector<T> values) {
    auto show = [&control, binding, values] {
        int index = -1;
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == binding.get()) index = static_cast<int>(i);
        }
        control.setCurrentIndex(index);
    };
    show();
    QObject::connect(&control, &SegmentedControl::activated, &control,
                     [binding, values](int index) {
                         if (index >= 0 && index < static_cast<int>(values.size())) {
                             binding.set(values[static_cast<size_t>(index)]);
                         }
                     });
    QObject::connect(&binding.view().model(), &AppModel::changed, &control, show);
}

}  // namespace hc::app
