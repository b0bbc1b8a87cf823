// The panel and the toast have rounded corners. This program's X server runs
// no compositor (as a window manager alone doesn't), which shows a window's
// transparent pixels black: there the two windows are cut to their rounded
// outline, so the screen shows the desktop at their corners. Whether a
// compositor runs is asked at each showing.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Shell/StatusItem.h"
#include "Shell/Toast.h"
#include "Shell/X11.h"
#include "ShellFixture.h"

namespace shelltest {

using hc::app::AppDelegate;
using hc::app::StatusItemController;
using hc::app::ToastController;

namespace {

const QColor desktopColour(58, 110, 165);

xcb_screen_t* firstScreen(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

// Paints the root window, the desktop of a server without a desktop program,
// one colour (the server's visual is 24-bit true colour).
bool paintDesktop(const QColor& colour) {
    xcb_connection_t* c = hc::app::x11Connection();
    if (!c) return false;
    const xcb_window_t root = firstScreen(c)->root;
    const uint32_t pixel = colour.rgb() & 0xffffff;
    xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, root, 0, 0, 0, 0);
    xcb_flush(c);
    return true;
}

// Whether the screen image shows the desktop just inside each corner of
// `frame` (outside the rounded outline) and something else in the middle of
// its top edge (the window itself).
::testing::AssertionResult cornersShowTheDesktop(const QImage& screen, QRect frame) {
    const QPoint corners[] = {frame.topLeft() + QPoint(1, 1), frame.topRight() + QPoint(-1, 1),
                              frame.bottomLeft() + QPoint(1, -1),
                              frame.bottomRight() + QPoint(-1, -1)};
    for (const QPoint& corner : corners) {
        const QColor shown = screen.pixelColor(corner);
        if (shown != desktopColour) {
            return ::testing::AssertionFailure()
                   << "the corner at " << corner.x() << "," << corner.y() << " shows "
                   << shown.name().toStdString() << ", not the desktop";
        }
    }
    const QPoint inside(frame.center().x(), frame.top() + 2);
    if (screen.pixelColor(inside) == desktopColour) {
        return ::testing::AssertionFailure() << "the window is not on screen";
    }
    return ::testing::AssertionSuccess();
}

// Owns the selection a compositing manager of the first screen owns, with a
// window of its own, as long as it lives (no compositing happens).
class CompositorStandIn {
  public:
    CompositorStandIn() : c_(hc::app::x11Connection()) {
        xcb_screen_t* screen = firstScreen(c_);
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const std::string name = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data()), nullptr);
        if (atom) selection_ = atom->atom;
        std::free(atom);
        xcb_set_selection_owner(c_, window_, selection_, XCB_CURRENT_TIME);
        xcb_flush(c_);
    }
    ~CompositorStandIn() {
        xcb_destroy_window(c_, window_);  // the selection goes with it
        xcb_flush(c_);
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
};

class WindowCornersTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(startFromTheSameScreen(d)); }
    void TearDown() override {
        d.status()->closePanel();
        waitFor([&] { return !d.status()->panelShown(); });
    }
    AppDelegate& d = delegate();
};

}  // namespace

TEST_F(WindowCornersTest, WithoutACompositorThePanelAndTheToastShowTheDesktopAtTheirCorners) {
    ASSERT_TRUE(paintDesktop(desktopColour));
    StatusItemController& status = *d.status();
    status.showPanel();
    ASSERT_TRUE(waitFor([&] { return status.panelShown(); }));
    hc::app::PanelWindow& panel = *status.panel();
    ASSERT_FALSE(hc::app::x11Composited(static_cast<xcb_window_t>(panel.winId())));
    // The height follows the content after the opening; the cut follows it.
    ASSERT_TRUE(waitFor([&] { return panel.height() == panel.contentHeight(); }));

    ToastController toast;
    toast.setHideAfter(std::chrono::minutes(1));
    toast.show(QStringLiteral("Uploaded \"photo.jpg\""), std::nullopt, panel.frameGeometry());
    ASSERT_TRUE(toast.window());
    hc::app::ToastWindow& window = *toast.window();
    ASSERT_TRUE(waitFor([&] { return window.isVisible(); }));

    QImage screen;
    auto grab = [&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return cornersShowTheDesktop(screen, panel.frameGeometry()) &&
               cornersShowTheDesktop(screen, window.frameGeometry());
    };
    waitFor(grab);
    EXPECT_TRUE(cornersShowTheDesktop(screen, panel.frameGeometry())) << "the panel";
    EXPECT_TRUE(cornersShowTheDesktop(screen, window.frameGeometry())) << "the toast";
}

// A compositor that starts while the application runs leaves the corners to
// it from the next showing on, and one that stops has them cut again.
TEST_F(WindowCornersTest, TheCutFollowsACompositorThatComesAndGoes) {
    StatusItemController& status = *d.status();
    auto reopen = [&] {
        status.closePanel();
        EXPECT_TRUE(waitFor([&] { return !status.panelShown(); }));
        status.showPanel();
        EXPECT_TRUE(waitFor([&] { return status.panelShown(); }));
        return status.panel();
    };
    EXPECT_FALSE(reopen()->mask().isEmpty());
    {
        CompositorStandIn compositor;
        hc::app::PanelWindow* panel = reopen();
        EXPECT_TRUE(hc::app::x11Composited(static_cast<xcb_window_t>(panel->winId())));
        EXPECT_TRUE(panel->mask().isEmpty());
    }
    EXPECT_FALSE(reopen()->mask().isEmpty());
}

}  // namespace shelltest
