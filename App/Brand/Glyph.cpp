#include "Brand/Glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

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
            return {on, off, off, on, false};
        case GlyphState::empty:
            return {faint, faint, faint, faint, false};
        case GlyphState::full:
            return {1, on, 1, 1, false};
        case GlyphState::attention:
            return {1, 1, 1, 1, false};
    }
    return {1, 1, 1, 1, false};
}

void paint(QPainter& painter, GlyphState state, bool blinkOn, double size, const QColor& color) {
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
    outline.arcTo(QRectF(x1 - d, y0, d, d), 90, -90);
    outline.lineTo(x1, y1 - r);
    outline.arcTo(QRectF(x1 - d, y1 - d, d, d), 0, -90);
    outline.lineTo(x0 + r, y1);
    outline.arcTo(QRectF(x0, y1 - d, d, d), 270, -90);
    outline.lineTo(x0, y0 + r);
    outline.arcTo(QRectF(x0, y0, d, d), 180, -90);
    outline.closeSubpath();

    const double width = 1.5 * u;
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    if (l.dashed) {
        // Qt measures dash patterns in line widths.
        pen.setDashPattern({2.4 * u / width, 2.0 * u / width});
        pen.setDashOffset(0);
    }
    painter.strokePath(outline, pen);

    const struct {
        double x, y, alpha;
    } squares[] = {
        {4, 4, l.topLeft}, {9, 4, l.topRight}, {4, 9, l.bottomLeft}, {9, 9, l.bottomRight}};
    for (const auto& square : squares) {
        if (square.alpha <= 0) continue;
        QPainterPath path;
        path.addRoundedRect(QRectF(square.x * u, square.y * u, 4 * u, 4 * u), u, u);
        QColor fill = color;
        fill.setAlphaF(float(color.alphaF() * square.alpha));
        painter.fillPath(path, fill);
    }
    painter.restore();
}

QImage make(GlyphState state, bool blinkOn, double size, const QColor& color, double dpr) {
    const int side = int(std::ceil(size * dpr));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, state, blinkOn, size, color);
    return image;
}

QIcon icon(GlyphState state, bool blinkOn, const QColor& color) {
    return QIcon(new GlyphIconEngine(state, blinkOn, color));
}

}  // namespace GlyphImage

GlyphIconEngine::GlyphIconEngine(GlyphState state, bool blinkOn, QColor color)
    : state_(state), blinkOn_(blinkOn), color_(color) {}

void GlyphIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    const double side = std::min(rect.width(), rect.height());
    painter->save();
    painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
    GlyphImage::paint(*painter, state_, blinkOn_, side, color_);
    painter->restore();
}

QPixmap GlyphIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return scaledPixmap(size, mode, state, 1);
}

QPixmap GlyphIconEngine::scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) {
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), QIcon::Normal, QIcon::Off);
    return pixmap;
}

QIconEngine* GlyphIconEngine::clone() const {
    return new GlyphIconEngine(*this);
}

QString GlyphIconEngine::key() const {
    return QStringLiteral("HalcyraGlyph");
}

}  // namespace hc
