/*
 * Splits on dashes and counts the groups left, so an eight-group key with a trailing dash still
 * gives two lines.
 */
#include "Brand/KeyFormat.h"

#include <QStringList>

namespace hc::KeyFormat {

QString twoLines(const QString& key) {
    const QStringList pieces = key.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (pieces.size() != 8) return key;
    return pieces.mid(0, 4).join(QLatin1Char('-')) + QLatin1Char('\n') +
           pieces.mid(4, 4).join(QLatin1Char('-'));
}

}  // namespace hc::KeyFormat
