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

  private:
    std::function<void()> action_;
    uint8_t keycode_ = 0;
    bool grabbed_ = false;
    bool installed_ = false;
};

}  // namespace hc::app
