#include "Shell/TrayBar.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <cstdlib>

namespace hc::app {

namespace {

// Unwraps the variants a portal answer comes in (Read wraps it twice).
QVariant unwrapped(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

std::optional<uint32_t> schemeOf(const QVariant& answer) {
    const QVariant value = unwrapped(answer);
    bool ok = false;
    const uint32_t scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

}  // namespace

TrayBar::TrayBar(QObject* parent, std::optional<QString> desktop, QDBusConnection bus)
    : QObject(parent),
      desktop_(desktop ? *desktop : QString::fromLocal8Bit(std::getenv("XDG_CURRENT_DESKTOP"))),
      bus_(std::move(bus)) {
    if (qApp) qApp->installEventFilter(this);
    if (!bus_.isConnected()) return;
    // The slot's argument type must be known by name before the connection
    // looks for the slot, whether or not QtDBus has named its types yet.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                 QString::fromLatin1(portalInterface), QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QString,QString,QDBusVariant)));
    // A portal that comes (or goes) after the start is asked again.
    portalWatcher_ = new QDBusServiceWatcher(QString::fromLatin1(portalService), bus_,
                                             QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(portalWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                if (owner.isEmpty()) {
                    ++asked_;  // an answer still on its way is the old portal's
                    setColorScheme(std::nullopt);
                } else {
                    readPortal();
                }
            });
    readPortal();
}

bool TrayBar::darkBarHost(const QString& desktop) {
    const QStringList names = desktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    bool gnome = false;
    for (const QString& name : names) {
        if (name.compare(QStringLiteral("GNOME-Classic"), Qt::CaseInsensitive) == 0) return false;
        if (name.compare(QStringLiteral("GNOME"), Qt::CaseInsensitive) == 0) gnome = true;
    }
    return gnome;
}

BarTone TrayBar::toneOfScheme(uint32_t scheme) {
    switch (scheme) {
        case 1:
            return BarTone::dark;
        case 2:
            return BarTone::light;
        default:
            return BarTone::unknown;
    }
}

BarTone TrayBar::tone() const {
    if (darkBarHost(desktop_)) return BarTone::dark;
    if (colorScheme_) {
        const BarTone said = toneOfScheme(*colorScheme_);
        if (said != BarTone::unknown) return said;
    }
    return BarTone::unknown;
}

GlyphInk TrayBar::ink() const {
    if (!qApp) return GlyphImage::inkFor(tone());
    return GlyphImage::inkFor(tone(), QGuiApplication::palette());
}

void TrayBar::readPortal(bool oldMethod) {
    // ReadOne answers the value itself; portals older than it only have Read,
    // which wraps it once more.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
        QString::fromLatin1(portalInterface),
        oldMethod ? QStringLiteral("Read") : QStringLiteral("ReadOne"));
    call << QString::fromLatin1(appearanceNamespace) << QString::fromLatin1(colorSchemeKey);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // Only the answer to the latest question counts.
    const uint64_t asked = ++asked_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, oldMethod, asked](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (asked != asked_) return;
                const QDBusMessage reply = w->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    setColorScheme(schemeOf(reply.arguments().first()));
                    return;
                }
                if (!oldMethod &&
                    reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
                    readPortal(true);
                    return;
                }
                setColorScheme(std::nullopt);
            });
}

void TrayBar::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != QLatin1String(appearanceNamespace) || key != QLatin1String(colorSchemeKey)) return;
    setColorScheme(schemeOf(value.variant()));
}

void TrayBar::setColorScheme(std::optional<uint32_t> value) {
    if (colorScheme_ == value) return;
    colorScheme_ = value;
    emit changed();
}

bool TrayBar::eventFilter(QObject* watched, QEvent* event) {
    // A new palette may change the ink where nothing says.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) emit changed();
    return QObject::eventFilter(watched, event);
}

}  // namespace hc::app
