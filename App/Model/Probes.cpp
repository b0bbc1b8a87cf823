/*
 * Reads network, power and disk state from Qt, sysfs and statvfs, and posts notifications over
 * D-Bus. Each query works out its answer afresh. The network probe also signals changes, once it
 * has been started and a backend is available. Sources that can't be read give default values
 * instead of errors.
 */
#include "Model/Probes.h"

#include <sys/statvfs.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QNetworkInformation>
#include <QStringList>
#include <QVariantMap>

#include <fstream>
#include <string>
#include <system_error>

namespace hc::app {

namespace fs = std::filesystem;

// ---- network -------------------------------------------------------------------------------

SystemNetworkProbe::SystemNetworkProbe(QObject* parent) : NetworkProbe(parent) {}

NetworkPath SystemNetworkProbe::current() const {
    NetworkPath path;
    QNetworkInformation* info = QNetworkInformation::instance();
    // The instance is null until a backend is loaded, which start does.
    if (!info) return path;
    using R = QNetworkInformation::Reachability;
    const R reach = info->reachability();
    // Unknown reachability counts as online, so a backend that cannot tell does not look like an
    // outage.
    path.online = !(reach == R::Disconnected || reach == R::Local);
    path.constrained = info->isMetered();
    return path;
}

void SystemNetworkProbe::start() {
    // A second run would connect the signals twice. The flag is set before loading, so a failed
    // load is not tried again.
    if (started_) return;
    started_ = true;
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) return;
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) return;
    // Also called once directly, because the signals fire only on later changes.
    auto report = [this] { emit changed(current()); };
    connect(info, &QNetworkInformation::reachabilityChanged, this, report);
    connect(info, &QNetworkInformation::isMeteredChanged, this, report);
    report();
}

// ---- power ---------------------------------------------------------------------------------

namespace {

// The first line of a small sysfs attribute; empty when it can't be read.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

SysfsPowerProbe::SysfsPowerProbe(fs::path root) : root_(std::move(root)) {}

bool SysfsPowerProbe::onBattery() const {
    bool discharging = false;
    bool mainsOnline = false;
    std::error_code ec;
    // A missing directory sets ec and skips the loop, which gives false; an error midway ends it
    // with what was seen so far.
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path supply = it->path();
        const std::string type = attribute(supply / "type");
        if (type == "Battery") {
            if (attribute(supply / "status") == "Discharging") discharging = true;
        } else if (type == "Mains" || type == "USB") {
            if (attribute(supply / "online") == "1") mainsOnline = true;
        }
    }
    // A battery that discharges while a charger is online does not count as on battery, nor does a
    // machine without any battery.
    return discharging && !mainsOnline;
}

// ---- disk ----------------------------------------------------------------------------------

StatvfsDiskProbe::StatvfsDiskProbe(fs::path path) : path_(std::move(path)) {}

DiskInfo StatvfsDiskProbe::current() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return {};
    // Block counts are in f_frsize units; f_bsize stands in when that is 0.
    const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    // f_bavail leaves out blocks reserved for root, so it can be less than all free space.
    return DiskInfo{static_cast<int64_t>(st.f_blocks) * unit,
                    static_cast<int64_t>(st.f_bavail) * unit};
}

// ---- notifications -------------------------------------------------------------------------

void DBusNotificationSender::send(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Argument types must match Notify's signature: 0u is unsigned and replaces nothing, -1 leaves
    // the expiry to the server. The body is escaped because servers may read it as markup.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    call << QString::fromLatin1(appName) << 0u << QString() << title << body.toHtmlEscaped()
         << QStringList() << QVariantMap{{"desktop-entry", QStringLiteral("halcyra")}} << -1;
    // Fire and forget: the reply (the notification's id) is not needed.
    call.setAutoStartService(true);
    bus.asyncCall(call);
}

}  // namespace hc::app
