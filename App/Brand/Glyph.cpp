/*
 * Turns a state and a blink phase into the drawn glyph. look() reduces them to four alphas and a
 * dash flag, inkFor() picks the colours, and the paint() overload that takes a GlyphInk does all
 * the drawing. make() renders that once into an image, while icon() hands the same inputs to an
 * engine that paints again for the size asked. The overloads that take a plain colour wrap it in a
 * rimless ink and forward.
 */
#include "Brand/Glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <utility>

namespace hc {

namespace GlyphStates {

QString rawValue(GlyphState state) {
    switch (state) {
        case GlyphState::synced:
            return QStringLiteral("synced");
        case GlyphState::uploading:
            return QStringLiteral("uploading");
        case GlyphState::paused:
            return QStringLiteral("paused");
        case GlyphState::offline:
            return QStringLiteral("offline");
        case GlyphState::loading:
            return QStringLiteral("loading");
        case GlyphState::empty:
            return QStringLiteral("empty");
        case GlyphState::full:
            return QStringLiteral("full");
        case GlyphState::attention:
            return QStringLiteral("attention");
    }
    return {};
}

std::optional<GlyphState> fromRawValue(const QString& raw) {
    for (GlyphState state : all) {
        // Searching through rawValue() keeps the names in one place. A new state must also be
        // listed in `all`, or its name will not be found here.
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

}  // namespace GlyphStates

namespace GlyphImage {

namespace {
constexpr double faint = 0.25;
}

Look look(GlyphState state, bool blinkOn) {
    // The two values are opposite phases: 1 and 0.25 when blinkOn is true, swapped when it is
    // false. A state that uses neither looks the same in both phases.
    const double on = blinkOn ? 1 : faint, off = blinkOn ? faint : 1;
    switch (state) {
        case GlyphState::synced:
            return {faint, faint, 1, 1, false};
        case GlyphState::uploading:
            return {on, faint, 1, 1, false};
        case GlyphState::paused:
            return {0, 0, 1, 1, false};
        case GlyphState::offline:
            return {faint, faint, 0.55, 0.55, true};
        case GlyphState::loading:
            // The diagonals alternate: top left and bottom right are solid while the other two are
            // faint, then the reverse.
            return {on, off, off, on, false};
        case GlyphState::empty:
            return {faint, faint, faint, faint, false};
        case GlyphState::full:
            return {1, on, 1, 1, false};
        case GlyphState::attention:
            return {1, 1, 1, 1, false};
    }
    // Reached only by a value outside the enumeration, which is drawn like `attention`.
    return {1, 1, 1, 1, false};
}

GlyphInk inkFor(BarTone tone) {
    switch (tone) {
        case BarTone::light:
            return {Qt::black};
        case BarTone::dark:
            return {Qt::white};
        case BarTone::unknown:
            break;
    }
    return {Qt::black, Qt::white};
}

GlyphInk inkFor(BarTone tone, const QPalette& palette) {
    if (tone != BarTone::unknown) return inkFor(tone);
    if (palette.color(QPalette::Window).lightness() < 128) return {Qt::white, Qt::black};
    // The tone is still unknown at this point, so this gives black with a white rim.
    return inkFor(tone);
}

void paint(QPainter& painter, GlyphState state, bool blinkOn, double size, const QColor& color) {
    paint(painter, state, blinkOn, size, GlyphInk{color});
}

void paint(QPainter& painter, GlyphState state, bool blinkOn, double size, const GlyphInk& ink) {
    const double u = size / 17.0;
    const Look l = look(state, blinkOn);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // The outline, built by hand so that a dash pattern starts at a known place.
    const double x0 = 0.75 * u, y0 = 0.75 * u, x1 = x0 + 15.5 * u, y1 = y0 + 15.5 * u;
    const double r = 4 * u, d = 2 * r;
    QPainterPath outline;
    outline.moveTo(x0 + r, y0);
    outline.lineTo(x1 - r, y0);
    // Qt measures arc angles anticlockwise from three o'clock, so a sweep of -90 runs clockwise.
    // Each arc starts where the line before it ends; another start angle would make arcTo() add a
    // connecting line.
    outline.arcTo(QRectF(x1 - d, y0, d, d), 90, -90);
    outline.lineTo(x1, y1 - r);
    outline.arcTo(QRectF(x1 - d, y1 - d, d, d), 0, -90);
    outline.lineTo(x0 + r, y1);
    outline.arcTo(QRectF(x0, y1 - d, d, d), 270, -90);
    outline.lineTo(x0, y0 + r);
    outline.arcTo(QRectF(x0, y0, d, d), 180, -90);
    outline.closeSubpath();

    // Half of the stroke falls outside the path, which spans 0.75u to 16.25u, so the ink fills the
    // square from 0 to 17u exactly.
    const double width = 1.5 * u;
    // Serves both the rim and the ink, whose widths differ. Dividing by the pen's own width keeps
    // the dashes equally long: at size 17 a width of 1.5 gives 1.6 and a width of 3 gives 0.8,
    // both 2.4 units. Flat caps add nothing to the dash ends, so the two sets line up.
    auto outlinePen = [&](const QColor& color, double penWidth) {
        QPen pen(color, penWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        if (l.dashed) {
            // Qt measures dash patterns in line widths.
            pen.setDashPattern({2.4 * u / penWidth, 2.0 * u / penWidth});
            pen.setDashOffset(0);
        }
        return pen;
    };
    auto faded = [](QColor color, double alpha) {
        color.setAlphaF(float(color.alphaF() * alpha));
        return color;
    };

    const struct {
        double x, y, alpha;
    } squares[] = {
        {4, 4, l.topLeft}, {9, 4, l.topRight}, {4, 9, l.bottomLeft}, {9, 9, l.bottomRight}};
    QPainterPath squarePaths[4];
    for (int i = 0; i < 4; ++i) {
        squarePaths[i].addRoundedRect(QRectF(squares[i].x * u, squares[i].y * u, 4 * u, 4 * u), u,
                                      u);
    }

    // The rim goes under every shape first, so that no rim covers ink.
    if (ink.rim.alpha() > 0) {
        // At least a device pixel, so that small icons keep a rim that shows.
        const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1;
        // At size 22, 0.75u is about 0.97: on a display with ratio 1 the full pixel wins, and at
        // ratio 2 the 0.97 beats the half unit that makes one device pixel.
        const double rim = std::max(0.75 * u, 1 / dpr);
        // A stroke is centred on its path, so twice the rim is added to show one rim on each side
        // of the line.
        painter.strokePath(outline, outlinePen(ink.rim, width + 2 * rim));
        for (int i = 0; i < 4; ++i) {
            if (squares[i].alpha <= 0) continue;
            // The squares are filled, not stroked, so half of this pen lies outside the edge as
            // the rim. The inner half lies under the fill drawn later and shows through it where
            // the alpha is below 1.
            painter.strokePath(squarePaths[i], QPen(faded(ink.rim, squares[i].alpha), 2 * rim));
        }
    }
    painter.strokePath(outline, outlinePen(ink.color, width));
    for (int i = 0; i < 4; ++i) {
        if (squares[i].alpha <= 0) continue;
        painter.fillPath(squarePaths[i], faded(ink.color, squares[i].alpha));
    }
    painter.restore();
}

QImage make(GlyphState state, bool blinkOn, double size, const QColor& color, double dpr) {
    return make(state, blinkOn, size, GlyphInk{color}, dpr);
}

QImage make(GlyphState state, bool blinkOn, double size, const GlyphInk& ink, double dpr) {
    // Rounds up so that a fractional product loses no edge: 22 at a ratio of 1.25 is 27.5 and
    // gives 28 pixels.
    const int side = int(std::ceil(size * dpr));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // Must be set before the painter opens, so that it works in logical units; paint() also reads
    // the ratio back from the device for the rim's minimum.
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, state, blinkOn, size, ink);
    return image;
}

QIcon icon(GlyphState state, bool blinkOn, const QColor& color) {
    return icon(state, blinkOn, GlyphInk{color});
}

QIcon icon(GlyphState state, bool blinkOn, const GlyphInk& ink) {
    // The icon takes ownership of the engine.
    return QIcon(new GlyphIconEngine(state, blinkOn, ink));
}

}  // namespace GlyphImage

GlyphIconEngine::GlyphIconEngine(GlyphState state, bool blinkOn, GlyphInk ink)
    : state_(state), blinkOn_(blinkOn), ink_(std::move(ink)) {}

void GlyphIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    // The shorter side decides and the rest is split evenly: in a rectangle of 32 by 22 the glyph
    // is 22 wide and starts 5 from the left. Mode and state are ignored, so a disabled icon looks
    // the same.
    const double side = std::min(rect.width(), rect.height());
    painter->save();
    painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
    GlyphImage::paint(*painter, state_, blinkOn_, side, ink_);
    painter->restore();
}

QPixmap GlyphIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return scaledPixmap(size, mode, state, 1);
}

QPixmap GlyphIconEngine::scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) {
    // The pixmap holds size times scale device pixels, and the ratio set next lets paint() keep
    // working in the units of `size`: 22 at scale 2 makes 44 pixels, still addressed as 22.
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), QIcon::Normal, QIcon::Off);
    return pixmap;
}

QIconEngine* GlyphIconEngine::clone() const {
    // The copy carries state, blink phase and ink, and belongs to the caller.
    return new GlyphIconEngine(*this);
}

QString GlyphIconEngine::key() const {
    return QStringLiteral("HalcyraGlyph");
}

}  // namespace hc
