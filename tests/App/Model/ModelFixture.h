#pragma once

// Models on a QCoreApplication event loop, each over a fresh data folder,
// against the one development service the test program starts (its address
// is the configured server, HC_SERVER).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Support/EventLoop.h"
#include "Drive/VolumeController.h"
#include "Engine/AccountSetup.h"
#include "Model/AppModel.h"
#include "Model/ProbeFakes.h"
#include "Storage/HCPaths.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/TestSupport.h"

namespace modeltest {

using namespace hc;
using namespace hc::app;

using hctest::app::control;
using hctest::app::serverURL;
using hctest::app::settle;
using hctest::app::waitFor;

// Requests the service received with this method and exact path (no query).
inline int requestCount(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : control().requests()) {
        std::string target = r.at("target").get<std::string>();
        target = target.substr(0, target.find('?'));
        if (r.at("method") == method && target == path) ++n;
    }
    return n;
}

// Records what the model asks of the mount.
class RecordingStreaming : public DriveStreaming {
  public:
    void streamingStart() override { ++starts; }
    void streamingMount() override { ++mounts; }
    void streamingCheck() override { ++checks; }
    void streamingMaintain() override { ++maintains; }
    void streamingSignOut() override { ++signOuts; }
    int starts = 0, mounts = 0, checks = 0, maintains = 0, signOuts = 0;
};

// One test's data folder, the fakes, and a model built over them.
class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override { HCPaths::setSharedOverride(data.path()); }
    void TearDown() override {
        model.reset();
        HCPaths::setSharedOverride(std::nullopt);
        control().clearFaults();
    }

    AppModelServices services() {
        AppModelServices s;
        s.network = network;
        s.power = power;
        s.disk = disk;
        s.streaming = streaming;
        s.events = &events;
        s.periods = periods;
        s.time = {"en_GB", "Europe/Berlin"};
        // The real system's mount, for the views built over the model.
        s.volume = std::make_shared<VolumeController>();
        return s;
    }
    AppModel& build(bool snapshot = false) {
        model = std::make_unique<AppModel>(snapshot, services());
        return *model;
    }

    // A fresh account signed in on the service; with `keys` its key record
    // is made and the session holds the master key.
    StoredSession signIn(bool keys) {
        hctest::DevAccount account = hctest::signInWithCode(serverURL());
        StoredSession session{serverURL(),      account.token, account.accountId, account.email,
                              account.deviceId, "Test device", std::nullopt,      1};
        if (keys) {
            auto api = APIClient::make(serverURL(), account.token);
            session = AccountSetup::createKeys(session, *api).session;
        }
        return session;
    }

    // Saves the session and waits until its notification has gone round, so
    // that a model built next does not get it as a change.
    void storeSession(const StoredSession& session) {
        int deliveries = 0;
        ScopedObserver seen(HCNotify::session, [&] { ++deliveries; });
        SessionStore::save(session);
        EXPECT_TRUE(waitFor([&] { return deliveries > 0; }));
    }

    hctest::TempDir data;
    std::shared_ptr<FakeNetworkProbe> network = std::make_shared<FakeNetworkProbe>();
    std::shared_ptr<FakePowerProbe> power = std::make_shared<FakePowerProbe>();
    std::shared_ptr<FakeDiskProbe> disk = std::make_shared<FakeDiskProbe>();
    std::shared_ptr<RecordingStreaming> streaming = std::make_shared<RecordingStreaming>();
    AppEvents events;
    AppModelPeriods periods;
    std::unique_ptr<AppModel> model;
};

// org.freedesktop.Notifications on its own connection to the session bus,
// recording every Notify call.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Received {
        QString app, summary, body;
        int timeout = 0;
    };

    FakeNotificationServer()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications")) {
        registered_ = bus_.registerService("org.freedesktop.Notifications") &&
                      bus_.registerObject("/org/freedesktop/Notifications", this,
                                          QDBusConnection::ExportAllSlots);
    }
    ~FakeNotificationServer() override {
        bus_.unregisterObject("/org/freedesktop/Notifications");
        bus_.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-notifications");
    }
    bool registered() const { return registered_; }

    std::vector<Received> received;

  public slots:
    uint Notify(const QString& app, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int timeout) {
        received.push_back({app, summary, body, timeout});
        return static_cast<uint>(received.size());
    }

  private:
    QDBusConnection bus_;
    bool registered_ = false;
};

}  // namespace modeltest
