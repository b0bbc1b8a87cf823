#pragma once

// A model and an onboarding controller over a fresh data folder, against the
// development service the test program starts (its address is HC_SERVER).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Support/EventLoop.h"
#include "Drive/VolumeController.h"
#include "Engine/AccountSetup.h"
#include "Model/AppModel.h"
#include "Model/ProbeFakes.h"
#include "Onboarding/OnboardingController.h"
#include "Platform/HCNotify.h"
#include "Storage/HCPaths.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/HttpClient.h"
#include "common/TestSupport.h"

namespace onboardingtest {

using namespace hc;
using namespace hc::app;
using namespace std::chrono_literals;

using hctest::app::control;
using hctest::app::serverURL;
using hctest::app::settle;
using hctest::app::waitFor;

// Requests the service received whose path (without query) starts with `prefix`.
inline int requestCount(const std::string& method, const std::string& prefix) {
    int n = 0;
    for (const auto& r : control().requests()) {
        std::string target = r.at("target").get<std::string>();
        target = target.substr(0, target.find('?'));
        if (r.at("method") == method && target.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// Approves a browser sign-in link as the sign-in page would: an e-mailed code
// for `email`, tied to the link session.
inline void approveLink(const std::string& linkSession, const std::string& email) {
    hctest::HttpClient http(serverURL());
    auto start = http.post("v1/auth/start", {{"email", email}, {"linkSession", linkSession}});
    ASSERT_EQ(start.status, 200) << start.body;
    auto s = start.json();
    auto verify = http.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                               {"code", s["devCode"]},
                                               {"deviceName", "Browser"},
                                               {"platform", "Linux"},
                                               {"linkSession", linkSession}});
    ASSERT_EQ(verify.status, 200) << verify.body;
}

class NoStreaming : public DriveStreaming {
  public:
    void streamingStart() override {}
    void streamingMount() override {}
    void streamingCheck() override {}
    void streamingMaintain() override {}
    void streamingSignOut() override {}
};

class OnboardingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HCPaths::setSharedOverride(data.path());
        control().clearFaults();
    }
    void TearDown() override {
        controller.reset();
        model.reset();
        HCPaths::setSharedOverride(std::nullopt);
        control().clearFaults();
    }

    // `adjust` may change the services first (a volume, a streaming support).
    AppModel& buildModel(bool snapshot = false,
                         const std::function<void(AppModelServices&)>& adjust = {}) {
        AppModelServices s;
        s.network = std::make_shared<FakeNetworkProbe>();
        s.power = std::make_shared<FakePowerProbe>();
        s.disk = std::make_shared<FakeDiskProbe>();
        s.streaming = std::make_shared<NoStreaming>();
        s.events = &events;
        s.autostartFolder = data / "autostart";
        // The real system, except that offers to run a command as root are
        // recorded and declined instead of asked in a dialog.
        VolumeSystem quiet;
        quiet.askToRun = [this](const QString& why, const QStringList& command) {
            askedToRun.push_back(why + " " + command.join(' '));
            return false;
        };
        s.volume = std::make_shared<VolumeController>(quiet);
        if (adjust) adjust(s);
        model = std::make_unique<AppModel>(snapshot, s);
        return *model;
    }

    OnboardingServices services() {
        OnboardingServices s;
        s.pollInterval = 50ms;
        s.copiedFor = 100ms;
        s.clipboardKeep = 300ms;
        s.deviceName = "Test computer";
        s.openURL = [this](const QUrl& url) { opened.push_back(url); };
        s.chooseSavePath = [this](const QString& suggested) -> std::optional<QString> {
            suggestedNames.push_back(suggested);
            if (savePaths.empty()) return std::nullopt;
            auto next = savePaths.front();
            savePaths.pop_front();
            return next;
        };
        s.printPage = [this](const QString& key, const QString& email) {
            printed.push_back(key + "|" + email);
        };
        return s;
    }

    OnboardingController& buildController(std::optional<OnboardingStep> step = std::nullopt) {
        if (!model) buildModel();
        controller = std::make_unique<OnboardingController>(*model, step, services());
        return *controller;
    }

    // A fresh account signed in on the service; with `keys` its key record is
    // made and its recovery key returned through `recoveryKey`.
    StoredSession signIn(bool keys, std::string* recoveryKey = nullptr,
                         const std::string& email = "") {
        hctest::DevAccount account = hctest::signInWithCode(serverURL(), email);
        StoredSession session{serverURL(),      account.token, account.accountId, account.email,
                              account.deviceId, "Test device", std::nullopt,      1};
        if (keys) {
            auto api = APIClient::make(serverURL(), account.token);
            auto made = AccountSetup::createKeys(session, *api);
            if (recoveryKey) *recoveryKey = made.recoveryKey;
        }
        return session;
    }

    // Saves the session and waits until its notification has gone round.
    void storeSession(const StoredSession& session) {
        int deliveries = 0;
        ScopedObserver seen(HCNotify::session, [&] { ++deliveries; });
        SessionStore::save(session);
        ASSERT_TRUE(waitFor([&] { return deliveries > 0; }));
    }

    // A started model over a stored session, its key phase settled.
    AppModel& startedModel(const StoredSession& session) {
        storeSession(session);
        AppModel& m = buildModel();
        bool asked = false;
        QObject scope;  // ends the connection before the locals it captures go
        QObject::connect(&m, &AppModel::keyQueryFinished, &scope, [&] { asked = true; });
        m.reloadSession();
        EXPECT_TRUE(waitFor([&] { return asked; }));
        return m;
    }

    hctest::TempDir data;
    AppEvents events;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<OnboardingController> controller;
    std::vector<QUrl> opened;
    std::vector<QString> suggestedNames;
    std::deque<QString> savePaths;
    std::vector<QString> printed;
    std::vector<QString> askedToRun;
};

}  // namespace onboardingtest
