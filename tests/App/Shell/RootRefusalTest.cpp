// The tray application doesn't start as root: it says so on standard error
// and, with a display, in a window, and exits 1. (The windowless modes and
// second launches run as root in the other tests, which CI runs as root.)

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Shell/X11.h"
#include "ShellFixture.h"
#include "common/TestSupport.h"

namespace shelltest {

namespace {

const std::string refusal =
    "halcyra: Halcyra doesn't run as root: it keeps a user's sign-in and mounts that user's "
    "drive. Start it as the user whose drive it is.\n";

// The application on `platform`, standard error with its output, in a
// runtime folder of its own (no instance listens there, so it starts).
class RootStart {
  public:
    explicit RootStart(const std::string& platform)
        : app_({"/bin/sh", "-c", "exec \"$0\" 2>&1", hctest::buildPath("App/halcyra").string()},
               environment(tmp_, platform)) {}
    hctest::ChildProcess& app() { return app_; }

  private:
    static std::vector<std::string> environment(const hctest::TempDir& tmp,
                                                const std::string& platform) {
        std::filesystem::create_directory(tmp / "run");
        ::chmod((tmp / "run").c_str(), 0700);
        return {"QT_QPA_PLATFORM=" + platform, "HOME=" + tmp.path().string(),
                "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
                "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                "XDG_DATA_HOME=" + (tmp / "data").string()};
    }
    hctest::TempDir tmp_;
    hctest::ChildProcess app_;
};

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr);
    xcb_atom_t value = XCB_ATOM_NONE;
    if (reply) value = reply->atom;
    std::free(reply);
    return value;
}

// The windows on screen (mapped children of the root) of the process `pid`.
std::vector<xcb_window_t> windowsOf(int pid) {
    std::vector<xcb_window_t> found;
    xcb_connection_t* c = hc::app::x11Connection();
    if (!c) return found;
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!mapped) continue;
        xcb_get_property_reply_t* property = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (property && xcb_get_property_value_length(property) == 4 &&
            *static_cast<uint32_t*>(xcb_get_property_value(property)) == uint32_t(pid)) {
            found.push_back(children[i]);
        }
        std::free(property);
    }
    std::free(tree);
    return found;
}

// Asks `window` to close, as a window manager's close button does.
void askToClose(xcb_window_t window) {
    xcb_connection_t* c = hc::app::x11Connection();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

}  // namespace

TEST(ShellRoot, AStartAsRootIsRefusedOnStandardError) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start as root";
    RootStart start("offscreen");
    const std::string output = start.app().readAll(std::chrono::seconds(20));
    EXPECT_EQ(start.app().wait(std::chrono::seconds(10)), 1) << output;
    EXPECT_NE(output.find(refusal), std::string::npos) << output;
}

// With a display the refusal is a window too; the process ends when the
// window is closed.
TEST(ShellRoot, WithADisplayTheRefusalShowsInAWindow) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start as root";
    RootStart start("xcb");  // on this program's X server
    std::vector<xcb_window_t> windows;
    ASSERT_TRUE(waitFor([&] { return !(windows = windowsOf(start.app().pid())).empty(); }, 30s));
    EXPECT_FALSE(start.app().wait(std::chrono::milliseconds(0)).has_value());
    askToClose(windows.front());
    std::optional<int> status;
    EXPECT_TRUE(waitFor([&] { return (status = start.app().wait(1ms)).has_value(); }, 20s));
    EXPECT_EQ(status, 1);
    EXPECT_NE(start.app().readAll(std::chrono::seconds(10)).find(refusal), std::string::npos);
}

}  // namespace shelltest
