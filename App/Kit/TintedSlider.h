#pragma once

// A continuous slider over [minimum, maximum]: a 4-point track, the part left
// of the knob tinted Brand::vermilionStrong, the rest the primary colour at
// 12 %, and a white 18-point knob. Optional labels for the two ends sit
// before and after the track, in the system font at 11 in the secondary
// colour.
//
// value() is what was last set or dragged to; a value set outside the range
// is kept as it is and drawn at the nearer end, and only the user's next move
// brings it into the range. Pressing starts an edit (editingChanged(true)),
// dragging emits valueChanged() for each new value, releasing ends the edit
// (editingChanged(false)). An arrow key moves by a hundredth of the range as
// one whole edit: start, new value, end.

#include <QString>
#include <QWidget>

namespace hc::app {

class TintedSlider : public QWidget {
    Q_OBJECT
  public:
    TintedSlider(double minimum, double maximum, QWidget* parent = nullptr);

    double minimum() const { return minimum_; }
    double maximum() const { return maximum_; }
    double value() const { return value_; }
    // Emits nothing.
    void setValue(double value);
    void setBoundLabels(const QString& minimumLabel, const QString& maximumLabel);
    const QString& minimumLabel() const { return minimumLabel_; }
    const QString& maximumLabel() const { return maximumLabel_; }
    bool editing() const { return editing_; }

    // The track between the labels, and the knob's centre for the current value.
    QRectF trackRect() const;
    QPointF knobCenter() const;
    // The value at horizontal position `x` (clamped to the range).
    double valueAt(double x) const;
    double opacity() const { return isEnabled() ? 1 : 0.5; }

    static constexpr double knobSide = 18;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    void valueChanged(double value);
    void editingChanged(bool editing);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void dragTo(double x);
    double labelWidth(const QString& text) const;

    double minimum_;
    double maximum_;
    double value_;
    QString minimumLabel_;
    QString maximumLabel_;
    bool editing_ = false;
};

}  // namespace hc::app
