/*
 * Builds fonts from sizes in logical pixels and falls back to the system font when the brand
 * family does not resolve. archivo() triggers the one-time registration, lets familyFor() turn the
 * width into a family name, and passes that to lookup(), which checks what Qt matched.
 */
#include "Brand/BrandFont.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hc::BrandFont {

namespace {

// Layout units are logical pixels; a Qt point is 96/72 of them.
double pointSize(double pixels) {
    return pixels * 72.0 / 96.0;
}

}  // namespace

bool registerFiles(const QStringList& paths) {
    bool found = false;
    for (const QString& path : paths) {
        if (!QFile::exists(path)) continue;
        found = true;
        QFontDatabase::addApplicationFont(path);  // a failure still leaves the file found
    }
    return found;
}

bool registered() {
    // The static's initialiser runs on the first call only, and its answer is kept, so a false is
    // not retried later.
    static const bool flag = [] {
        QStringList paths;
        for (int width : widths) paths << QStringLiteral(":/fonts/Archivo-%1-Bold.ttf").arg(width);
        return registerFiles(paths);
    }();
    return flag;
}

QString familyFor(double width) {
    int best = widths.front();
    for (int w : widths) {
        // The strict comparison lets the earlier, narrower width win a tie: 113.5 is 1.5 away from
        // both 112 and 115 and gives 112.
        if (std::abs(w - width) < std::abs(best - width)) best = w;
    }
    return QStringLiteral("Archivo %1").arg(best);
}

QFont system(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(pointSize(size));
    font.setWeight(weight);
    return font;
}

double pixels(const QFont& font) {
    // A font sized in points reports a pixel size of -1, so its points are converted: 9.75 gives
    // 13.
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
}

QFont lookup(const QString& family, double size, double weight) {
    QFont font(family);
    font.setPointSizeF(pointSize(size));
    font.setWeight(QFont::Weight(std::clamp(int(std::lround(weight)), 1, 1000)));
    // QFont keeps the name it was asked for even when no such family exists; QFontInfo tells which
    // family was really matched.
    if (QFontInfo(font).family().toLower().startsWith(QLatin1String("archivo"))) return font;
    QFont fallback = system(size, weight >= 650 ? QFont::Bold : QFont::DemiBold);
    fallback.setStretch(QFont::Expanded);
    return fallback;
}

QFont archivo(double size, double width, double weight) {
    registered();
    return lookup(familyFor(width), size, weight);
}

}  // namespace hc::BrandFont
