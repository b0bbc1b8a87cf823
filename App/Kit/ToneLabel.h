#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>

namespace hc::app {

// A label whose text colour follows the palette it is shown in: the primary
// label colour, the secondary one (primary at half opacity) or the error
// orange.
class ToneLabel : public QLabel {
    Q_OBJECT
  public:
    enum class Tone { primary, secondary, orange };
    ToneLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent = nullptr);
    Tone tone() const { return tone_; }
    // The text colour in the current palette.
    QColor textColor() const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void applyTone();
    Tone tone_;
    bool applying_ = false;
};

}  // namespace hc::app
