/*
 * Lays out the recovery key page once, in paint(), and sends it to a PDF, a printer or a widget.
 * paint() works in page units and scales them to the device, so the same layout serves every
 * resolution. writePDF() and printTo() set up a Letter page without margins and pass the current
 * time as the created date. askSavePath() only picks a path and print() asks for a printer before
 * calling printTo(). RecoveryKeySheet shows the same page on screen.
 */
#include "Kit/RecoveryKeyDocument.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include "Brand/AppIconView.h"
#include "Brand/BrandFont.h"
#include "Brand/KeyFormat.h"
#include "Motion/AppClock.h"
#include "Support/Error.h"

namespace hc::app::RecoveryKeyDocument {

namespace {

constexpr double padding = 56;
constexpr double spacing = 18;

QColor grey(double white) {
    return QColor::fromRgbF(float(white), float(white), float(white));
}

// `font` sized to `units` of the page, whatever the device's resolution.
QFont sized(QFont font, double units, const QPainter& painter) {
    // Point sizes depend on the device's resolution, while paint() has already scaled the painter,
    // so the font must come out `units` pixels high before that scale. For 22 units this gives 22
    // points at 72 dpi, 16.5 at 96 and 1.32 at 1200. A device that reports no resolution counts as
    // 96.
    const int dpi = painter.device() ? painter.device()->logicalDpiY() : 96;
    font.setPointSizeF(units * 72.0 / (dpi > 0 ? dpi : 96));
    return font;
}

QFont monospaceSemibold(double units, const QPainter& painter) {
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setWeight(QFont::DemiBold);
    return sized(font, units, painter);
}

// Draws wrapped text at the top of `width` from (x, y); answers its height.
double drawBlock(QPainter& painter, double x, double y, double width, const QString& text,
                 int flags) {
    // The room is far higher than a page so that only the width limits the text, and the measured
    // height covers all wrapped lines.
    const QRectF room(x, y, width, 100000);
    const QRectF used = painter.boundingRect(room, flags, text);
    painter.drawText(QRectF(x, y, width, used.height()), flags, text);
    return used.height();
}

// The created date of a saved or printed page is the moment it is drawn, by AppClock.
QDateTime drawingTime() {
    return QDateTime::fromMSecsSinceEpoch(AppClock::nowMs());
}

}  // namespace

QString createdText(const QDateTime& created) {
    const QLocale locale;
    // Converted first, so that date and time are both the user's local ones, written in the
    // default locale's style.
    const QDateTime local = created.toLocalTime();
    return locale.toString(local.date(), QLocale::LongFormat) + QStringLiteral(" ") +
           locale.toString(local.time(), QLocale::ShortFormat);
}

void paint(QPainter& painter, const QString& key, const QString& email, const QDateTime& created) {
    // The scale, pens and fonts set below stay inside this save() and the restore() at the end, so
    // the caller's painter comes back as it was.
    painter.save();
    const double deviceWidth = painter.device() ? painter.device()->width() : pageWidth;
    // From here on all coordinates are page units: on a device twice as wide as pageWidth, one
    // unit covers two pixels. Only the width sets the scale, which keeps the proportions.
    const double scale = deviceWidth / pageWidth;
    painter.scale(scale, scale);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(QRectF(0, 0, pageWidth, pageHeight), Qt::white);

    const double x = padding;
    const double width = pageWidth - 2 * padding;
    // y is the top of the next block. Each block adds its own height and the gap after it, so a
    // longer text pushes down whatever follows.
    double y = padding;

    // The brand row: the icon at 40 and the name beside it, centred on it.
    AppIconView::paint(painter, QPointF(x, y), 40);
    painter.setPen(grey(0.1));
    painter.setFont(sized(BrandFont::archivo(22, 115, 700), 22, painter));
    // The name starts 52 in, past the 40-wide icon and a gap of 12, and the rectangle is as high
    // as the icon so that AlignVCenter centres the two on each other.
    painter.drawText(QRectF(x + 40 + 12, y, width - 52, 40), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Halcyra"));
    y += 40 + spacing;

    painter.setFont(sized(BrandFont::archivo(34, 120, 700), 34, painter));
    y += drawBlock(painter, x, y, width, QStringLiteral("Recovery key"), Qt::AlignLeft) + spacing;

    painter.setPen(grey(0.3));
    painter.setFont(sized(BrandFont::system(14), 14, painter));
    y += drawBlock(painter, x, y, width,
                   QStringLiteral("This key opens your encrypted files. Keep it somewhere safe "
                                  "and private. Halcyra can't see it or reset it."),
                   Qt::AlignLeft | Qt::TextWordWrap) +
         spacing;

    // The key box: its lines centred, 8 apart, 20 in from a 1-wide outline.
    painter.setPen(grey(0.1));
    painter.setFont(monospaceSemibold(24, painter));
    const QStringList lines = KeyFormat::twoLines(key).split(QLatin1Char('\n'));
    const double inner = width - 40;
    // Wrapping anywhere lets a line of the key that is too wide break even without a space,
    // instead of running out of the box.
    const int keyFlags = Qt::AlignHCenter | Qt::TextWrapAnywhere;
    // The height is measured with the same font, width and flags that drawBlock() uses below; if
    // they differ, the outline no longer fits the text.
    double textHeight = 0;
    for (const QString& line : lines) {
        textHeight += painter.boundingRect(QRectF(0, 0, inner, 100000), keyFlags, line).height();
    }
    textHeight += 8 * (lines.size() - 1);
    double lineY = y + 20;
    for (const QString& line : lines) {
        lineY += drawBlock(painter, x + 20, lineY, inner, line, keyFlags) + 8;
    }
    const double boxHeight = textHeight + 40;
    QPainterPath outline;
    // A 1-wide pen is centred on its path. Moved in by half a unit, the stroke covers x to x + 1
    // and stays inside the box.
    outline.addRoundedRect(QRectF(x + 0.5, y + 0.5, width - 1, boxHeight - 1), 12, 12);
    painter.setPen(QPen(grey(0.75), 1));
    // The outline is drawn after the key, so a filled shape would cover it.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
    y += boxHeight + spacing;

    painter.setPen(grey(0.3));
    painter.setFont(sized(BrandFont::system(12.5), 12.5, painter));
    const int flags = Qt::AlignLeft | Qt::TextWordWrap;
    y += drawBlock(painter, x, y, width, QStringLiteral("Account: ") + email, flags) + 6;
    y +=
        drawBlock(painter, x, y, width, QStringLiteral("Created: ") + createdText(created), flags) +
        6;
    drawBlock(painter, x, y, width,
              QStringLiteral("Use it when you sign in on a new computer, or after a reinstall. "
                             "Making a new key in Settings stops this one from working."),
              flags);
    painter.restore();
}

void writePDF(const QString& path, const QString& key, const QString& email) {
    // Written beside the target and moved over it, so a failed write leaves
    // no half document and an existing file is replaced whole.
    QSaveFile file(path);
    // The key opens the account: the file is the owner's alone, whatever the
    // umask or the mode of a file it replaces.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // Leaving before commit() drops the temporary file and leaves an existing target as it
        // was.
        throw Error("Couldn't save the recovery key: " + file.errorString().toStdString());
    }
    {
        // The block ends the writer's life before commit(), so the PDF is complete and nothing
        // writes to the file any more when it is closed and moved.
        QPdfWriter writer(&file);
        // At 72 dpi one device unit is one point, which makes a Letter page 612 by 792 units.
        writer.setResolution(72);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setTitle(QStringLiteral("Halcyra Recovery Key"));
        writer.setCreator(QStringLiteral("Halcyra"));
        QPainter painter;
        if (!painter.begin(&writer)) {
            file.cancelWriting();
            throw Error("Couldn't save the recovery key: the PDF could not be started.");
        }
        paint(painter, key, email, drawingTime());
        painter.end();
    }
    // Write errors met while painting surface here too: commit() then fails and the target isn't
    // replaced.
    if (!file.commit()) {
        throw Error("Couldn't save the recovery key: " + file.errorString().toStdString());
    }
}

void printTo(QPrinter& printer, const QString& key, const QString& email) {
    // With the whole sheet as the drawing area, the padding in paint() is the only margin, and the
    // device width it scales by is that of the paper.
    printer.setFullPage(true);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                      QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    QPainter painter;
    if (!painter.begin(&printer)) return;
    paint(painter, key, email, drawingTime());
    painter.end();
}

std::optional<QString> askSavePath(const QString& suggestedName) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A system without a documents folder falls back to the home folder.
    if (folder.isEmpty()) folder = QDir::homePath();
    // The window is brought forward first, as the dialog opens on top of it.
    if (QWidget* window = QApplication::activeWindow()) {
        window->raise();
        window->activateWindow();
    }
    const QString path = QFileDialog::getSaveFileName(
        QApplication::activeWindow(), QStringLiteral("Save Recovery Key"),
        QDir(folder).filePath(suggestedName), QStringLiteral("PDF (*.pdf)"));
    // A cancelled dialog gives an empty path, which callers see as nullopt.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void print(const QString& key, const QString& email) {
    // High resolution keeps the text sharp; the layout doesn't change, as paint() scales to the
    // printer's width.
    QPrinter printer(QPrinter::HighResolution);
    printer.setFullPage(true);
    QPrintDialog dialog(&printer, QApplication::activeWindow());
    // The dialog writes its choices into `printer`, so printTo() must come after it. Cancelling
    // prints nothing.
    if (dialog.exec() != QDialog::Accepted) return;
    printTo(printer, key, email);
}

}  // namespace hc::app::RecoveryKeyDocument

namespace hc::app {

RecoveryKeySheet::RecoveryKeySheet(QString key, QString email, QWidget* parent)
    : QWidget(parent), key_(std::move(key)), email_(std::move(email)) {
    // The sheet is fixed at the page's own size, so paint() draws it at a scale of 1.
    setFixedSize(sizeHint());
}

QSize RecoveryKeySheet::sizeHint() const {
    return QSize(int(RecoveryKeyDocument::pageWidth), int(RecoveryKeyDocument::pageHeight));
}

void RecoveryKeySheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The time is read again at each repaint, so the date on the sheet follows AppClock.
    RecoveryKeyDocument::paint(painter, key_, email_,
                               QDateTime::fromMSecsSinceEpoch(AppClock::nowMs()));
}

}  // namespace hc::app
