#pragma once

// A model signed in (or not) to the development service over a fresh data
// folder, with the real streaming support driving a volume controller over
// the fake system of VolumeFixture.h, and recorders for notifications,
// file-manager calls and toasts.

#include <QObject>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "API/APIClient.h"
#include "Drive/StreamingModel.h"
#include "Engine/AccountSetup.h"
#include "Model/AppModel.h"
#include "Model/ProbeFakes.h"
#include "Storage/HCPaths.h"
#include "VolumeFixture.h"
#include "common/DevAccount.h"

namespace streamingtest {

using namespace hc;
using namespace hc::app;

class RecordingNotifications : public NotificationSender {
  public:
    void send(const QString& title, const QString& body) override {
        sent.push_back({title.toStdString(), body.toStdString()});
    }
    std::vector<std::pair<std::string, std::string>> sent;
};

class RecordingFileManager : public FileManager {
  public:
    void openFolder(const std::filesystem::path& folder) override { opened.push_back(folder); }
    void showItem(const std::filesystem::path& item) override { shown.push_back(item); }
    std::vector<std::filesystem::path> opened, shown;
};

class StreamingTest : public ::testing::Test {
  protected:
    void SetUp() override { HCPaths::setSharedOverride(fake.data); }
    void TearDown() override {
        streaming.reset();
        model.reset();
        HCPaths::setSharedOverride(std::nullopt);
    }

    // Builds the model and its streaming support; the model is not started.
    AppModel& build() {
        AppModelServices s;
        s.network = std::make_shared<FakeNetworkProbe>();
        s.power = std::make_shared<FakePowerProbe>();
        s.disk = std::make_shared<FakeDiskProbe>();
        s.notifications = notifications;
        s.fileManager = files;
        s.events = &events;
        s.volume = std::make_shared<VolumeController>(fake.system());
        s.time = {"en_GB", "Europe/Berlin"};
        model = std::make_unique<AppModel>(false, s);
        streaming = std::make_shared<StreamingModel>(*model, options);
        model->setStreaming(streaming);
        QObject::connect(&events, &AppEvents::hcToast,
                         [this](const QString& text) { toasts.push_back(text.toStdString()); });
        return *model;
    }

    // A fresh account with keys on the service, stored as this folder's session.
    StoredSession signIn() {
        hctest::DevAccount account = hctest::signInWithCode(hctest::app::serverURL());
        StoredSession session{
            hctest::app::serverURL(), account.token, account.accountId, account.email,
            account.deviceId,         "Test device", std::nullopt,      1};
        auto api = APIClient::make(hctest::app::serverURL(), account.token);
        session = AccountSetup::createKeys(session, *api).session;
        SessionStore::save(session);
        return session;
    }

    // A pair the daemon left in fs/outbox.
    void leaveInOutbox(const std::string& base, const std::string& name,
                       const std::string& content) {
        const fs::path outbox = StreamingPaths::outbox(HCPaths::shared());
        fs::create_directories(outbox);
        std::ofstream(outbox / (base + ".json"))
            << "{\"id\":\"" << base << "\",\"parentId\":\"root\",\"mtime\":1,\"name\":\"" << name
            << "\"}";
        std::ofstream(outbox / (base + ".data")) << content;
    }

    fs::path rescueFolder() const { return options.downloads / "Halcyra (not uploaded)"; }

    FakeSystem fake;
    StreamingOptions options{std::chrono::milliseconds(30), 120, fake.dir / "Downloads"};
    std::shared_ptr<RecordingNotifications> notifications =
        std::make_shared<RecordingNotifications>();
    std::shared_ptr<RecordingFileManager> files = std::make_shared<RecordingFileManager>();
    AppEvents events;
    std::vector<std::string> toasts;
    std::unique_ptr<AppModel> model;
    std::shared_ptr<StreamingModel> streaming;
};

}  // namespace streamingtest
