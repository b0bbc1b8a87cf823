#pragma once

// A ready model signed in on the development service (test mode), with
// helpers that put files, folders, share links and request links on the
// drive through the model's own engine, and that ask the service directly
// whether a link still works.

#include <gtest/gtest.h>

#include <QObject>
#include <QString>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QRegularExpression>

#include <memory>

#include "App/Support/EventLoop.h"
#include "App/Support/Harness.h"
#include "Drive/StreamingModel.h"
#include "Drive/VolumeController.h"
#include "Kit/PaneKit.h"
#include "Model/ModelFixture.h"
#include "Settings/SettingsView.h"
#include "common/HttpClient.h"

namespace panestest {

using namespace hc;
using namespace hc::app;
using namespace modeltest;
namespace fs = std::filesystem;

class PanesTest : public ModelTest {
  protected:
    void SetUp() override {
        hctest::app::application();
        ModelTest::SetUp();
    }
    void TearDown() override {
        streamingSupport.reset();
        ModelTest::TearDown();
    }

    // A model of a fresh account with keys, started, its first sync done.
    // The account's first recovery key is kept in `firstRecoveryKey`.
    AppModel& ready() {
        hctest::DevAccount account = hctest::signInWithCode(serverURL());
        StoredSession session{serverURL(),      account.token, account.accountId, account.email,
                              account.deviceId, "Test device", std::nullopt,      1};
        auto api = APIClient::make(serverURL(), account.token);
        AccountSetup::NewKeys made = AccountSetup::createKeys(session, *api);
        firstRecoveryKey = made.recoveryKey;
        storeSession(made.session);
        start();
        EXPECT_TRUE(waitFor([&] { return model->firstSyncDone(); }));
        return *model;
    }
    // The model over this data folder, with the application's streaming
    // support over a system where nothing can mount (no FUSE device, no
    // daemon, no helper), started.
    AppModel& start() {
        AppModelServices s = services();
        s.volume = std::make_shared<VolumeController>(noMount());
        model = std::make_unique<AppModel>(false, s);
        streamingSupport = std::make_shared<StreamingModel>(*model);
        model->setStreaming(streamingSupport);
        model->start();
        return *model;
    }

    Engine& engine() { return *model->engine(); }

    // Ends the model and moves to a fresh data folder (for one more case).
    void freshFolder() {
        streamingSupport.reset();
        model.reset();
        moreData.push_back(std::make_unique<hctest::TempDir>());
        HCPaths::setSharedOverride(moreData.back()->path());
    }

    VolumeSystem noMount() {
        VolumeSystem system;
        const fs::path root = files.path() / "system";
        fs::create_directories(root);
        std::ofstream(root / "mountinfo");
        system.mountTable = (root / "mountinfo").string();
        system.halcyrafs = "/bin/false";
        system.fuseDevice = (root / "no-fuse").string();
        system.fusermount = system.umount = system.systemctl = system.pkexec = "/bin/false";
        system.helperSocket = (root / "no-helper").string();
        return system;
    }

    // Whether `recoveryKey` opens the account's key record on the service now.
    bool keyOpensAccount(const std::string& recoveryKey) {
        StoredSession locked = *model->session();
        locked.masterKey.reset();
        auto api = APIClient::make(locked.serverURL, locked.token);
        try {
            return AccountSetup::unlock(locked, recoveryKey, *api).masterKey ==
                   model->session()->masterKey;
        } catch (const std::exception&) {
            return false;
        }
    }

    // A Settings window showing `pane`, laid out and painted once.
    std::unique_ptr<SettingsView> window(SettingsPane pane) {
        auto view = std::make_unique<SettingsView>(*model, pane);
        hctest::app::render(*view);
        return view;
    }
    // The button titled `text` in `root`; fails the test when there is none.
    static QAbstractButton* button(QWidget& root, const QString& text) {
        auto* found = hctest::app::findByText<QAbstractButton>(root, text);
        EXPECT_NE(found, nullptr) << "no button " << text.toStdString();
        return found;
    }
    // Every visible text of `root`'s labels and buttons.
    static QStringList texts(QWidget& root);

    // A file of `content` uploaded under `parentId` as `name`.
    LocalNode uploadFile(const std::string& name, const std::string& content,
                         const std::string& parentId = std::string(DriveMirror::rootId)) {
        const fs::path file = files.path() / ("f" + std::to_string(++fileSeq));
        std::ofstream(file, std::ios::binary) << content;
        UploadRequest request;
        request.file = file;
        request.parentId = parentId;
        request.name = name;
        return engine().upload(request);
    }
    LocalNode folder(const std::string& name,
                     const std::string& parentId = std::string(DriveMirror::rootId)) {
        return engine().createFolder(parentId, name);
    }

    void loadSettingsData() {
        bool done = false;
        auto k = QObject::connect(model.get(), &AppModel::settingsDataLoaded, [&] { done = true; });
        model->loadSettingsData();
        EXPECT_TRUE(waitFor([&] { return done; }));
        QObject::disconnect(k);
    }

    // The status the service answers for a link's page (its fragment left
    // out): 200 while it works.
    static long linkStatus(const std::string& link) {
        hctest::HttpClient http(serverURL());
        return http.get(link.substr(0, link.find('#'))).status;
    }

    std::shared_ptr<StreamingModel> streamingSupport;
    std::vector<std::unique_ptr<hctest::TempDir>> moreData;
    std::string firstRecoveryKey;
    hctest::TempDir files;
    int fileSeq = 0;
};

// Whether one of `row`'s labels shows a size ("3 bytes", "1.2 MB").
inline bool showsASize(QWidget& row) {
    static const QRegularExpression size(QStringLiteral(R"(^\d[\d.,]* (bytes?|KB|MB|GB|TB)$)"));
    for (auto* label : row.findChildren<QLabel*>()) {
        if (size.match(label->text()).hasMatch()) return true;
    }
    return false;
}

inline QStringList PanesTest::texts(QWidget& root) {
    QStringList out;
    for (QWidget* w : root.findChildren<QWidget*>()) {
        if (!hctest::app::onShow(root, *w)) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) out << label->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty())
            out << b->text();
    }
    return out;
}

}  // namespace panestest
