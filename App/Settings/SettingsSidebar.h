#pragma once

// The Settings window's sidebar, 210 wide on the primary colour at 3 %,
// padded 12: the account header (a 32-point Brand::charcoal circle with the
// e-mail's first character upper-cased in white, or "?" with nobody signed in,
// beside the e-mail or "Not signed in", cut in the middle when too long), one
// button per pane in the panes' order, space, and the footer "Halcyra
// Streaming " followed by the application's version.
//
// A pane button shows the pane's symbol in an 18-wide frame, its title, and
// for Recently Deleted only, while that list is not empty, the number of its
// items as a plain whole number. The chosen pane's button is filled with
// Brand::vermilionStrong with a white title and symbol and its count white at
// 80 %; the others are clear, with the title in the primary colour and symbol
// and count in the secondary one.

#include <QAbstractButton>
#include <QWidget>

#include <vector>

#include "Kit/Label.h"
#include "Settings/SettingsPane.h"

namespace hc::app {

class AppModel;

class SidebarButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit SidebarButton(SettingsPane pane, QWidget* parent = nullptr);

    SettingsPane pane() const { return pane_; }
    bool selected() const { return selected_; }
    void setSelected(bool on);
    // The count beside the title; empty for none.
    const QString& count() const { return count_; }
    void setCount(const QString& count);

    QColor fillColor() const;
    QColor titleColor() const;
    QColor symbolColor() const;
    QColor countColor() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    SettingsPane pane_;
    bool selected_ = false;
    QString count_;
};

class SettingsSidebar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int sidebarWidth = 210;

    SettingsSidebar(AppModel& model, SettingsPane selected, QWidget* parent = nullptr);

    void setSelected(SettingsPane pane);
    // Rereads the e-mail and the Recently Deleted count from the model.
    void refresh();

    const std::vector<SidebarButton*>& buttons() const { return buttons_; }
    SidebarButton* button(SettingsPane pane) const;
    // The avatar's letter and the header's text.
    QString avatarText() const;
    QString accountText() const;
    // The header's text as drawn at the sidebar's width.
    QString accountShownText() const;
    Label* footerLabel() const { return footer_; }
    // The footer's text for a version (the application's own when none).
    static QString footerText(const QString& version);

  signals:
    void paneChosen(hc::app::SettingsPane pane);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    AppModel& model_;
    class AccountHeader* header_;
    std::vector<SidebarButton*> buttons_;
    Label* footer_;
};

}  // namespace hc::app
