/*
 * Gives view tests a repeatable place to draw widgets and the means to judge the pixels.
 * application() fixes the global state once: platform, style, palette, motion, clock and pointer.
 * render() relies on it, then switches the application's and the window's palette, shows the
 * window and paints it into an image. The colour helpers read such images, the widget helpers
 * search the live widget tree, and the glyph helpers measure contrast against a bar. Palette,
 * motion and clock are shared by the whole process, so a change made in one test lasts until
 * something sets it again.
 */
#include "App/Support/Harness.h"

#include <QAbstractButton>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>

#include "Motion/AppClock.h"
#include "Motion/Motion.h"
#include "Snapshot/Snapshots.h"

namespace hctest::app {

// The static's initializer runs on the first call only, so later calls return the same object and
// don't reset the palette, motion or clock.
QApplication& application() {
    static QApplication* app = [] {
        // Has to happen before the QApplication is constructed, which is when Qt picks its
        // platform.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        // QApplication keeps a reference to argc and the argv pointer for its whole life, so these
        // must be static rather than locals of the lambda.
        static int argc = 1;
        static char name[] = "halcyra-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);  // lives as long as the process
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(palette(Theme::light));
        hc::Motion::setReduced(true);
        hc::AppClock::freeze(frozenTime);
        // Keep the pointer away from the windows the tests show, so that no
        // view is hovered unless a test says so.
        QCursor::setPos(-10000, -10000);
        return made;
    }();
    return *app;
}

QPalette palette(Theme theme) {
    return hc::app::Snapshots::palette(theme == Theme::dark
                                           ? hc::app::Snapshots::Appearance::dark
                                           : hc::app::Snapshots::Appearance::light);
}

QImage render(QWidget& widget, const RenderOptions& options) {
    application();
    const QPalette pal = palette(options.theme);
    QApplication::setPalette(pal);
    widget.window()->setPalette(pal);
    // An explicit size wins. Otherwise a window that hasn't been resized takes its size hint,
    // while a child widget or an already sized window keeps its size.
    if (!options.size.isEmpty()) {
        widget.resize(options.size);
    } else if (widget.isWindow() && !widget.testAttribute(Qt::WA_Resized)) {
        widget.adjustSize();
    }
    if (!widget.window()->isVisible()) widget.window()->show();
    QCoreApplication::processEvents();

    // Rounding up keeps the last partly covered pixel at fractional ratios: 101 points at 1.5 give
    // 151.5, so 152 pixels.
    QImage image(QSize(int(std::ceil(widget.width() * options.dpr)),
                       int(std::ceil(widget.height() * options.dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so that the painter scales logical coordinates to device pixels.
    image.setDevicePixelRatio(options.dpr);
    image.fill(widget.palette().color(QPalette::Window));
    widget.render(&image, QPoint(), QRegion(),
                  QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

// At a ratio of 2, the point (4, 17) reads device pixel (8, 34). A point outside the image gives
// an invalid colour.
QColor pixel(const QImage& image, QPointF at) {
    const double dpr = image.devicePixelRatio();
    const int x = int(std::floor(at.x() * dpr)), y = int(std::floor(at.y() * dpr));
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return {};
    return image.pixelColor(x, y);
}

// Distance is the sum of the red, green and blue differences; alpha is ignored. Starting at -1
// lets the first pixel always win, ties keep the earlier pixel, and an empty image gives back
// `background`.
QColor strongest(const QImage& image, const QColor& background) {
    QColor best = background;
    int bestDistance = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int d = std::abs(c.red() - background.red()) +
                          std::abs(c.green() - background.green()) +
                          std::abs(c.blue() - background.blue());
            if (d > bestDistance) bestDistance = d, best = c;
        }
    }
    return best;
}

// Works on colours that aren't premultiplied, so the weighted sum is divided by the resulting
// alpha. Black at alpha 0.5 over opaque white gives weights 0.5 and 0.5, alpha 1 and a mid grey.
// Two fully transparent colours return early, which avoids dividing by zero.
QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF(), b = bottom.alphaF() * (1 - a);
    const double alpha = a + b;
    if (alpha <= 0) return QColor::fromRgbF(0, 0, 0, 0);
    auto channel = [&](double t, double u) { return float((t * a + u * b) / alpha); };
    return QColor::fromRgbF(channel(top.redF(), bottom.redF()),
                            channel(top.greenF(), bottom.greenF()),
                            channel(top.blueF(), bottom.blueF()), float(alpha));
}

::testing::AssertionResult colorNear(const QColor& actual, const QColor& expected, int tolerance) {
    const QColor a = actual.toRgb(), e = expected.toRgb();
    const bool close =
        std::abs(a.red() - e.red()) <= tolerance && std::abs(a.green() - e.green()) <= tolerance &&
        std::abs(a.blue() - e.blue()) <= tolerance && std::abs(a.alpha() - e.alpha()) <= tolerance;
    if (close) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "colour " << a.name(QColor::HexArgb).toStdString() << " is not within " << tolerance
           << " of " << e.name(QColor::HexArgb).toStdString();
}

namespace {

QString textOf(const QWidget& widget) {
    if (auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(&widget)) return edit->text();
    return {};
}

}  // namespace

QWidget* findByText(QWidget& root, const QString& text) {
    if (textOf(root) == text || root.accessibleName() == text) return &root;
    for (QWidget* child : root.findChildren<QWidget*>()) {
        if (textOf(*child) == text || child->accessibleName() == text) return child;
    }
    return nullptr;
}

// The walk stops before `root`, so whether `root` itself is hidden doesn't count.
bool onShow(const QWidget& root, const QWidget& child) {
    for (const QWidget* w = &child; w && w != &root; w = w->parentWidget()) {
        // Hidden by a hide() or setVisible(false), not merely waiting for
        // the show its layout posted.
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
        // A window nested in the tree is shown on its own, so the widgets above it are not
        // examined.
        if (w->isWindow()) break;
    }
    return true;
}

// `root` must be an ancestor of `child`, as mapTo() requires.
QRect geometryIn(const QWidget& root, const QWidget& child) {
    return QRect(child.mapTo(&root, QPoint(0, 0)), child.size());
}

// The old setting is saved before the new one is applied, so nested scopes unwind to the right
// value.
ScopedMotion::ScopedMotion(bool reduced) : old_(hc::Motion::reduced()) {
    hc::Motion::setReduced(reduced);
}

ScopedMotion::~ScopedMotion() {
    hc::Motion::setReduced(old_);
}

void advanceClock(int64_t ms) {
    hc::AppClock::advance(ms);
}

QImage onBar(const QImage& glyph, const QColor& bar) {
    QImage image(glyph.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(glyph.devicePixelRatio());
    image.fill(bar);
    QPainter painter(&image);
    painter.drawImage(QPoint(0, 0), glyph);
    return image;
}

::testing::AssertionResult glyphStandsOut(const QImage& onBarImage, const QColor& bar,
                                          hc::GlyphState state, bool blinkOn) {
    // The image must be square, as its width also bounds the rows. At 22 pixels a unit is about
    // 1.29 pixels.
    const double side = onBarImage.width(), u = side / 17;
    auto luminance = [](QRgb c) {
        return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
    };
    const double barLuminance = luminance(bar.rgb());
    // The largest difference from the bar in the rectangle (in units).
    auto contrast = [&](double x0, double y0, double x1, double y1) {
        double most = 0;
        // Bounds round outwards to include partly covered edge pixels, then are clamped to the
        // image. At 22 pixels, units 3.25 to 8 become pixels 4 to 10.
        for (int y = std::max(0, int(y0 * u)); y < std::min(int(side), int(std::ceil(y1 * u)));
             ++y) {
            for (int x = std::max(0, int(x0 * u)); x < std::min(int(side), int(std::ceil(x1 * u)));
                 ++x) {
                most = std::max(most, std::abs(luminance(onBarImage.pixel(x, y)) - barLuminance));
            }
        }
        return most;
    };
    const hc::GlyphImage::Look look = hc::GlyphImage::look(state, blinkOn);
    struct Shape {
        const char* name;
        double alpha, x0, y0, x1, y1;
    };
    const Shape shapes[] = {
        {"outline", 1, 4.75, 0, 12.25, 2.25},
        {"top-left square", look.topLeft, 3.25, 3.25, 8, 8},
        {"top-right square", look.topRight, 9, 3.25, 13.75, 8},
        {"bottom-left square", look.bottomLeft, 3.25, 9, 8, 13.75},
        {"bottom-right square", look.bottomRight, 9, 9, 13.75, 13.75},
    };
    for (const Shape& shape : shapes) {
        // A square this state and blink phase doesn't draw has nothing to measure. The outline has
        // alpha 1, so it is checked for every state.
        if (shape.alpha <= 0) continue;
        const double found = contrast(shape.x0, shape.y0, shape.x1, shape.y1);
        // Fainter squares need proportionally less contrast: alpha 0.5 asks for a difference of
        // 48.
        if (found < 96 * shape.alpha) {
            return ::testing::AssertionFailure()
                   << "the " << shape.name << " of " << hc::GlyphStates::rawValue(state).toStdString()
                   << (blinkOn ? " (blink on)" : " (blink off)") << " at " << side << " px differs from the bar "
                   << bar.name().toStdString() << " by " << found << ", under " << 96 * shape.alpha;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace hctest::app
