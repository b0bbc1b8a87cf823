#pragma once

// The recovery key page: one US Letter page (612 × 792 points) with the key,
// the account's e-mail address, when the page was drawn and what the key is
// for. One painter function draws it on screen (RecoveryKeySheet), into a PDF
// and onto a printer, always black on white.

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;
class QPrinter;

namespace hc::app {

namespace RecoveryKeyDocument {

inline constexpr double pageWidth = 612;
inline constexpr double pageHeight = 792;

// Paints the page into the painter's device, scaled so that the page's 612
// points fill the device's width.
void paint(QPainter& painter, const QString& key, const QString& email, const QDateTime& created);

// The "Created: " line's date and time in the locale's long date and short
// time forms.
QString createdText(const QDateTime& created);

// Writes the page, drawn now, as a one-page PDF to `path`, replacing any file
// there. Throws hc::Error with the reason when it can't be written.
void writePDF(const QString& path, const QString& key, const QString& email);

// Prints the page, drawn now, on `printer` with zero margins.
void printTo(QPrinter& printer, const QString& key, const QString& email);

// The save dialog, starting at `suggestedName` in the documents folder; none
// when cancelled.
std::optional<QString> askSavePath(const QString& suggestedName);

// The print dialog; prints when the user agrees.
void print(const QString& key, const QString& email);

}  // namespace RecoveryKeyDocument

// The page as a widget of 612 × 792, drawn at the time of each paint.
class RecoveryKeySheet : public QWidget {
    Q_OBJECT
  public:
    RecoveryKeySheet(QString key, QString email, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString key_;
    QString email_;
};

}  // namespace hc::app
