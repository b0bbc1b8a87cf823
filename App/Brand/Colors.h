#pragma once

// The brand's named colours. Fixed colours are opaque sRGB. Adaptive colours
// are a light and a dark triple, chosen by the palette the view draws with:
// dark when the palette's window colour is dark (Qt 6.4 offers no colour
// scheme hint, so the window's lightness decides). The "primary" colours are
// black (light) or white (dark) at an opacity.

#include <QColor>
#include <QPalette>

class QWidget;

namespace hc::Brand {

// True when `palette` is a dark one (window lightness below the middle).
bool isDark(const QPalette& palette);

struct AdaptiveColor {
    QColor light;
    QColor dark;

    QColor in(const QPalette& palette) const { return isDark(palette) ? dark : light; }
    QColor in(const QWidget* widget) const;
};

// The system's primary label colour (black in light, white in dark) at `opacity`.
QColor primary(const QPalette& palette, double opacity);
// The secondary label colour: the primary colour at half opacity.
QColor secondary(const QPalette& palette);

inline const QColor vermilion = QColor::fromRgbF(0.831f, 0.314f, 0.169f);
inline const QColor vermilionStrong = QColor::fromRgbF(0.722f, 0.251f, 0.110f);
inline const QColor vermilionHover = QColor::fromRgbF(0.639f, 0.216f, 0.082f);
inline const QColor charcoal = QColor::fromRgbF(0.110f, 0.114f, 0.106f);

inline const AdaptiveColor accentText{QColor::fromRgbF(0.722f, 0.251f, 0.110f),
                                      QColor::fromRgbF(0.941f, 0.478f, 0.322f)};
inline const AdaptiveColor accentFill{QColor::fromRgbF(0.831f, 0.314f, 0.169f),
                                      QColor::fromRgbF(0.878f, 0.376f, 0.227f)};
inline const AdaptiveColor band{QColor::fromRgbF(0.110f, 0.114f, 0.106f),
                                QColor::fromRgbF(0.945f, 0.945f, 0.933f)};
inline const AdaptiveColor bandInk{QColor::fromRgbF(0.957f, 0.957f, 0.945f),
                                   QColor::fromRgbF(0.110f, 0.114f, 0.106f)};
inline const AdaptiveColor macCell{QColor::fromRgbF(0, 0, 0, 0.82f),
                                   QColor::fromRgbF(1, 1, 1, 0.82f)};
inline const AdaptiveColor emptyCell{QColor::fromRgbF(0, 0, 0, 0.10f),
                                     QColor::fromRgbF(1, 1, 1, 0.10f)};
inline const AdaptiveColor hairline{QColor::fromRgbF(0, 0, 0, 0.10f),
                                    QColor::fromRgbF(1, 1, 1, 0.10f)};
// The system orange: warnings and error lines.
inline const AdaptiveColor warningOrange{QColor::fromRgbF(1.0f, 0.584f, 0.0f),
                                         QColor::fromRgbF(1.0f, 0.624f, 0.039f)};
inline const AdaptiveColor subtleFill{QColor::fromRgbF(0, 0, 0, 0.05f),
                                      QColor::fromRgbF(1, 1, 1, 0.05f)};

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, double opacity);

}  // namespace hc::Brand
