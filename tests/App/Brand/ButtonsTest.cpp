/*
 * Checks the size, colours, press behaviour and layout of the brand buttons, mostly by rendering
 * them to an image and reading single pixels. Pointer input consists of Qt events sent straight to
 * the widget, so hovered(), isDown() and scale() can be read on the next line, and a new render
 * shows what the state does to the picture. Translucent colours are blended over the window colour
 * before they are compared, because a rendered pixel is already blended. Each test builds its own
 * widgets, so hover and press never carry over to another test.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <cmath>

#include "App/Support/Harness.h"
#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"

using hc::BrandButton;
using hctest::app::colorNear;
using hctest::app::over;
using hctest::app::pixel;
using hctest::app::Theme;
using Style = hc::BrandButton::Style;

namespace {

using ButtonsTest = hctest::app::ViewTest;

// Sends the enter event directly, without a real pointer. No leave event follows, so the widget
// stays hovered until the test is done with it.
void hover(QWidget& widget) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(&widget, &enter);
}

// In Qt the buttons of a mouse event are those held after it: a release of the left button
// therefore carries NoButton, a press LeftButton.
void mouse(QWidget& widget, QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

// A pixel of the background, clear of the label and the rounded corners.
QPointF fillPoint(const QWidget& button) {
    // 4 is less than the smallest side padding in the size table, 12, and at half height the
    // corners are far away.
    return {4, button.height() / 2.0};
}

TEST_F(ButtonsTest, SizesFollowTheStyleAndTheLabel) {
    const struct {
        Style style;
        bool large;
        int padX, padY, minHeight, labelPx;
    } cases[] = {{Style::primary, true, 18, 9, 34, 14},
                 {Style::primary, false, 13, 6, 28, 13},
                 {Style::quiet, true, 16, 9, 34, 14},
                 {Style::quiet, false, 12, 6, 28, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.style) << (c.large ? " large" : " small"));
        BrandButton button(c.style, QStringLiteral("Continue"), c.large);
        const QFont font = button.labelFont();
        EXPECT_NEAR(hc::BrandFont::pixels(font), c.labelPx, 0.01);
        EXPECT_EQ(QFontInfo(font).weight(), QFont::Medium);
        const QFontMetricsF metrics(font);
        const QImage image = hctest::app::render(button);
        // The label's width is rounded up before the padding is added, so no part of the text is
        // cut off.
        EXPECT_EQ(button.width(),
                  int(std::ceil(metrics.horizontalAdvance("Continue"))) + 2 * c.padX);
        // The padded label decides the height unless the minimum is larger. With a text height of
        // 17, a large button gets max(34, 17 + 18) = 35 and a small one max(28, 17 + 12) = 29.
        EXPECT_EQ(button.height(),
                  std::max(c.minHeight, int(std::ceil(metrics.height())) + 2 * c.padY));
        // The filled shape spans the whole button, its corners rounded.
        EXPECT_TRUE(colorNear(pixel(image, fillPoint(button)),
                              over(button.fillColor(), button.palette().color(QPalette::Window))));
        EXPECT_TRUE(colorNear(pixel(image, {button.width() - 4.0, button.height() / 2.0}),
                              pixel(image, fillPoint(button))));
        // The very corner shows the window colour, as the rounding leaves it unpainted.
        EXPECT_TRUE(colorNear(pixel(image, {0.2, 0.2}), button.palette().color(QPalette::Window)));
    }
    // A short label still makes the minimum height.
    hc::QuietButton small(QStringLiteral("OK"));
    hctest::app::render(small);
    EXPECT_GE(small.height(), 28);
}

TEST_F(ButtonsTest, FillsInLightAndDarkAtRestAndUnderThePointer) {
    for (Theme theme : {Theme::light, Theme::dark}) {
        SCOPED_TRACE(theme == Theme::light ? "light" : "dark");
        const QColor window = hctest::app::palette(theme).color(QPalette::Window);
        const QColor ink = theme == Theme::light ? QColor(0, 0, 0) : QColor(255, 255, 255);
        // The quiet fill is the theme's ink at low opacity, blended here with the window colour.
        // Black at 0.08 over a white window gives 255 * 0.92, about 235.
        auto tint = [&](double opacity) {
            QColor c = ink;
            c.setAlphaF(float(opacity));
            return over(c, window);
        };
        const struct {
            Style style;
            QColor rest, hovered;
        } cases[] = {{Style::primary, hc::Brand::vermilionStrong, hc::Brand::vermilionHover},
                     {Style::quiet, tint(0.08), tint(0.13)}};
        for (const auto& c : cases) {
            SCOPED_TRACE(int(c.style));
            BrandButton button(c.style, QStringLiteral("Save PDF"), true);
            // Renders anew on each call, so the pixel shows the button's state at that moment.
            auto fill = [&] {
                const QImage image = hctest::app::render(button, {.theme = theme});
                return pixel(image, fillPoint(button));
            };
            EXPECT_TRUE(colorNear(fill(), c.rest));
            ASSERT_FALSE(button.hovered());
            hover(button);
            ASSERT_TRUE(button.hovered());
            EXPECT_TRUE(colorNear(fill(), c.hovered));
            // Disabled: the resting fill at 45 %, even under the pointer.
            button.setEnabled(false);
            // Based on c.rest although the button is still hovered. For the quiet style the two
            // opacities multiply: 0.45 of a 0.08 tint leaves 0.036 of the ink over the window.
            EXPECT_TRUE(colorNear(fill(), over(hc::Brand::withOpacity(c.rest, 0.45), window)));
        }
    }
}

TEST_F(ButtonsTest, LabelsTakeTheirStyleColours) {
    // Solid label pixels exist at this size, so the strongest one is the
    // label colour itself.
    using hctest::app::strongest;
    for (Theme theme : {Theme::light, Theme::dark}) {
        SCOPED_TRACE(theme == Theme::light ? "light" : "dark");
        hc::LinkButton link(QStringLiteral("Use another e-mail"));
        // Text this thin is mostly antialiased edges at normal scale; three device pixels per unit
        // give strokes with a solid core to read the colour from.
        const QImage image = hctest::app::render(link, {.theme = theme, .dpr = 3});
        const QPalette pal = hctest::app::palette(theme);
        const QColor accent = hc::Brand::accentText.in(pal);
        EXPECT_TRUE(colorNear(strongest(image, pal.color(QPalette::Window)), accent, 12));
        EXPECT_EQ(QFontInfo(link.labelFont()).weight(), QFont::DemiBold);
        EXPECT_NEAR(hc::BrandFont::pixels(link.labelFont()), 12.5, 0.01);
        // No padding and no background: the label's own size.
        EXPECT_EQ(link.height(), int(std::ceil(QFontMetricsF(link.labelFont()).height())));
        EXPECT_TRUE(colorNear(pixel(image, {0.2, 0.2}), pal.color(QPalette::Window)));

        // Pressed, the label is drawn at 60 %.
        mouse(link, QEvent::MouseButtonPress, {3, 3});
        ASSERT_TRUE(link.isDown());
        EXPECT_TRUE(
            colorNear(strongest(hctest::app::render(link, {.theme = theme, .dpr = 3}),
                                pal.color(QPalette::Window)),
                      over(hc::Brand::withOpacity(accent, 0.6), pal.color(QPalette::Window)), 12));
        // Ends the press, so each press in this test has its matching release.
        mouse(link, QEvent::MouseButtonRelease, {3, 3});
    }
    hc::PrimaryButton primary(QStringLiteral("Continue"), true);
    // The primary label is white without regard to the theme, while the quiet one takes the window
    // text colour and is therefore checked after a dark render.
    EXPECT_EQ(primary.labelColor(), QColor(Qt::white));
    hc::QuietButton quiet(QStringLiteral("Back"), true);
    hctest::app::render(quiet, {.theme = Theme::dark});
    EXPECT_EQ(quiet.labelColor(), hctest::app::palette(Theme::dark).color(QPalette::WindowText));
}

TEST_F(ButtonsTest, PressShrinksAboutTheCentreAndTheWholeRectangleClicks) {
    hc::PrimaryButton button(QStringLiteral("Continue"), true);
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
    const QImage rest = hctest::app::render(button);
    const QColor window = button.palette().color(QPalette::Window);
    // Half a unit in from the left edge, at mid height. Shrinking to 0.97 moves each side in by
    // 1.5 % of the width, so a button 100 wide starts at 1.5 when pressed and leaves this point
    // bare.
    const QPointF nearEdge(0.5, button.height() / 2.0);
    EXPECT_TRUE(colorNear(pixel(rest, nearEdge), hc::Brand::vermilionStrong));

    // A press in the rounded-off corner still counts.
    mouse(button, QEvent::MouseButtonPress, {0.5, 0.5});
    ASSERT_TRUE(button.isDown());
    // The scale has its final value at once, as animation is off up to this point of the test.
    EXPECT_DOUBLE_EQ(button.scale(), 0.97);
    // 3 % narrower about the centre: the first pixel column is clear now.
    const QImage pressed = hctest::app::render(button);
    EXPECT_TRUE(colorNear(pixel(pressed, nearEdge), window, 8));
    EXPECT_TRUE(colorNear(pixel(pressed, fillPoint(button)), hc::Brand::vermilionStrong));
    mouse(button, QEvent::MouseButtonRelease, {0.5, 0.5});
    EXPECT_EQ(clicks, 1);
    EXPECT_DOUBLE_EQ(button.scale(), 1);

    // With motion, the scale eases out over 0.12 s.
    hctest::app::ScopedMotion motion(false);
    // The animation starts at 1 and only moves with the test's clock. After 40 ms it is on its
    // way, and after 140 ms in all it is past its 120 ms and rests at 0.97. The ScopedMotion
    // object above must stay alive for this, so it has a name.
    mouse(button, QEvent::MouseButtonPress, {5, 5});
    EXPECT_DOUBLE_EQ(button.scale(), 1);
    hctest::app::advanceClock(40);
    EXPECT_LT(button.scale(), 1);
    EXPECT_GT(button.scale(), 0.97);
    hctest::app::advanceClock(100);
    EXPECT_DOUBLE_EQ(button.scale(), 0.97);
    // The release is sent while the button is still drawn smaller, and it counts as a click all
    // the same.
    mouse(button, QEvent::MouseButtonRelease, {5, 5});
    EXPECT_EQ(clicks, 2);
}

TEST_F(ButtonsTest, ASymbolSitsBeforeTheLabel) {
    hc::QuietButton plain(QStringLiteral("Print"));
    hc::QuietButton withSymbol(QStringLiteral("Print"));
    withSymbol.setSymbol(QStringLiteral("checkmark"));
    // The symbol adds its own width of 13 and a gap of 6 to the label; the padding stays as it
    // was.
    EXPECT_EQ(withSymbol.sizeHint().width(), plain.sizeHint().width() + 13 + 6);
    // The symbol's ink lies in the leading padding's neighbourhood, left of the text.
    const QImage image = hctest::app::render(withSymbol, {.dpr = 2});
    // Taken at x = 2, inside the leading padding, where neither symbol nor text is drawn.
    const QColor background = pixel(image, {2, withSymbol.height() / 2.0});
    bool ink = false;
    // Scans the 13 units after the leading padding of 12, where the symbol belongs. At two device
    // pixels per unit, steps of 0.5 visit each pixel, and the tolerance of 20 ignores faint
    // differences.
    for (double x = 12; x < 12 + 13; x += 0.5) {
        for (double y = 0; y < withSymbol.height(); y += 0.5) {
            if (!colorNear(pixel(image, {x, y}), background, 20)) ink = true;
        }
    }
    EXPECT_TRUE(ink);
}

}  // namespace

namespace {

// Buttons laid out in a row, found by their labels as view tests find them.
TEST_F(ButtonsTest, ARowOfButtonsKeepsEachItsSize) {
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    // The layout makes `row` the parent of the buttons, which deletes them with it; they must not
    // be deleted here.
    layout->addWidget(new hc::QuietButton(QStringLiteral("Back"), true));
    layout->addWidget(new hc::PrimaryButton(QStringLiteral("Continue"), true));
    layout->addWidget(new hc::LinkButton(QStringLiteral("Resend code")));
    // Takes up the width left over from the 400, so the buttons aren't stretched and keep their
    // size hints.
    layout->addStretch();
    hctest::app::render(row, {.size = QSize(400, 60)});

    auto* back = hctest::app::findByText<hc::QuietButton>(row, QStringLiteral("Back"));
    auto* next = hctest::app::findByText<hc::PrimaryButton>(row, QStringLiteral("Continue"));
    auto* link = hctest::app::findByText<hc::LinkButton>(row, QStringLiteral("Resend code"));
    // Guards the dereferences below: a label that isn't found gives a null pointer, as the next
    // check shows.
    ASSERT_TRUE(back && next && link);
    EXPECT_EQ(hctest::app::findByText(row, QStringLiteral("Cancel")), nullptr);
    const QRect backAt = hctest::app::geometryIn(row, *back);
    const QRect nextAt = hctest::app::geometryIn(row, *next);
    EXPECT_EQ(backAt.size(), back->sizeHint());
    EXPECT_EQ(nextAt.size(), next->sizeHint());
    EXPECT_EQ(backAt.left(), 10);
    // QRect::right() is the last column inside the rectangle, so 1 is added before the spacing of
    // 8. A button 70 wide at 10 ends at column 79, and the next one starts at 88.
    EXPECT_EQ(nextAt.left(), backAt.right() + 1 + 8);

    next->setEnabled(false);
    EXPECT_FALSE(next->isEnabled());
    row.setEnabled(false);
    EXPECT_FALSE(back->isEnabled());  // disabled with its window
}

}  // namespace
