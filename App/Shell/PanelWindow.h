#pragma once

// The panel: a frameless tool window, 384 wide, that stays on top, whose
// height follows its content (at least 200 when it opens) with its top edge
// fixed (its bottom edge, over an icon at the bottom). Escape hides it at once;
// losing the focus it was given since it opened asks for it to close.
// Files dropped on it are handed on for upload (a tray icon takes no drops on
// Linux, so the panel is the drop target).

#include <QList>
#include <QUrl>
#include <QWidget>

#include "Shell/RoundedCorners.h"

namespace hc::app {

class PanelWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int width = 384;
    static constexpr int minimumOpenHeight = 200;

    PanelWindow();

    // Replaces the content (the panel takes ownership).
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // The content's height for the panel's width.
    int contentHeight() const;
    // Keeps the bottom edge fixed as the height follows the content, instead
    // of the top: a panel that opened over an icon on a bar at the bottom.
    void setBottomFixed(bool on) { bottomFixed_ = on; }

  signals:
    // The panel lost activation to another window or application.
    void deactivated();
    // Escape reached the panel.
    void escaped();
    void filesDropped(QList<QUrl> files);
    void dropHover(bool over);

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void followContentHeight();
    QWidget* content_ = nullptr;
    RoundedCorners* corners_;
    // The X server has given this opening of the panel the input focus.
    bool focusedSinceShown_ = false;
    bool bottomFixed_ = false;
};

}  // namespace hc::app
