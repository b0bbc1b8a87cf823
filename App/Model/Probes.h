#pragma once

// What the model learns from the desktop: the network path, the power source,
// the start-up disk, and the notification centre it posts to. Each is a small
// interface with a Linux implementation here; tests put fakes in their place.

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace hc::app {

// Capacity and free space of the disk that holds "/".
struct DiskInfo {
    int64_t total = 0;
    int64_t free = 0;
    bool operator==(const DiskInfo&) const = default;
};

// The network path as the model needs it.
struct NetworkPath {
    bool online = true;        // a usable path exists
    bool constrained = false;  // the path is metered (counts as Low Data Mode)
    bool operator==(const NetworkPath&) const = default;
};

// Follows the network path. changed() is emitted on the thread the probe lives on.
class NetworkProbe : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual NetworkPath current() const = 0;
    // Begins delivering changed(); nothing is emitted before.
    virtual void start() = 0;
  signals:
    void changed(hc::app::NetworkPath path);
};

// Whether this computer runs on battery power.
class PowerProbe {
  public:
    virtual ~PowerProbe() = default;
    virtual bool onBattery() const = 0;
};

// The start-up disk's capacity.
class DiskProbe {
  public:
    virtual ~DiskProbe() = default;
    virtual DiskInfo current() const = 0;
};

// Posts a notification to the desktop's notification centre. Never waits for
// it to be shown; a refusal is dropped.
class NotificationSender {
  public:
    virtual ~NotificationSender() = default;
    virtual void send(const QString& title, const QString& body) = 0;
};

// QNetworkInformation: no backend (or one that does not know) counts as
// online; a metered path is constrained.
class SystemNetworkProbe : public NetworkProbe {
    Q_OBJECT
  public:
    explicit SystemNetworkProbe(QObject* parent = nullptr);
    NetworkPath current() const override;
    void start() override;

  private:
    bool started_ = false;
};

// /sys/class/power_supply (or another root with the same layout): on battery
// when a battery is discharging and no mains or USB supply is online.
class SysfsPowerProbe : public PowerProbe {
  public:
    explicit SysfsPowerProbe(std::filesystem::path root = "/sys/class/power_supply");
    bool onBattery() const override;

  private:
    std::filesystem::path root_;
};

// statvfs of a path ("/" by default): total blocks and blocks available to an
// unprivileged user. A failed call gives zeros.
class StatvfsDiskProbe : public DiskProbe {
  public:
    explicit StatvfsDiskProbe(std::filesystem::path path = "/");
    DiskInfo current() const override;

  private:
    std::filesystem::path path_;
};

// org.freedesktop.Notifications on the session bus. The body is escaped for
// the server's markup, since names in it come from outside senders.
class DBusNotificationSender : public NotificationSender {
  public:
    void send(const QString& title, const QString& body) override;

    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";
    static constexpr const char* appName = "Halcyra";
};

}  // namespace hc::app

Q_DECLARE_METATYPE(hc::app::NetworkPath)
