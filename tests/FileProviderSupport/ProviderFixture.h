#pragma once

// One development service in test mode for the suite, and per test a
// signed-in computer: a data folder with its stored session (in the real
// Secret Service), its mirror, a provider over it with recording hooks, and
// a real engine over the same mirror for setting the scene. `otherDevice()`
// gives a second computer of the same account with its own mirror.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Engine/Engine.h"
#include "FileProviderSupport/HCProvider.h"
#include "Mirror/DriveMirror.h"
#include "Platform/HCNotify.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"
#include "Support/Base64URL.h"
#include "common/DevAccount.h"
#include "common/DevServerControl.h"
#include "common/DevServerProcess.h"
#include "common/DevSession.h"
#include "common/TestSupport.h"

namespace providertest {

using namespace hc;

// The identifiers of the trash and the root container.
inline const std::string kTrash(ItemContainer::trash);
inline const std::string kRoot(ItemContainer::root);

// Another computer signed in to the same account, with a mirror of its own.
struct OtherDevice {
    hctest::TempDir folder;
    std::shared_ptr<DriveMirror> mirror;
    std::shared_ptr<Engine> engine;

    OtherDevice(const std::string& baseURL, const std::string& email,
                const std::string& masterKey) {
        const hctest::DevAccount device = hctest::signInWithCode(baseURL, email, "Laptop");
        mirror = std::make_shared<DriveMirror>(folder.path() / "drive.sqlite");
        engine = std::make_shared<Engine>(hctest::sessionOf(device, baseURL, masterKey, "Laptop"),
                                          mirror);
        engine->sync();
    }
};

class ProviderTest : public ::testing::Test {
  public:
    static const std::string& baseURL() { return service_->baseURL(); }
    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

  protected:
    // One service for the whole program: starting and stopping it per suite
    // would cost more than the tests themselves. Stopped at exit.
    static void SetUpTestSuite() {
        if (service_) return;
        hctest::DevServerOptions options;
        options.extraArgs = {"--test-mode"};
        service_ = new hctest::DevServerProcess(options);
        std::atexit([] {
            delete service_;
            service_ = nullptr;
        });
    }

    void SetUp() override {
        HCPaths::setSharedOverride(data_.path());
        account_ = hctest::signInWithCode(baseURL());
        masterKey_ = base64URL(HCCrypto::keyData(HCCrypto::randomKey()));
        session_ = hctest::sessionOf(account_, baseURL(), masterKey_, "Studio");
        SessionStore::save(session_);
        mirror_ = std::make_shared<DriveMirror>(data_.path() / "drive.sqlite");
        provider_ = std::make_unique<HCProvider>(mirror_, [this] { return temp_.path(); });
        provider_->setSignal([this] {
            std::lock_guard lock(mutex_);
            ++signals_;
        });
        provider_->setRequestDownload([this](const std::string& id) {
            std::lock_guard lock(mutex_);
            downloads_.push_back(id);
        });
        provider_->setCopyText([this](const std::string& text) {
            std::lock_guard lock(mutex_);
            clipboard_.push_back(text);
        });
        scene_ = std::make_shared<Engine>(session_, mirror_);
        scene_->sync();
    }

    void TearDown() override {
        provider_.reset();
        scene_.reset();
        SessionStore::clear();
        HCPaths::setSharedOverride(std::nullopt);
        control().clearFaults();
    }

    OtherDevice otherDevice() const { return OtherDevice(baseURL(), account_.email, masterKey_); }

    // A file with `content` uploaded through the scene's engine.
    LocalNode putFile(const std::string& parentId, const std::string& name,
                      const std::string& content, std::optional<Clock::Date> mtime = std::nullopt) {
        const std::filesystem::path source = source_ / ("put-" + std::to_string(++puts_));
        hctest::writeFile(source, content);
        return scene_->upload({.file = source, .parentId = parentId, .name = name, .mtime = mtime});
    }
    // A local file holding `content`, for contents handed to the provider.
    std::filesystem::path localFile(const std::string& content) {
        const std::filesystem::path file = source_ / ("local-" + std::to_string(++puts_));
        hctest::writeFile(file, content);
        return file;
    }
    LocalNode folder(const std::string& parentId, const std::string& name) {
        return scene_->createFolder(parentId, name);
    }
    // The mirror's row, which must exist.
    LocalNode row(const std::string& id) const {
        std::optional<LocalNode> node = mirror_->node(id);
        if (!node) throw std::runtime_error("no row " + id);
        return *node;
    }
    std::string readBack(const LocalNode& node) {
        const std::filesystem::path into = source_ / ("read-" + std::to_string(++puts_));
        scene_->download(node, into);
        return hctest::readFile(into);
    }
    // Files left in the host's temporary folder.
    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(temp_.path()))
            files.push_back(entry.path());
        return files;
    }

    int signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    std::vector<std::string> downloads() const {
        std::lock_guard lock(mutex_);
        return downloads_;
    }
    std::vector<std::string> clipboard() const {
        std::lock_guard lock(mutex_);
        return clipboard_;
    }
    std::optional<std::string> toast() const { return mirror_->meta("toast"); }

    hctest::TempDir data_;
    hctest::TempDir temp_;
    hctest::TempDir source_;
    hctest::DevAccount account_;
    std::string masterKey_;
    StoredSession session_;
    std::shared_ptr<DriveMirror> mirror_;
    std::unique_ptr<HCProvider> provider_;
    std::shared_ptr<Engine> scene_;

  private:
    static inline hctest::DevServerProcess* service_ = nullptr;
    mutable std::mutex mutex_;
    int signals_ = 0;
    int puts_ = 0;
    std::vector<std::string> downloads_;
    std::vector<std::string> clipboard_;
};

// Counts deliveries of the toast notification in this process.
class ToastWatch {
  public:
    ToastWatch()
        : observer_(HCNotify::toast, [this] {
              std::lock_guard lock(mutex_);
              ++count_;
              changed_.notify_all();
          }) {}
    // Whether at least `n` deliveries arrived within a few seconds.
    bool waitFor(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    ScopedObserver observer_;
};

// The code of a ProviderError thrown by `call`, or none.
template <class F>
std::optional<int64_t> providerErrorCode(F&& call) {
    try {
        call();
    } catch (const ProviderError& error) {
        return error.code;
    }
    return std::nullopt;
}

}  // namespace providertest
