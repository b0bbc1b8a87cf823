#pragma once

// A segmented control: segments side by side in a rounded track (the
// primary colour at 6 %, radius 7), of equal width when every title fits an
// equal share, else each as wide as its title and padding with the rest
// shared equally, and only when even that does not fit, narrowed in
// proportion with their titles cut at the end. The chosen segment is raised on a pill
// (the base colour with a faint edge) and its title is medium weight; the
// others are plain. Titles are in the system font at 13. No segment is chosen
// while the current index is -1 (a stored value among none of the segments).
// A click or the arrow keys choose a segment and emit activated(); setting the
// index in code emits nothing.

#include <QStringList>
#include <QWidget>

#include <vector>

namespace hc::app {

class SegmentedControl : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentedControl(QStringList titles, QWidget* parent = nullptr);

    const QStringList& titles() const { return titles_; }
    int count() const { return static_cast<int>(titles_.size()); }
    int currentIndex() const { return current_; }
    // An index outside 0…count()-1 chooses none.
    void setCurrentIndex(int index);

    // The rectangle of segment `index` in the widget.
    QRectF segmentRect(int index) const;
    // The segment under `pos`; -1 for none.
    int segmentAt(QPointF pos) const;
    // The title of segment `index` as drawn: cut at the end when the segment
    // is too narrow for it and its padding.
    QString shownTitle(int index) const;
    double opacity() const { return isEnabled() ? 1 : 0.5; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // The user chose segment `index` (also when it was chosen already).
    void activated(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void choose(int index);
    // Each title's width with its padding, in the chosen weight.
    std::vector<double> neededWidths() const;
    std::vector<double> segmentWidths() const;
    QFont titleFont(int index) const;

    QStringList titles_;
    int current_ = -1;
};

}  // namespace hc::app
