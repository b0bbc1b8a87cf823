#pragma once

// The application's own small set of symbols, drawn with QPainterPath so that
// they look the same on every machine. A symbol is drawn in a square box whose
// side is its point size (the em of the text it stands beside), centred in the
// rectangle it is given, in one colour. Names follow the texts that views use
// ("doc", "folder.fill", "checkmark", …); an unknown name draws nothing.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace hc::Symbols {

// Every name the set can draw.
QStringList names();
bool has(const QString& name);

// Draws `name` in the square of side min(box width, box height) centred in
// `box`. Heavier weights draw thicker strokes.
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color,
           QFont::Weight weight = QFont::Normal);

// `name` on a transparent square pixmap of `side` logical pixels at `dpr`.
QPixmap pixmap(const QString& name, double side, const QColor& color, double dpr,
               QFont::Weight weight = QFont::Normal);

}  // namespace hc::Symbols
