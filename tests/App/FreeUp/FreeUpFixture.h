#pragma once

// A ready model signed in on the development service, with a recording
// notification sender, a scanner over the test's own folders and helpers to
// read what reached the drive.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <QStandardPaths>

#include "Model/ModelFixture.h"

namespace freeuptest {

using namespace modeltest;
namespace fs = std::filesystem;

class RecordingNotifications : public NotificationSender {
  public:
    void send(const QString& title, const QString& body) override {
        sent.push_back({title.toStdString(), body.toStdString()});
    }
    std::vector<std::pair<std::string, std::string>> sent;
};

inline void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Last modified and accessed a year ago, so the scanner offers it.
inline void age(const fs::path& p) {
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec ts[2] = {{s, 0}, {s, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The freedesktop Trash of the test program's XDG_DATA_HOME.
inline fs::path trashFolder() {
    return fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                        .toStdString()) /
           "Trash";
}

class FreeUpTest : public ModelTest {
  protected:
    // A ready model whose first sync has finished; the scanner looks at
    // `folders` only.
    AppModel& ready(std::vector<fs::path> folders = {}) {
        storeSession(signIn(true));
        AppModelServices s = services();
        s.notifications = notifications;
        s.scanner =
            std::make_shared<FreeUpScanner>(FreeUpScannerOptions{nullptr, std::move(folders), {}});
        s.autostartFolder = autostart.path() / "autostart";
        model = std::make_unique<AppModel>(false, s);
        model->start();
        EXPECT_TRUE(waitFor([&] { return model->firstSyncDone(); }));
        return *model;
    }

    // ready() over `folder`, with settings that offer anything unused for a
    // month.
    AppModel& readyOver(const fs::path& folder) {
        AppModel& m = ready({folder});
        DriveSettings s = m.settings();
        s.freeUpMinMonths = 1;
        s.freeUpMinSizeMB = 0;
        m.setSettings(s);
        return m;
    }

    // The drive as the service holds it now, read by a second engine over
    // its own mirror: the node at `path`, none when missing.
    std::optional<LocalNode> onDrive(const std::string& path) {
        if (!readerMirror) {
            readerMirror = std::make_shared<DriveMirror>(readerData.path() / "drive.sqlite");
            reader = std::make_shared<Engine>(*model->session(), readerMirror);
        }
        reader->sync();
        return reader->nodeAtPath(path);
    }
    // The content of the drive's file at `path`, downloaded and opened.
    std::string contentOnDrive(const std::string& path) {
        auto node = onDrive(path);
        if (!node) return "<missing>";
        const fs::path out = readerData.path() / "download";
        reader->download(*node, out);
        return readFile(out);
    }
    std::vector<std::string> namesOnDrive(const std::string& folder) {
        auto node = onDrive(folder);
        std::vector<std::string> names;
        if (!node) return names;
        for (const LocalNode& n : readerMirror->children(node->id)) names.push_back(n.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<RecordingNotifications> notifications =
        std::make_shared<RecordingNotifications>();
    hctest::TempDir home;
    hctest::TempDir autostart;
    hctest::TempDir readerData;
    std::shared_ptr<DriveMirror> readerMirror;
    std::shared_ptr<Engine> reader;
};

}  // namespace freeuptest
