#pragma once

// The tray glyph: a small square "room" of four squares inside a rounded
// outline, drawn on a design grid of 17 units (u = size / 17), origin at the
// top left:
// - outline: rounded rectangle at (0.75u, 0.75u), 15.5u square, radius 4u,
//   line width 1.5u, opaque; dashed for `offline` (2.4u on, 2.0u off, phase 0,
//   the path starting at the left end of the top edge's straight part and
//   running clockwise);
// - squares 4u with radius 1u at (4u, 4u), (9u, 4u), (4u, 9u), (9u, 9u) (top
//   left, top right, bottom left, bottom right), each at the alpha its state
//   gives (0 draws nothing).
// Three states blink by alternating two drawings (`blinkOn`). Only the alpha
// carries meaning: everything is drawn in one ink colour, optionally with a
// rim of a second colour around every shape (see GlyphInk).

#include <QColor>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QPalette>
#include <QString>
#include <array>
#include <optional>

namespace hc {

enum class GlyphState { synced, uploading, paused, offline, loading, empty, full, attention };

namespace GlyphStates {
inline constexpr std::array<GlyphState, 8> all{
    GlyphState::synced,  GlyphState::uploading, GlyphState::paused, GlyphState::offline,
    GlyphState::loading, GlyphState::empty,     GlyphState::full,   GlyphState::attention};
// The case name; and the state of a case name (nothing for an unknown one).
QString rawValue(GlyphState state);
std::optional<GlyphState> fromRawValue(const QString& raw);
}  // namespace GlyphStates

// Whether the bar the tray icon sits on is light or dark, as far as the
// desktop says.
enum class BarTone { light, dark, unknown };

// How the glyph is inked. No system tints a tray icon on Linux to suit its
// bar, so the application does: the bar's own foreground where the desktop
// says whether the bar is light or dark (black on a light bar, white on a
// dark one); where nothing says, one colour with a rim of the other around
// every shape, which shows on light and dark bars alike. The rim is 0.75u
// wide (at least a device pixel) on each side of a shape's edge, drawn under
// every shape at that shape's alpha.
struct GlyphInk {
    QColor color;
    QColor rim = Qt::transparent;  // transparent: no rim
};

namespace GlyphImage {

// The ink for a bar of `tone`; where nothing says, black with a white rim.
GlyphInk inkFor(BarTone tone);
// The same, but where nothing says, the application's `palette` picks the
// colour: white with a black rim for a dark palette. A palette is the
// application's colours, not the bar's, so it is only a guess and the rim
// stays.
GlyphInk inkFor(BarTone tone, const QPalette& palette);

// The alphas of the four squares and the outline's style for a state.
struct Look {
    double topLeft, topRight, bottomLeft, bottomRight;
    bool dashed;
};
Look look(GlyphState state, bool blinkOn);

// Draws the glyph into the square `size` × `size` at the painter's origin.
void paint(QPainter& painter, GlyphState state, bool blinkOn, double size, const QColor& color);
void paint(QPainter& painter, GlyphState state, bool blinkOn, double size, const GlyphInk& ink);
// The glyph on a transparent image of `size` logical pixels at `dpr`.
QImage make(GlyphState state, bool blinkOn, double size, const QColor& color = Qt::black,
            double dpr = 1);
QImage make(GlyphState state, bool blinkOn, double size, const GlyphInk& ink, double dpr = 1);
// An icon that draws the glyph sharp at whatever size it is asked for.
QIcon icon(GlyphState state, bool blinkOn, const QColor& color);
QIcon icon(GlyphState state, bool blinkOn, const GlyphInk& ink);

}  // namespace GlyphImage

// The icon engine behind GlyphImage::icon(): paints the glyph centred in the
// asked rectangle, at its full side, in its ink.
class GlyphIconEngine : public QIconEngine {
  public:
    GlyphIconEngine(GlyphState state, bool blinkOn, GlyphInk ink);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override;
    QIconEngine* clone() const override;
    QString key() const override;

  private:
    GlyphState state_;
    bool blinkOn_;
    GlyphInk ink_;
};

}  // namespace hc
