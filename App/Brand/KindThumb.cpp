/*
 * Paints a small picture for a file or folder name, with the kind worked out from the name at each
 * paint and not stored. The static paint does the drawing and takes all it needs as arguments, so
 * it works on a painter with no widget behind it. The widget only holds a name, a folder flag and
 * a size, and its paintEvent passes them on. colors and symbolName are the two lookups that paint
 * joins for a file.
 */
#include "Brand/KindThumb.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Brand/Symbols.h"

namespace hc {

KindThumb::KindThumb(const QString& name, bool isFolder, QSizeF size, QWidget* parent)
    : QWidget(parent), name_(name), isFolder_(isFolder), size_(size) {
    // The hint is read from size_, which the initialiser list has already set. Later items never
    // change the size.
    setFixedSize(sizeHint());
}

void KindThumb::setItem(const QString& name, bool isFolder) {
    name_ = name;
    isFolder_ = isFolder;
    update();
}

std::pair<QColor, QColor> KindThumb::colors(FileKind kind) {
    auto rgb = [](float r, float g, float b) { return QColor::fromRgbF(r, g, b); };
    switch (kind) {
        case FileKind::video:
            return {rgb(0.91f, 0.71f, 0.56f), rgb(0.60f, 0.29f, 0.17f)};
        case FileKind::photo:
            return {rgb(0.66f, 0.79f, 0.74f), rgb(0.24f, 0.37f, 0.34f)};
        case FileKind::audio:
            return {rgb(0.78f, 0.77f, 0.85f), rgb(0.33f, 0.33f, 0.43f)};
        case FileKind::document:
            return {rgb(0.91f, 0.83f, 0.60f), rgb(0.54f, 0.42f, 0.13f)};
        case FileKind::other:
            break;
    }
    return {rgb(0.75f, 0.75f, 0.75f), rgb(0.42f, 0.42f, 0.42f)};
}

QString KindThumb::symbolName(FileKind kind) {
    switch (kind) {
        case FileKind::video:
            return QStringLiteral("film");
        case FileKind::photo:
            return QStringLiteral("photo");
        case FileKind::audio:
            return QStringLiteral("waveform");
        case FileKind::document:
            return QStringLiteral("doc.text");
        case FileKind::other:
            break;
    }
    return QStringLiteral("doc");
}

void KindThumb::paint(QPainter& painter, const QRectF& frame, const QString& name, bool isFolder,
                      const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A folder's name is not looked at, so a folder called "a.mov" still gets the folder symbol.
    if (isFolder) {
        const double side = 0.8 * frame.height();
        Symbols::paint(painter, QStringLiteral("folder.fill"),
                       QRectF(frame.center() - QPointF(side / 2, side / 2), QSizeF(side, side)),
                       palette.color(QPalette::Highlight));
    } else {
        const FileKind kind = FileKind::of(name.toStdString());
        const auto [first, second] = colors(kind);
        QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
        gradient.setColorAt(0, first);
        gradient.setColorAt(1, second);
        QPainterPath tile;
        tile.addRoundedRect(frame, 4, 4);
        painter.fillPath(tile, gradient);
        // A frame 40 high gives a symbol of side 18, from 11 to 29 down the tile.
        const double side = 0.45 * frame.height();
        Symbols::paint(painter, symbolName(kind),
                       QRectF(frame.center() - QPointF(side / 2, side / 2), QSizeF(side, side)),
                       QColor::fromRgbF(1, 1, 1, 0.9f), QFont::DemiBold);
    }
    painter.restore();
}

QSize KindThumb::sizeHint() const {
    // Rounded up so that a fractional size is not cut off: 35.5 becomes 36, while painting still
    // uses the exact 35.5.
    return {int(std::ceil(size_.width())), int(std::ceil(size_.height()))};
}

void KindThumb::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(QPointF(0, 0), size_), name_, isFolder_, palette());
}

}  // namespace hc
