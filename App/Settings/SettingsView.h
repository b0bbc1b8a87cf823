#pragma once

// The Settings window's root view, 780 × 560: the sidebar (account header,
// the eight pane buttons, the version footer), a divider, and a scrolling
// content column with the pane's heading, the pane and the message line.
//
// The view holds the state every pane shares: the pane shown, the new
// recovery key, the three confirmation flags, the busy flag and the message
// line. Choosing another pane clears the message (choosing the shown one
// changes nothing) and builds that pane's view afresh. Each time the view
// comes on screen it asks the model to load the settings data.
//
// Panes are built by factories registered by pane (SettingsPanes.h); a pane
// without one shows its heading over an empty pane. Panes build their
// sections and rows with group() and row(), and edit one field of the user's
// settings through binding(): a write goes into the model first and is then
// saved whole to "settings.json" (also when the value did not change). A save
// that fails is logged and shown on the message line.

#include <QSize>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <optional>

#include "Model/AppModel.h"
#include "Session/SettingsStore.h"
#include "Settings/SettingsLayout.h"
#include "Settings/SettingsPane.h"

class QScrollArea;
class QScrollBar;
class QVBoxLayout;

namespace hc::app {

class SettingsSidebar;
class SettingsView;

// A two-way binding to one field of the model's settings.
template <class T>
class SettingBinding {
  public:
    SettingBinding(SettingsView& view, T DriveSettings::*field) : view_(&view), field_(field) {}
    // The field's value in the model's settings.
    T get() const;
    // Sets the field in a copy of the model's settings and writes the copy
    // (SettingsView::writeSettings).
    void set(T value) const;
    SettingsView& view() const { return *view_; }

  private:
    SettingsView* view_;
    T DriveSettings::*field_;
};

class SettingsView : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize windowSize{780, 560};
    static constexpr const char* saveFailedText = "Couldn't save your settings: ";

    explicit SettingsView(AppModel& model, SettingsPane pane = SettingsPane::general,
                          QWidget* parent = nullptr);

    AppModel& model() const { return model_; }

    // ---- shared state ----
    SettingsPane pane() const { return pane_; }
    // What the sidebar buttons call.
    void setPane(SettingsPane pane);
    const std::optional<QString>& newRecoveryKey() const { return newRecoveryKey_; }
    void setNewRecoveryKey(std::optional<QString> key);
    bool confirmRotate() const { return confirmRotate_; }
    void setConfirmRotate(bool on);
    bool confirmSignOut() const { return confirmSignOut_; }
    void setConfirmSignOut(bool on);
    bool confirmEmpty() const { return confirmEmpty_; }
    void setConfirmEmpty(bool on);
    bool busy() const { return busy_; }
    void setBusy(bool on);
    // The line under the pane; none hides it.
    const std::optional<QString>& message() const { return message_; }
    void setMessage(std::optional<QString> text);

    // ---- building blocks of the panes ----
    static SettingsGroup* group(const std::optional<QString>& heading,
                                std::initializer_list<QWidget*> rows = {});
    static SettingsRow* row(const QString& title, const std::optional<QString>& detail, bool first,
                            QWidget* trailing = nullptr);
    template <class T>
    SettingBinding<T> binding(T DriveSettings::*field) {
        return SettingBinding<T>(*this, field);
    }
    // Puts `settings` into the model, then saves them whole; a failed save
    // (logged by the store) is shown on the message line.
    void writeSettings(const DriveSettings& settings);

    // ---- parts, for the window and tests ----
    SettingsSidebar* sidebar() const { return sidebar_; }
    QWidget* content() const { return content_; }
    Label* headingLabel() const { return heading_; }
    Label* messageLabel() const { return messageLabel_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The column's scroll bar, over its right padding.
    QScrollBar* scrollBar() const { return scrollBar_; }

  signals:
    // The pane shown changed (after its view was built).
    void paneChanged(hc::app::SettingsPane pane);
    // A flag, the busy state, the message or the new recovery key changed.
    void stateChanged();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void buildContent();

    AppModel& model_;
    SettingsPane pane_;
    std::optional<QString> newRecoveryKey_;
    bool confirmRotate_ = false;
    bool confirmSignOut_ = false;
    bool confirmEmpty_ = false;
    bool busy_ = false;
    std::optional<QString> message_;

    SettingsSidebar* sidebar_;
    QScrollArea* scroll_;
    QScrollBar* scrollBar_;
    QVBoxLayout* column_;
    Label* heading_;
    QWidget* content_ = nullptr;
    Label* messageLabel_;
};

template <class T>
T SettingBinding<T>::get() const {
    return view_->model().settings().*field_;
}

template <class T>
void SettingBinding<T>::set(T value) const {
    DriveSettings copy = view_->model().settings();
    copy.*field_ = std::move(value);
    view_->writeSettings(copy);
}

}  // namespace hc::app
