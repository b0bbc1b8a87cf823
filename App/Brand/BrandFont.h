#pragma once

// The brand typeface, Archivo, and the system font, at sizes given in the
// layout's units (logical pixels; Qt's point sizes are taken at 96 dpi).
//
// Qt cannot set variation axes, so the widths the application uses are static
// instances compiled into the application (":/fonts/Archivo-<width>-Bold.ttf"),
// each its own family "Archivo <width>", weight 700. archivo() picks the
// instance whose width is nearest the one asked for. When the brand font is
// not available, the system font stands in at the same size, expanded, bold
// for a weight of 650 or more and semibold below.

#include <QFont>
#include <QString>
#include <QStringList>
#include <array>

namespace hc::BrandFont {

// The widths of the committed instances.
inline constexpr std::array<int, 3> widths{112, 115, 120};

// Registers the built-in instances once per process (on first read) and
// answers whether they were found. Needs a QGuiApplication.
bool registered();

// The brand typeface at `size`, `width` (wdth axis) and `weight` (wght axis).
QFont archivo(double size, double width, double weight);

// The system font at `size` and `weight`.
QFont system(double size, QFont::Weight weight = QFont::Normal);

// The size of `font` in layout units (the inverse of the sizes above).
double pixels(const QFont& font);

// What registered() does, for the given font files: registers each one that
// exists with the font database, and answers whether any file was found
// (a failed registration of a found file still counts as found).
bool registerFiles(const QStringList& paths);

// The lookup behind archivo(): `family` at `size` and `weight` when the font
// database resolves it to a family that begins with "archivo", else the
// expanded system font.
QFont lookup(const QString& family, double size, double weight);

// Family name of the instance nearest `width`: "Archivo 112" and so on.
QString familyFor(double width);

}  // namespace hc::BrandFont
