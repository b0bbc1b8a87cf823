#pragma once

// A thin vertical scroll bar laid over the right edge of a scroll area
// instead of beside it, so the area's content keeps its full width (the
// content's own padding leaves room for it). It mirrors the area's vertical
// scroll bar both ways and shows only while there is something to scroll.
// The area's own vertical bar is turned off.

#include <QScrollBar>

class QAbstractScrollArea;

namespace hc::app {

class OverlayScrollBar : public QScrollBar {
    Q_OBJECT
  public:
    static constexpr int barWidth = 10;
    static constexpr double thumbWidth = 6;

    explicit OverlayScrollBar(QAbstractScrollArea* area);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void place();
    void follow();

    QAbstractScrollArea* area_;
};

}  // namespace hc::app
