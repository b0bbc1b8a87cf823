#pragma once

// A fake org.freedesktop.FileManager1 on its own connection to the session
// bus, recording what it is asked to show.

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <string>
#include <vector>

#include "Model/FileManager.h"

namespace freeuptest {

using hc::app::DBusFileManager;

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    FakeFileManager()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager")) {
        // The object is exported only if the name was obtained, so tests check registered() before
        // relying on calls.
        registered_ =
            bus_.registerService(DBusFileManager::service) &&
            bus_.registerObject(DBusFileManager::path, this, QDBusConnection::ExportAllSlots);
    }
    ~FakeFileManager() override {
        bus_.unregisterObject(DBusFileManager::path);
        bus_.unregisterService(DBusFileManager::service);
        QDBusConnection::disconnectFromBus("fake-file-manager");
    }
    bool registered() const { return registered_; }
    std::vector<std::string> calls;

  public slots:
    // Exported slots become D-Bus methods under their C++ names and argument types, so changing
    // either breaks the match with callers.
    void ShowItems(const QStringList& uris, const QString&) {
        calls.push_back("items " + uris.join(",").toStdString());
    }
    void ShowFolders(const QStringList& uris, const QString&) {
        calls.push_back("folders " + uris.join(",").toStdString());
    }

  private:
    QDBusConnection bus_;
    bool registered_ = false;
};

}  // namespace freeuptest
