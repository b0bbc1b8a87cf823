// The settings control kit: each widget's states, drawn and driven.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "App/Support/Harness.h"
#include "App/Support/Input.h"
#include "App/Support/Printers.h"
#include "Brand/Colors.h"
#include "Kit/PopUpMenu.h"
#include "Kit/SegmentedControl.h"
#include "Kit/Switch.h"
#include "Kit/TintedCheckBox.h"
#include "Kit/TintedSlider.h"

using namespace hc::app;
using hctest::app::colorNear;
using hctest::app::over;
using hctest::app::pixel;
using hctest::app::Theme;

namespace {

using ControlsTest = hctest::app::ViewTest;

// Translucent colours are blended over this one to work out the pixel a test expects, because the
// widgets here are drawn on the palette's window colour.
QColor windowColor(Theme theme) {
    return hctest::app::palette(theme).color(QPalette::Window);
}

// Each case checks the undimmed track colour the switch reports, then two pixels of the drawn
// image. The expected pixels are built up in the order of drawing: window, capsule, knob.
TEST_F(ControlsTest, SwitchShowsItsStateInBothThemes) {
    const struct {
        bool on, enabled;
        Theme theme;
    } cases[] = {{true, true, Theme::light},
                 {false, true, Theme::light},
                 {true, false, Theme::light},
                 {false, false, Theme::dark},
                 {true, true, Theme::dark}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "on " << c.on << " enabled " << c.enabled << " dark "
                                          << (c.theme == Theme::dark));
        Switch toggle;
        toggle.setChecked(c.on);
        toggle.setEnabled(c.enabled);
        const QImage image = hctest::app::render(toggle, {.theme = c.theme});
        EXPECT_EQ(toggle.size(), QSize(38, 22));
        // The state is set before the first render, so the knob must already stand at its end, 1
        // or 0, and not be part of the way across.
        EXPECT_EQ(toggle.knobPosition(), c.on ? 1 : 0);
        const QColor track = c.on ? hc::Brand::vermilionStrong
                                  : hc::Brand::primary(hctest::app::palette(c.theme), 0.12);
        // trackColor() is compared before any dimming: a disabled switch that is on still reports
        // the full tint, and the half opacity shows only in the drawn pixels.
        EXPECT_TRUE(colorNear(toggle.trackColor(), track));
        const QColor drawn = hc::Brand::withOpacity(track, c.enabled ? 1 : 0.5);
        // The capsule shows beside the knob, on the side the knob is not.
        const QPointF free = c.on ? QPointF(8, 11) : QPointF(30, 11);
        // In a switch 38 wide and 22 high the knob is centred 11 from the end it rests at: x is 11
        // when off and 38 - 11 = 27 when on.
        const QPointF knob = c.on ? QPointF(27, 11) : QPointF(11, 11);
        EXPECT_TRUE(colorNear(pixel(image, free), over(drawn, windowColor(c.theme)), 4));
        // The knob lies over the capsule; a disabled switch dims both.
        const QColor knobColor = hc::Brand::withOpacity(Qt::white, c.enabled ? 1 : 0.5);
        // The blends are nested because the knob is drawn on the capsule and not on the bare
        // window. When disabled both have opacity 0.5, so the dimmed capsule shows through the
        // white.
        EXPECT_TRUE(
            colorNear(pixel(image, knob), over(knobColor, over(drawn, windowColor(c.theme))), 4));
    }
}

// The switch starts unchecked, so flips serves both as the expected state after one click and as
// the sign of whether signals are expected at all.
TEST_F(ControlsTest, SwitchTogglesByPointerAndKeyUnlessReadOnlyOrDisabled) {
    const struct {
        bool readOnly, enabled, flips;
    } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "read-only " << c.readOnly << " enabled " << c.enabled);
        Switch toggle;
        toggle.setReadOnly(c.readOnly);
        toggle.setEnabled(c.enabled);
        hctest::app::render(toggle);
        QSignalSpy clicked(&toggle, &QAbstractButton::clicked);
        hctest::app::click(toggle);
        EXPECT_EQ(toggle.isChecked(), c.flips);
        EXPECT_EQ(clicked.count(), c.flips ? 1 : 0);
        hctest::app::key(toggle, Qt::Key_Space);
        // Unchecked is right in all three cases: a live switch went on with the click and off with
        // the space key, and the others never moved. The signal count below, 2 or 0, is what tells
        // them apart.
        EXPECT_FALSE(toggle.isChecked());
        EXPECT_EQ(clicked.count(), c.flips ? 2 : 0);
    }
}

TEST_F(ControlsTest, CheckBoxIsTintedWhenTicked) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "ticked" : "unticked");
        TintedCheckBox box;
        box.setChecked(on);
        const QImage image = hctest::app::render(box);
        EXPECT_EQ(box.size(), QSize(14, 14));
        // A point inside the box, clear of the check mark and the edge.
        const QColor inside = pixel(image, {3, 11});
        if (on) {
            EXPECT_TRUE(colorNear(inside, hc::Brand::vermilionStrong, 4));
            // The check mark is white on the tint.
            int lightest = 0;
            // The whole image is searched for its highest blue value, so the check does not depend
            // on where the strokes of the mark fall.
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    lightest = std::max(lightest, QColor(image.pixel(x, y)).blue());
                }
            }
            EXPECT_GT(lightest, 230);
        } else {
            EXPECT_TRUE(
                colorNear(inside, hctest::app::palette(Theme::light).color(QPalette::Base)));
        }
    }
    // A new box starts unticked, so two clicks must report true and then false.
    TintedCheckBox box;
    hctest::app::render(box);
    QSignalSpy toggled(&box, &QAbstractButton::toggled);
    hctest::app::click(box);
    hctest::app::click(box);
    // An assertion, not an expectation, because the next lines index the first two recorded
    // signals.
    ASSERT_EQ(toggled.count(), 2);
    EXPECT_TRUE(toggled[0][0].toBool());
    EXPECT_FALSE(toggled[1][0].toBool());
    box.setEnabled(false);
    hctest::app::click(box);
    // The count stays at the 2 from before, so a click on a disabled box emits nothing.
    EXPECT_EQ(toggled.count(), 2);
    EXPECT_EQ(box.opacity(), 0.5);
}

TEST_F(ControlsTest, SegmentedControlChoosesBySegment) {
    SegmentedControl control({QStringLiteral("Gentle"), QStringLiteral("As fast as possible")});
    control.setFixedWidth(260);
    hctest::app::render(control);
    // No segment is chosen until code or the user chooses one; -1 stands for none.
    EXPECT_EQ(control.currentIndex(), -1);
    QSignalSpy activated(&control, &SegmentedControl::activated);

    // Setting in code emits nothing; an index outside the segments chooses none.
    const struct { int set, want; } sets[] = {{1, 1}, {0, 0}, {2, -1}, {-5, -1}};
    // The order matters: 2 and -5 come after a valid choice, so they must clear it and not just
    // leave it standing.
    for (const auto& s : sets) {
        SCOPED_TRACE(s.set);
        control.setCurrentIndex(s.set);
        EXPECT_EQ(control.currentIndex(), s.want);
    }
    EXPECT_EQ(activated.count(), 0);

    // The two segments fill the track, and each holds its whole title with
    // 12 of padding on either side, whichever segment is chosen.
    EXPECT_NEAR(control.segmentRect(0).left(), 2, 0.01);
    // The segments touch with no gap between them. With a margin of 2 at each end of a control 260
    // wide, they run from 2 to 260 - 2 = 258.
    EXPECT_NEAR(control.segmentRect(0).right(), control.segmentRect(1).left(), 0.01);
    EXPECT_NEAR(control.segmentRect(1).right(), 258, 0.01);
    for (int chosen : {0, 1}) {
        control.setCurrentIndex(chosen);
        for (int i = 0; i < control.count(); ++i) {
            SCOPED_TRACE(control.titles()[i].toStdString());
            QFont font = control.font();
            // The chosen title is set in a heavier weight and may be wider, so each title is
            // measured in the weight it has for the current choice.
            font.setWeight(i == chosen ? QFont::Medium : QFont::Normal);
            EXPECT_EQ(control.shownTitle(i), control.titles()[i]);
            // The 24 is the padding of 12 on both sides; the 0.01 only absorbs rounding in the
            // widths.
            EXPECT_LE(QFontMetricsF(font).horizontalAdvance(control.titles()[i]) + 24,
                      control.segmentRect(i).width() + 0.01);
        }
    }
    control.setCurrentIndex(-1);
    // Titles that fit an equal share get equal segments; a control too
    // narrow for its titles cuts them.
    SegmentedControl small({QStringLiteral("A"), QStringLiteral("Bb")});
    small.setFixedWidth(200);
    hctest::app::render(small);
    EXPECT_NEAR(small.segmentRect(0).width(), small.segmentRect(1).width(), 0.01);
    control.setFixedWidth(120);
    // The title is read straight after the width changes, with no render between, so the cut must
    // follow the new width at once. The segments still end 2 from the edge, at 118.
    EXPECT_NE(control.shownTitle(1), control.titles()[1]);
    EXPECT_NEAR(control.segmentRect(1).right(), 118, 0.01);
    control.setFixedWidth(260);
    hctest::app::click(control, control.segmentRect(1).center());
    EXPECT_EQ(control.currentIndex(), 1);
    hctest::app::click(control, control.segmentRect(1).center());
    // The second click landed on the segment already chosen and still counted, so activated
    // reports every click on a segment and not only a change of choice.
    ASSERT_EQ(activated.count(), 2);
    EXPECT_EQ(activated[1][0].toInt(), 1);
    hctest::app::key(control, Qt::Key_Left);
    EXPECT_EQ(control.currentIndex(), 0);
    hctest::app::key(control, Qt::Key_Left);  // already the first
    EXPECT_EQ(control.currentIndex(), 0);
    // Two clicks and one key press that moved make 3. The second Left had nowhere to go and
    // emitted nothing, unlike a repeated click.
    EXPECT_EQ(activated.count(), 3);

    // The chosen segment is raised on the base colour; the other is the track.
    const QImage image = hctest::app::render(control);
    const QColor base = hctest::app::palette(Theme::light).color(QPalette::Base);
    const QColor track = over(hc::Brand::primary(hctest::app::palette(Theme::light), 0.06),
                              windowColor(Theme::light));
    // A point 6 in from the segment's left lies inside the 12 of padding, so it meets the
    // segment's fill and never a letter of the title.
    EXPECT_TRUE(colorNear(pixel(image, control.segmentRect(0).topLeft() + QPointF(6, 4)), base));
    EXPECT_TRUE(colorNear(pixel(image, control.segmentRect(1).topLeft() + QPointF(6, 4)), track));
}

TEST_F(ControlsTest, SliderReportsAnEditFromPressToRelease) {
    hc::app::TintedSlider slider(1, 200);
    slider.setBoundLabels(QStringLiteral("1 GB"), QStringLiteral("200 GB"));
    slider.setValue(10);
    slider.resize(400, 22);
    hctest::app::render(slider, {.size = {400, 22}});
    QSignalSpy values(&slider, &TintedSlider::valueChanged);
    QSignalSpy editing(&slider, &TintedSlider::editingChanged);

    const QRectF track = slider.trackRect();
    const double y = track.center().y();
    // Pressing away from the knob, which stands at 10, moves the value to the pressed point at
    // once, without a drag.
    hctest::app::mouse(slider, QEvent::MouseButtonPress, {track.center().x(), y});
    EXPECT_TRUE(slider.editing());
    hctest::app::mouse(slider, QEvent::MouseMove, {track.right() + 50, y});
    EXPECT_EQ(slider.value(), 200);  // dragged past the end: the maximum
    hctest::app::mouse(slider, QEvent::MouseMove, {track.left(), y});
    EXPECT_EQ(slider.value(), 1);
    hctest::app::mouse(slider, QEvent::MouseButtonRelease, {track.left(), y});
    EXPECT_FALSE(slider.editing());

    // One drag gives exactly two editing signals, true at the press and false at the release,
    // however many moves lie between.
    ASSERT_EQ(editing.count(), 2);
    EXPECT_TRUE(editing[0][0].toBool());
    EXPECT_FALSE(editing[1][0].toBool());
    // The three values come from the press and the two moves. The release is at the place of the
    // last move, so it adds none. The middle is 1 + 199 / 2 = 100.5.
    ASSERT_EQ(values.count(), 3);
    EXPECT_NEAR(values[0][0].toDouble(), 100.5, 0.01);  // the middle of the track
    EXPECT_EQ(values[2][0].toDouble(), 1);

    // An arrow key is one whole edit of a hundredth of the range.
    editing.clear();
    hctest::app::key(slider, Qt::Key_Right);
    // The drag left the value at 1 and the range is 200 - 1 = 199, so one step is 1.99 and gives
    // 2.99.
    EXPECT_NEAR(slider.value(), 2.99, 1e-9);
    EXPECT_EQ(editing.count(), 2);
}

// Only the knob is held to the track: 500 stays 500 in value() while the knob stands at the right
// end. Inside the range the fraction is (value - 1) / 199, so 100.5 gives 0.5.
TEST_F(ControlsTest, SliderKeepsAValueOutsideItsRangeAndDrawsItAtTheEnd) {
    const struct {
        double value, knobFraction;
    } cases[] = {{500, 1}, {-3, 0}, {1, 0}, {100.5, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TintedSlider slider(1, 200);
        slider.setValue(c.value);
        const QImage image = hctest::app::render(slider, {.size = {300, 22}});
        EXPECT_EQ(slider.value(), c.value);
        const QRectF track = slider.trackRect();
        EXPECT_NEAR(slider.knobCenter().x(), track.left() + c.knobFraction * track.width(), 0.01);
        // Comparing a double exactly is fine here, since 0.5 is copied unchanged from the table.
        // Only this case has track on both sides of the knob to sample.
        if (c.knobFraction == 0.5) {
            const QColor window = windowColor(Theme::light);
            // Tinted before the knob, plain after it.
            EXPECT_TRUE(colorNear(pixel(image, {track.left() + 20, track.center().y()}),
                                  hc::Brand::vermilionStrong, 6));
            EXPECT_TRUE(colorNear(
                pixel(image, {track.right() - 20, track.center().y()}),
                over(hc::Brand::primary(hctest::app::palette(Theme::light), 0.12), window), 6));
        }
    }
}

TEST_F(ControlsTest, PopUpMenuShowsOnlyAnExactValue) {
    PopUpMenu menu;
    // QString::number writes a whole double without decimals, so 10.0 gets the title "10 GB".
    for (double gb : {10.0, 15.0, 25.0}) {
        menu.addChoice(QString::number(gb) + QStringLiteral(" GB"), QVariant::fromValue(gb));
    }
    EXPECT_EQ(menu.currentIndex(), -1);  // nothing is chosen for the user
    QSignalSpy chosen(&menu, &PopUpMenu::chosen);
    const struct {
        QVariant value;
        QString shown;
    } cases[] = {{QVariant::fromValue(15.0), QStringLiteral("15 GB")},
                 {QVariant::fromValue(20.0), QString()},
                 {QVariant::fromValue(15.000001), QString()},
                 {QVariant::fromValue(10.0), QStringLiteral("10 GB")},
                 {QVariant::fromValue(QStringLiteral("15")), QString()}};
    // One menu goes through all the cases, so a miss such as 20 must clear the 15 chosen before
    // it. Neither a close number, 15.000001, nor the text "15" counts as a match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        menu.setValue(c.value);
        hctest::app::render(menu);
        EXPECT_EQ(menu.shownTitle(), c.shown);
        EXPECT_EQ(menu.value().has_value(), !c.shown.isEmpty());
        if (menu.value()) {
            EXPECT_EQ(*menu.value(), c.value);
        }
    }
    // None of the five setValue calls emitted chosen; the signal is kept for a choice made through
    // pick().
    EXPECT_EQ(chosen.count(), 0);
    menu.pick(2);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0], QVariant::fromValue(25.0));
    EXPECT_EQ(menu.shownTitle(), QStringLiteral("25 GB"));
}

}  // namespace
