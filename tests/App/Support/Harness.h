#pragma once

// The rendering harness of the application's view tests.
//
// Views are built on the offscreen platform with the Fusion style, "reduce
// motion" on and AppClock frozen at `frozenTime`, so that every rendering is
// the same on every machine. render() lays a widget out in the light or the
// dark palette and paints it, with its children, into an image at a fixed
// device pixel ratio; pixel() reads that image back at logical coordinates.
//
//   hctest::app::application();               // once, before building widgets
//   hc::PrimaryButton button("Continue", true);
//   QImage image = hctest::app::render(button, {.theme = Theme::dark});
//   EXPECT_TRUE(colorNear(pixel(image, {4, 17}), expected));

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "Brand/Glyph.h"
#include <ostream>

namespace hctest::app {

// 2026-01-01 00:00 UTC, where the harness freezes AppClock.
inline constexpr int64_t frozenTime = 1'767'225'600'000;

enum class Theme { light, dark };

// The test program's QApplication, made on first use (on the offscreen
// platform unless QT_QPA_PLATFORM names another), with the Fusion style, the
// light palette, reduce motion on and the clock frozen at `frozenTime`.
QApplication& application();

// A test fixture whose tests run with application() made.
class ViewTest : public ::testing::Test {
  protected:
    void SetUp() override { application(); }
};

// The application's palettes (Snapshots::palette): Fusion's standard palette
// (light), or a dark palette of the same roles.
QPalette palette(Theme theme);

struct RenderOptions {
    Theme theme = Theme::light;
    double dpr = 2;
    // The widget's size; empty keeps a laid-out size or takes its size hint.
    QSize size{};
};

// Puts `widget` in the theme's palette, sizes and shows its window off screen,
// lets layouts settle, and paints it with its children over its palette's
// window colour into an image of its size × dpr (with that device pixel
// ratio set).
QImage render(QWidget& widget, const RenderOptions& options = {});

// The colour of the device pixel that holds logical point `at`.
QColor pixel(const QImage& image, QPointF at);
// The pixel of `image` farthest from `background`: where a text large enough
// to have solid strokes shows its own colour.
QColor strongest(const QImage& image, const QColor& background);
// `top` drawn over `bottom` (source over).
QColor over(const QColor& top, const QColor& bottom);
// Whether every channel (alpha too) of `actual` is within `tolerance` of
// `expected`, with both colours in the failure message.
::testing::AssertionResult colorNear(const QColor& actual, const QColor& expected,
                                     int tolerance = 3);

// The first of `root` and its descendants whose text (of a label, button or
// line edit) or accessible name is `text`; null when there is none.
QWidget* findByText(QWidget& root, const QString& text);
template <class T>
T* findByText(QWidget& root, const QString& text) {
    return qobject_cast<T*>(findByText(root, text));
}
// Whether `child` is on show in `root` once the event loop has run: no widget
// from `child` up to `root` was hidden. A layout shows the widgets added to a
// window already on screen on a later turn of the event loop; until then
// isVisibleTo() says no, so a check right after a change would race it.
bool onShow(const QWidget& root, const QWidget& child);
// The geometry of `child` in the coordinates of `root`.
QRect geometryIn(const QWidget& root, const QWidget& child);

// Switches reduce motion for its lifetime (the harness keeps it on).
class ScopedMotion {
  public:
    explicit ScopedMotion(bool reduced);
    ~ScopedMotion();
    ScopedMotion(const ScopedMotion&) = delete;
    ScopedMotion& operator=(const ScopedMotion&) = delete;

  private:
    bool old_;
};

// Moves the frozen clock forward by `ms`.
void advanceClock(int64_t ms);

// `glyph` (a tray glyph on a transparent square image) drawn over a bar of
// colour `bar`, as the bar shows it.
QImage onBar(const QImage& glyph, const QColor& bar);
// Whether the tray glyph of `state` in `onBarImage` (a square image of the
// glyph as a bar of colour `bar` shows it) stands out from the bar: the
// outline's top edge and every square the state draws, each by a luminance
// difference (0 to 255) of at least 96 times its alpha somewhere within the
// shape or its rim (0.75 of the glyph's 17 units on the sides away from the
// other squares). The message names the shape that doesn't.
::testing::AssertionResult glyphStandsOut(const QImage& onBarImage, const QColor& bar,
                                          hc::GlyphState state, bool blinkOn);

}  // namespace hctest::app

// Readable colours in test messages.
inline void PrintTo(const QColor& color, std::ostream* os) {
    *os << color.name(QColor::HexArgb).toStdString();
}
