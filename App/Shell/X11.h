#pragma once

// Qt's connection to the X server, where the server has the input focus, and
// whether a compositing manager draws a window's screen. On other platforms
// (Wayland) there is no connection and no X focus, and the display server
// composites.

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace hc::app {

inline xcb_connection_t* x11Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Whether the X server's input focus is on `window` now.
inline bool x11FocusIsOn(xcb_window_t window) {
    xcb_connection_t* c = x11Connection();
    if (!c) return false;
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool here = reply && reply->focus == window;
    std::free(reply);
    return here;
}

// Whether a compositing manager draws the screen `window` is on: the
// manager of screen n owns the selection _NET_WM_CM_S<n>. Without one, the
// server shows a transparent pixel of a window as black.
inline bool x11Composited(xcb_window_t window) {
    xcb_connection_t* c = x11Connection();
    if (!c) return true;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return false;
    int screen = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
         xcb_screen_next(&it), ++screen) {
        if (it.data->root == geometry->root) break;
    }
    std::free(geometry);
    std::string name("_NET_WM_CM_S");
    name.append(std::to_string(screen));
    // An atom nobody has named yet is a selection nobody owns.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t selection = XCB_ATOM_NONE;
    if (atom) selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

}  // namespace hc::app
