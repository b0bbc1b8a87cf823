/*
 * Draws plain text wrapped onto a limited number of lines and reports a height that fits them. The
 * wrapping is done in one place, which both the height and the painting call, so the lines
 * measured are the lines drawn. A new text or limit asks the layout for a new height, while a new
 * colour only repaints.
 */
#include "Kit/StreamingViewParts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

#include "Brand/Colors.h"

namespace hc::app {

LineLimitedText::LineLimitedText(const QString& text, const QFont& font, int maxLines,
                                 QWidget* parent)
    : QWidget(parent), text_(text), maxLines_(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedText::setText(const QString& text) {
    text_ = text;
    updateGeometry();
    update();
}

void LineLimitedText::setMaxLines(int lines) {
    maxLines_ = lines;
    updateGeometry();
    update();
}

void LineLimitedText::setColor(const QColor& color) {
    color_ = color;
    update();
}

QStringList LineLimitedText::lines(int width) const {
    QStringList out;
    if (width <= 0 || text_.isEmpty()) return out;
    QTextLayout layout(text_, font());
    QTextOption option;
    // A word longer than the line is broken inside instead of running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> made;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width must be set before the next createLine(), because it decides where this line
        // ends and the next begins.
        line.setLineWidth(width);
        made << line;
    }
    layout.endLayout();
    const QFontMetricsF metrics(font());
    for (int i = 0; i < made.size() && i < maxLines_; ++i) {
        const QTextLine& line = made[i];
        QString part = text_.mid(line.textStart(), line.textLength());
        if (i == maxLines_ - 1 && made.size() > maxLines_) {
            // The last line shown takes the rest of the text, cut to fit.
            part = metrics.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
        }
        out << part.trimmed();
    }
    return out;
}

int LineLimitedText::heightForWidth(int width) const {
    const QFontMetricsF metrics(font());
    // Empty text still takes the height of one line.
    const qsizetype count = std::max<qsizetype>(1, lines(width).size());
    return static_cast<int>(std::ceil(metrics.lineSpacing() * static_cast<double>(count)));
}

QSize LineLimitedText::sizeHint() const {
    const QFontMetricsF metrics(font());
    const int width = std::min(320, static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))));
    return {width, heightForWidth(std::max(width, 1))};
}

QSize LineLimitedText::minimumSizeHint() const {
    // The width may shrink to nothing, but the height keeps room for the lines that the current
    // width produces.
    return {0, heightForWidth(std::max(width(), 1))};
}

void LineLimitedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(color_ ? *color_ : Brand::secondary(palette()));
    const QFontMetricsF metrics(font());
    // drawText() places the baseline at y, so the first line starts one ascent below the top.
    double y = metrics.ascent();
    for (const QString& line : lines(width())) {
        painter.drawText(QPointF(0, y), line);
        y += metrics.lineSpacing();
    }
}

}  // namespace hc::app
