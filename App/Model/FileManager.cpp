/*
 * Asks the file manager over D-Bus first and falls back to the desktop's URL handler when no
 * normal reply comes. Both public methods share one blocking helper.
 */
#include "Model/FileManager.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace hc::app {

namespace {

QUrl fileUrl(const std::filesystem::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

// One FileManager1 call; false when nobody answered it.
bool callFileManager(const char* method, const std::filesystem::path& p) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusInterface fm(DBusFileManager::service, DBusFileManager::path, DBusFileManager::interface,
                      bus);
    if (!fm.isValid()) return false;
    // The arguments are a list of one encoded URI, where a space travels as %20, and an empty
    // startup id.
    const QDBusMessage reply =
        fm.call(method, QStringList{fileUrl(p).toString(QUrl::FullyEncoded)}, QString());
    // An error reply also counts as unanswered.
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

void DBusFileManager::openFolder(const std::filesystem::path& folder) {
    if (!callFileManager("ShowFolders", folder)) QDesktopServices::openUrl(fileUrl(folder));
}

void DBusFileManager::showItem(const std::filesystem::path& item) {
    if (!callFileManager("ShowItems", item)) {
        // Opening the item itself would launch it.
        QDesktopServices::openUrl(fileUrl(item.parent_path()));
    }
}

}  // namespace hc::app
