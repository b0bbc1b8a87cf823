#include "Shell/HotKey.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <xcb/xcb.h>

#include <cstdlib>

#include "Shell/X11.h"

namespace hc::app {

namespace {

constexpr uint32_t keysymE = 0x65;  // XK_e
constexpr uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Caps Lock and Num Lock (Mod2 on every common layout) must not stop the key.
constexpr uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// The first keycode whose unshifted keysym is `keysym`; 0 when none is.
uint8_t keycodeFor(xcb_connection_t* c, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(count)), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    uint8_t found = 0;
    for (int i = 0; i < count && per > 0 && !found; ++i) {
        if (syms[i * per] == keysym) found = static_cast<uint8_t>(first + i);
    }
    std::free(reply);
    return found;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

}  // namespace

HotKey::HotKey(std::function<void()> action, QObject* parent)
    : QObject(parent), action_(std::move(action)) {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    keycode_ = keycodeFor(c, keysymE);
    if (!keycode_) return;
    QCoreApplication::instance()->installNativeEventFilter(this);
    installed_ = true;
    grab();
}

HotKey::~HotKey() {
    if (!installed_) return;
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    release();
}

bool HotKey::grab() {
    xcb_connection_t* c = installed_ ? x11Connection() : nullptr;
    if (!c) return false;
    grabbed_ = true;
    down_ = false;
    for (uint16_t extra : lockVariants) {
        xcb_void_cookie_t cookie =
            xcb_grab_key_checked(c, 1, rootWindow(c), controlAlt | extra, keycode_,
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // A key held by another client answers BadAccess: it simply never fires.
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            grabbed_ = false;
            std::free(error);
        }
    }
    return grabbed_;
}

void HotKey::release() {
    xcb_connection_t* c = installed_ ? x11Connection() : nullptr;
    if (!c) return;
    for (uint16_t extra : lockVariants) {
        xcb_ungrab_key(c, keycode_, rootWindow(c), controlAlt | extra);
    }
    xcb_flush(c);
    grabbed_ = false;
}

bool HotKey::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    // Presses and releases share one layout.
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (key->detail != keycode_) return false;
    if (kind == XCB_KEY_RELEASE) {
        down_ = false;
        lastRelease_ = key->time;
        return false;
    }
    const uint16_t mods = key->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    if (mods != controlAlt) return false;
    // A key held down repeats: as more presses (detectable auto-repeat) or as
    // release and press pairs with one time stamp. Only the first press of a
    // hold toggles, so a slow release never toggles the panel twice. A repeat
    // follows the press before it within the auto-repeat delay, so a release
    // that never arrived leaves the key dead for no longer than that.
    constexpr uint32_t repeatWithinMs = 2000;
    const bool held = down_ && lastPress_ && key->time - *lastPress_ < repeatWithinMs;
    const bool repeat = held || (lastRelease_ && key->time == *lastRelease_);
    down_ = true;
    lastPress_ = key->time;
    if (repeat) return true;
    // Run the action from the event loop, not inside the native dispatch.
    QMetaObject::invokeMethod(
        this, [this] { action_(); }, Qt::QueuedConnection);
    return true;
}

}  // namespace hc::app
