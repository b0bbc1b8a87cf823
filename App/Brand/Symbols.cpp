/*
 * Draws symbols by name from vector paths. One table maps each name to a function that draws on a
 * fixed square grid with y pointing down. paint looks up the name, moves and scales the painter so
 * that the grid fills the middle of the asked box, and hands the function a Pen with the painter,
 * the colour and a line width chosen from the font weight. pixmap sends the same drawing to a
 * transparent image. names and has read the same table, so a new entry is enough to make a symbol
 * known everywhere.
 */
#include "Brand/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <functional>
#include <map>

namespace hc::Symbols {

namespace {

// Every drawing works on a 24 × 24 design grid; `line` is the stroke width
// in grid units for the asked weight.
struct Pen {
    // Borrowed from the caller of paint; a Pen is made for one drawing and must not outlive it.
    QPainter& p;
    QColor color;
    double line;

    // Round caps and joins reach half a line width beyond the path, up to 1.15 units at the
    // heaviest weight. A path that comes closer than that to the grid's edge would spill out of
    // the box.
    void stroke(const QPainterPath& path) const {
        p.strokePath(path, QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    void fill(const QPainterPath& path) const { p.fillPath(path, color); }
    // The area a stroke of `path` covers.
    QPainterPath outline(const QPainterPath& path) const {
        // Only the width, cap and join shape the result; the black has no effect. The area matches
        // what stroke would paint, so a mark can be cut out of a filled shape at the same weight.
        return QPainterPathStroker(
                   QPen(Qt::black, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin))
            .createStroke(path);
    }
    // Fills `path` with `holes` cut out, so that the symbol shows the
    // background through them whatever lies below.
    void fillCut(const QPainterPath& path, const QPainterPath& holes) const {
        fill(path.subtracted(holes));
    }
};

QPainterPath roundedRect(double x, double y, double w, double h, double r) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), r, r);
    return path;
}

QPainterPath page(bool withCorner) {
    QPainterPath path;
    path.moveTo(14, 3);
    path.lineTo(7, 3);
    path.quadTo(5, 3, 5, 5);
    path.lineTo(5, 19);
    path.quadTo(5, 21, 7, 21);
    path.lineTo(17, 21);
    path.quadTo(19, 21, 19, 19);
    path.lineTo(19, 8);
    // Closing draws the slanted edge from (19, 8) back to (14, 3), where the corner is folded.
    path.closeSubpath();
    if (withCorner) {
        // The fold is a second, open subpath: its two lines meet the slanted edge at both ends and
        // complete a small triangle.
        path.moveTo(14, 3);
        path.lineTo(14, 8);
        path.lineTo(19, 8);
    }
    return path;
}

QPainterPath line(double x1, double y1, double x2, double y2) {
    QPainterPath path;
    path.moveTo(x1, y1);
    path.lineTo(x2, y2);
    return path;
}

QPainterPath circle(double cx, double cy, double r) {
    QPainterPath path;
    path.addEllipse(QPointF(cx, cy), r, r);
    return path;
}

// Points are scaled about (12, 12) and then moved to the centre asked for: at scale 0.6 the start
// (5, 12.5) lands on (7.8, 12.3). The line width is not scaled, so a smaller mark looks bolder for
// its size.
QPainterPath checkPath(double scale = 1, QPointF centre = {12, 12}) {
    QPainterPath path;
    auto at = [&](double x, double y) { return centre + QPointF(x - 12, y - 12) * scale; };
    path.moveTo(at(5, 12.5));
    path.lineTo(at(10, 17.5));
    path.lineTo(at(19, 6.5));
    return path;
}

// The bow of a padlock, above its body.
QPainterPath shackle() {
    QPainterPath path;
    path.moveTo(8, 10.5);
    path.lineTo(8, 7.5);
    // Starts at the left end, (8, 7.5), where the line before it stops. The negative sweep runs
    // clockwise over the top to (16, 7.5); a positive one would hang below.
    path.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
    path.lineTo(16, 10.5);
    return path;
}

const std::map<QString, std::function<void(const Pen&)>>& drawings() {
    // Built at the first call and kept until the program ends, so the references and iterators
    // handed out stay valid. The map is never changed after that.
    static const std::map<QString, std::function<void(const Pen&)>> table{
        {"doc", [](const Pen& pen) { pen.stroke(page(true)); }},
        {"doc.text",
         [](const Pen& pen) {
             pen.stroke(page(true));
             for (double y : {12.0, 15.0, 18.0}) pen.stroke(line(8.5, y, 15.5, y));
         }},
        {"doc.richtext",
         [](const Pen& pen) {
             pen.stroke(page(true));
             pen.fill(circle(10, 12, 1.5));
             QPainterPath hill;
             hill.moveTo(8, 18);
             hill.lineTo(12, 14);
             hill.lineTo(16, 18);
             hill.closeSubpath();
             pen.fill(hill);
         }},
        {"doc.on.doc",
         [](const Pen& pen) {
             pen.stroke(roundedRect(8, 7, 11, 14, 2));
             QPainterPath back;
             // Only the left and top edges of the rear page are drawn. The path stays open and
             // stops short of the front page, so no line shows through it.
             back.moveTo(5, 17);
             back.lineTo(5, 5);
             back.quadTo(5, 3, 7, 3);
             back.lineTo(15, 3);
             pen.stroke(back);
         }},
        {"folder.fill",
         [](const Pen& pen) {
             QPainterPath path;
             path.moveTo(2, 7);
             path.quadTo(2, 4.5, 4.5, 4.5);
             path.lineTo(9, 4.5);
             path.lineTo(11, 6.5);
             path.lineTo(19.5, 6.5);
             path.quadTo(22, 6.5, 22, 9);
             path.lineTo(22, 17.5);
             path.quadTo(22, 20, 19.5, 20);
             path.lineTo(4.5, 20);
             path.quadTo(2, 20, 2, 17.5);
             path.closeSubpath();
             pen.fill(path);
         }},
        {"film",
         [](const Pen& pen) {
             // All the openings go into one path and are cut in a single step. The side holes end
             // at x = 6.5 and the window starts at 8.5, which leaves a solid strip of 2 units
             // between them; the right side mirrors this.
             QPainterPath holes;
             for (double y : {6.5, 10.5, 14.5}) {
                 holes.addRect(QRectF(4.5, y, 2, 2.2));
                 holes.addRect(QRectF(17.5, y, 2, 2.2));
             }
             holes.addRect(QRectF(8.5, 5.5, 7, 13));
             pen.fillCut(roundedRect(3, 3.5, 18, 17, 2.5), holes);
         }},
        {"photo",
         [](const Pen& pen) {
             pen.stroke(roundedRect(3, 5, 18, 14, 2.5));
             pen.fill(circle(8.5, 9.5, 1.8));
             QPainterPath hills;
             hills.moveTo(4, 18);
             hills.lineTo(10, 12);
             hills.lineTo(13.5, 15.5);
             hills.lineTo(16, 13);
             hills.lineTo(20, 17);
             hills.lineTo(20, 18);
             hills.closeSubpath();
             pen.fill(hills);
         }},
        {"waveform",
         [](const Pen& pen) {
             const double heights[] = {4, 9, 14, 7, 17, 11, 5, 12, 6};
             // The count must match the length of heights. The bars stand 2 units apart from x = 4
             // to 20 and are centred on y = 12, so the one of height 17 runs from 3.5 to 20.5.
             for (int i = 0; i < 9; ++i) {
                 const double x = 4 + i * 2;
                 pen.stroke(line(x, 12 - heights[i] / 2, x, 12 + heights[i] / 2));
             }
         }},
        {"checkmark", [](const Pen& pen) { pen.stroke(checkPath()); }},
        {"checkmark.circle.fill",
         [](const Pen& pen) { pen.fillCut(circle(12, 12, 10), pen.outline(checkPath(0.6))); }},
        {"xmark",
         [](const Pen& pen) {
             pen.stroke(line(6, 6, 18, 18));
             pen.stroke(line(18, 6, 6, 18));
         }},
        {"magnifyingglass",
         [](const Pen& pen) {
             pen.stroke(circle(10.5, 10.5, 6.5));
             // The ring's edge on this diagonal is near (15.1, 15.1). The handle starts just
             // outside it, and its round cap closes the small gap.
             pen.stroke(line(15.5, 15.5, 20.5, 20.5));
         }},
        {"play.fill",
         [](const Pen& pen) {
             QPainterPath path;
             path.moveTo(7, 4);
             path.lineTo(20, 12);
             path.lineTo(7, 20);
             path.closeSubpath();
             pen.fill(path);
         }},
        {"pause.fill",
         [](const Pen& pen) {
             pen.fill(roundedRect(6, 4, 4.5, 16, 1));
             pen.fill(roundedRect(13.5, 4, 4.5, 16, 1));
         }},
        {"exclamationmark.triangle.fill",
         [](const Pen& pen) {
             QPainterPath triangle;
             triangle.moveTo(12, 2.5);
             triangle.lineTo(22.5, 20.5);
             triangle.lineTo(1.5, 20.5);
             triangle.closeSubpath();
             QPainterPath mark = roundedRect(11, 8, 2, 7.5, 1);
             // The dot starts at y = 16.6 and the bar above ends at 15.5, so 1.1 units of the
             // triangle stay between the two cuts.
             mark.addEllipse(QPointF(12, 17.8), 1.2, 1.2);
             pen.fillCut(triangle, mark);
         }},
        {"lock",
         [](const Pen& pen) {
             pen.stroke(roundedRect(5, 10.5, 14, 10.5, 2));
             pen.stroke(shackle());
         }},
        {"lock.fill",
         [](const Pen& pen) {
             // Half a unit larger on each side than the stroked body of "lock", because a fill
             // lacks the half line width that a stroke adds outside its path. The bow's ends at y
             // = 10.5 lie inside this body.
             pen.fill(roundedRect(4.5, 10, 15, 11.5, 2));
             pen.stroke(shackle());
         }},
        {"gearshape",
         [](const Pen& pen) {
             QPainterPath teeth;
             for (int i = 0; i < 8; ++i) {
                 QTransform turn;
                 // The calls apply to a point in reverse order: the tooth, drawn around the
                 // origin, is first turned by its multiple of 45 degrees and then moved to the
                 // grid's centre. Swapping them would swing the teeth about the grid's corner.
                 turn.translate(12, 12);
                 turn.rotate(i * 45);
                 teeth.addPath(turn.map(roundedRect(-1.6, -10.5, 3.2, 5, 0.8)));
             }
             // The teeth reach from 5.5 to 10.5 units out and so overlap the disc of radius 7.8.
             // Uniting them gives one solid shape before the middle is cut out.
             pen.fillCut(circle(12, 12, 7.8).united(teeth), circle(12, 12, 3));
         }},
        {"externaldrive",
         [](const Pen& pen) {
             pen.stroke(roundedRect(2.5, 7, 19, 10, 2.5));
             pen.fill(circle(17.5, 12, 1.2));
         }},
        {"leaf",
         [](const Pen& pen) {
             QPainterPath leaf;
             leaf.moveTo(5, 19);
             leaf.cubicTo(3, 9, 10, 4, 20, 4);
             // The second curve returns to the starting point, so the outline is closed without
             // closeSubpath.
             leaf.cubicTo(20, 14, 14, 20, 5, 19);
             pen.stroke(leaf);
             pen.stroke(line(5, 19, 14, 10));
         }},
        {"printer",
         [](const Pen& pen) {
             pen.stroke(roundedRect(3, 9, 18, 8, 2));
             pen.stroke(roundedRect(7, 3.5, 10, 5.5, 1));
             pen.stroke(roundedRect(7, 14, 10, 6.5, 1));
         }},
        {"arrow.down.to.line.compact",
         [](const Pen& pen) {
             pen.stroke(line(12, 4, 12, 15));
             QPainterPath head;
             head.moveTo(7.5, 10.5);
             head.lineTo(12, 15);
             // The head's middle point is also the end of the shaft, so both strokes meet at the
             // tip.
             head.lineTo(16.5, 10.5);
             pen.stroke(head);
             pen.stroke(line(6, 19.5, 18, 19.5));
         }},
        {"tray.and.arrow.down",
         [](const Pen& pen) {
             QPainterPath tray;
             tray.moveTo(3, 14);
             tray.lineTo(3, 19);
             tray.quadTo(3, 21, 5, 21);
             tray.lineTo(19, 21);
             tray.quadTo(21, 21, 21, 19);
             tray.lineTo(21, 14);
             tray.lineTo(16, 14);
             tray.lineTo(15, 16.5);
             tray.lineTo(9, 16.5);
             tray.lineTo(8, 14);
             tray.closeSubpath();
             pen.stroke(tray);
             pen.stroke(line(12, 3, 12, 11.5));
             QPainterPath head;
             head.moveTo(8.5, 8);
             head.lineTo(12, 11.5);
             head.lineTo(15.5, 8);
             pen.stroke(head);
         }},
        {"laptopcomputer",
         [](const Pen& pen) {
             pen.stroke(roundedRect(5, 5, 14, 10.5, 1.5));
             pen.stroke(line(2, 19, 22, 19));
         }},
        {"desktopcomputer",
         [](const Pen& pen) {
             pen.stroke(roundedRect(3, 4, 18, 12.5, 1.5));
             pen.stroke(line(12, 16.5, 12, 20));
             pen.stroke(line(8, 20.5, 16, 20.5));
         }},
        {"checkmark.shield",
         [](const Pen& pen) {
             QPainterPath shield;
             shield.moveTo(12, 2.5);
             shield.lineTo(20, 5.5);
             shield.lineTo(20, 11);
             shield.cubicTo(20, 16, 16.5, 19.5, 12, 21.5);
             shield.cubicTo(7.5, 19.5, 4, 16, 4, 11);
             shield.lineTo(4, 5.5);
             shield.closeSubpath();
             pen.stroke(shield);
             // At half scale the mark spans 8.5 to 15.5 across and 9.25 to 14.75 down, well inside
             // the shield.
             pen.stroke(checkPath(0.5));
         }},
        {"arrow.down.circle.fill",
         [](const Pen& pen) {
             QPainterPath arrow;
             arrow.moveTo(12, 6.5);
             arrow.lineTo(12, 16.5);
             // A new subpath, so shaft and head share one path and one outline can cut both from
             // the disc.
             arrow.moveTo(8, 12.5);
             arrow.lineTo(12, 16.5);
             arrow.lineTo(16, 12.5);
             pen.fillCut(circle(12, 12, 10), pen.outline(arrow));
         }},
        {"ellipsis.circle",
         [](const Pen& pen) {
             pen.stroke(circle(12, 12, 9.5));
             for (double x : {8.0, 12.0, 16.0}) pen.fill(circle(x, 12, 1.3));
         }},
        // The Settings sidebar's and Free Up Space's symbols.
        {"square.grid.2x2",
         [](const Pen& pen) {
             // The squares cover 4 to 10.5 and 13.5 to 20 both ways, which leaves a gap of 3 and
             // equal margins of 4.
             for (double x : {4.0, 13.5}) {
                 for (double y : {4.0, 13.5}) pen.stroke(roundedRect(x, y, 6.5, 6.5, 1.5));
             }
         }},
        {"arrow.up",
         [](const Pen& pen) {
             pen.stroke(line(12, 20, 12, 4.5));
             QPainterPath head;
             head.moveTo(6, 10.5);
             head.lineTo(12, 4.5);
             head.lineTo(18, 10.5);
             pen.stroke(head);
         }},
        {"arrow.right",
         [](const Pen& pen) {
             pen.stroke(line(4, 12, 19.5, 12));
             QPainterPath head;
             head.moveTo(13.5, 6);
             head.lineTo(19.5, 12);
             head.lineTo(13.5, 18);
             pen.stroke(head);
         }},
        {"link",
         [](const Pen& pen) {
             // Two rounded links, turned 45 degrees, overlapping in the middle.
             QTransform turn;
             // Together these turn about (12, 12) instead of the grid's corner. With y pointing
             // down, -45 degrees tilts the chain up to the right.
             turn.translate(12, 12);
             turn.rotate(-45);
             turn.translate(-12, -12);
             // Before the turn the links run from 3 to 14 and from 10 to 21, so they share 4 units
             // around the centre.
             pen.stroke(turn.map(roundedRect(3, 9, 11, 6, 3)));
             pen.stroke(turn.map(roundedRect(10, 9, 11, 6, 3)));
         }},
        {"trash",
         [](const Pen& pen) {
             pen.stroke(line(4, 6.5, 20, 6.5));
             QPainterPath lid;
             lid.moveTo(9, 6.5);
             lid.lineTo(9, 4);
             lid.lineTo(15, 4);
             lid.lineTo(15, 6.5);
             pen.stroke(lid);
             QPainterPath can;
             can.moveTo(6, 6.5);
             can.lineTo(7, 19);
             can.quadTo(7.2, 20.5, 8.7, 20.5);
             can.lineTo(15.3, 20.5);
             can.quadTo(16.8, 20.5, 17, 19);
             can.lineTo(18, 6.5);
             pen.stroke(can);
             for (double x : {10.0, 14.0}) pen.stroke(line(x, 10, x, 17));
         }},
        {"person.crop.circle",
         [](const Pen& pen) {
             pen.stroke(circle(12, 12, 9.5));
             pen.stroke(circle(12, 10, 3.2));
             QPainterPath shoulders;
             // The ends lie about 8.8 units from the centre. With the round cap they run into the
             // line of the ring, whose radius is 9.5.
             shoulders.moveTo(6.2, 18.6);
             shoulders.cubicTo(7.5, 15.8, 9.5, 14.8, 12, 14.8);
             shoulders.cubicTo(14.5, 14.8, 16.5, 15.8, 17.8, 18.6);
             pen.stroke(shoulders);
         }},
    };
    return table;
}

// Tested from the heaviest down, so each weight takes the first step it reaches and all below
// Medium share 1.6. The widths are grid units and grow with the symbol: 2.0 is 2 units at a side
// of 24, but 1 at a side of 12.
double lineFor(QFont::Weight weight) {
    if (weight >= QFont::Bold) return 2.3;
    if (weight >= QFont::DemiBold) return 2.0;
    if (weight >= QFont::Medium) return 1.8;
    return 1.6;
}

}  // namespace

QStringList names() {
    QStringList list;
    // The map is ordered by key, so the list comes out sorted by name and without duplicates.
    for (const auto& [name, draw] : drawings()) list << name;
    return list;
}

// The match is exact, including case. paint draws nothing and reports nothing for an unknown name,
// so this is the way to tell beforehand.
bool has(const QString& name) {
    return drawings().count(name) > 0;
}

void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color,
           QFont::Weight weight) {
    const auto it = drawings().find(name);
    if (it == drawings().end()) return;
    // The symbol keeps its proportions in a box that is not square: in one of 40 × 20 it has side
    // 20 and starts 10 from the left.
    const double side = std::min(box.width(), box.height());
    // An empty box ends here, before the painter's state is touched.
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Must come before the scaling, because the offset is in the caller's units; after it, the
    // offset would be scaled too. Grid point (12, 12) then falls on the box's centre.
    painter.translate(box.center() - QPointF(side / 2, side / 2));
    painter.scale(side / 24.0, side / 24.0);
    it->second(Pen{painter, color, lineFor(weight)});
    painter.restore();
}

QPixmap pixmap(const QString& name, double side, const QColor& color, double dpr,
               QFont::Weight weight) {
    // The image is measured in device pixels, rounded up so that no part of the symbol is cut:
    // side 15 at a ratio of 1.5 gives 22.5, so 23.
    QPixmap image(QSize(qCeil(side * dpr), qCeil(side * dpr)));
    // Set before the painter is opened, so that the drawing below can use side in logical units
    // and still fill the device pixels.
    image.setDevicePixelRatio(dpr);
    // A new pixmap holds undefined content, and the symbols leave much of the square unpainted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, name, QRectF(0, 0, side, side), color, weight);
    return image;
}

}  // namespace hc::Symbols
