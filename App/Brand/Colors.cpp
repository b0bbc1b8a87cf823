/*
 * Colours are resolved against a palette when they are asked for, with isDark() making the light
 * or dark choice.
 */
#include "Brand/Colors.h"

#include <QWidget>

namespace hc::Brand {

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor AdaptiveColor::in(const QWidget* widget) const {
    return in(widget->palette());
}

QColor primary(const QPalette& palette, double opacity) {
    return isDark(palette) ? QColor::fromRgbF(1, 1, 1, float(opacity))
                           : QColor::fromRgbF(0, 0, 0, float(opacity));
}

QColor secondary(const QPalette& palette) {
    return primary(palette, 0.5);
}

QColor withOpacity(QColor color, double opacity) {
    // The alpha is multiplied, not replaced: a colour at 0.82 with opacity 0.5 ends at 0.41.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

}  // namespace hc::Brand
