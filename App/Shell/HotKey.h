#pragma once

// The global hot key Control-Alt-E, grabbed on the X11 root window with the
// Caps Lock and Num Lock variants. The grabs are checked requests, so a key
// another client already holds makes the grab fail quietly (the key simply
// never fires) instead of ending the process. On other platforms (Wayland)
// nothing is grabbed.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>

namespace hc::app {

class HotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    explicit HotKey(std::function<void()> action, QObject* parent = nullptr);
    ~HotKey() override;

    // Whether every grab of the key succeeded.
    bool grabbed() const { return grabbed_; }
    // Grabs the key (again); whether every grab succeeded.
    bool grab();
    // Gives the key back to the X server.
    void release();

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    // The key's code on this X server; 0 when it has none.
    uint8_t keycode() const { return keycode_; }

  private:
    std::function<void()> action_;
    uint8_t keycode_ = 0;
    // The key is held (pressed, not yet released), and the X times of its
    // last press and release.
    bool down_ = false;
    std::optional<uint32_t> lastPress_;
    std::optional<uint32_t> lastRelease_;
    bool grabbed_ = false;
    bool installed_ = false;
};

}  // namespace hc::app
