#pragma once

// Qt's connection to the X server, and where the server has the input focus.
// On other platforms (Wayland) there is no connection and no X focus.

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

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

}  // namespace hc::app
