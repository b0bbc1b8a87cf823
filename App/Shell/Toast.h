#pragma once

// The toast: a short plain text that shows for a few seconds just below the
// tray icon (over it, for a bar at the bottom; at the top right of the
// screen when there is no anchor), always within the screen's free area,
// clear of the open panel, and fades away by itself. Its window never takes the focus and lets
// clicks through; a new toast replaces the one on screen and restarts its time.

#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <optional>

#include "Shell/RoundedCorners.h"

namespace hc::app {

// The left edge of a box `width` wide centred under `anchor`.
int centredLeft(QRect anchor, int width);

// Whether `anchor` lies in the lower half of `area`, as an icon on a bar at
// the bottom of the screen does: windows then open over it, not under it.
bool anchorAtBottom(QRect anchor, QRect area);

// The top edge of a window `height` high, `gap` under `anchor` (or over it,
// for an anchor at the bottom), never over the bar the anchor lies in: the
// window stays within `area`, its top first when it is taller. Without an
// anchor, `gap` under the area's top.
int topBesideAnchor(std::optional<QRect> anchor, int height, QRect area, int gap);

class ToastWindow : public QWidget {
    Q_OBJECT
  public:
    ToastWindow();
    void setMessage(const QString& text);
    QString message() const { return label_->text(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* label_;
    RoundedCorners* corners_;
};

class ToastController : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds defaultHideAfter{2800};

    explicit ToastController(QObject* parent = nullptr);
    ~ToastController() override;

    // Shows `message` under `anchor` (screen coordinates; none puts it at the
    // top right of the primary screen's available area), clear of `avoid`
    // (the open panel's frame).
    void show(const QString& message, std::optional<QRect> anchor,
              std::optional<QRect> avoid = std::nullopt);

    // Where a toast of `size` goes for `anchor` within the available `area`:
    // under the anchor (over it, at the bottom), or, where that would cover
    // `avoid`, left of it, else on its far side from the anchor, else right
    // of it.
    static QPoint place(QSize size, std::optional<QRect> anchor, QRect area,
                        std::optional<QRect> avoid = std::nullopt);

    // The window, built by the first toast; null before.
    ToastWindow* window() const { return window_; }
    // How long a toast stays before it fades out (tests shorten it).
    void setHideAfter(std::chrono::milliseconds time) { hideAfter_ = time; }

  private:
    void fade(double to, int ms);

    ToastWindow* window_ = nullptr;
    QTimer hide_;
    QPointer<QPropertyAnimation> animation_;
    std::chrono::milliseconds hideAfter_ = defaultHideAfter;
};

}  // namespace hc::app
