// What the Settings window lists (devices, request links, share links), request
// links, the panel's search, the file manager and the login item.

#include <QCoreApplication>
#include <QString>

#include <cstdlib>
#include <fstream>
#include <set>

#include "Model/AppModel.h"
#include "Model/Clipboard.h"
#include "Model/MainThread.h"
#include "Storage/HCPaths.h"
#include "Support/Task.h"

namespace hc::app {

namespace {

// Network work runs on a worker through runThenOnMain, and its callbacks update the model on the
// main thread. loadSettingsData fetches the lists, drops share links the service no longer knows
// from the mirror, then syncs and refreshes the tree. makeRequestLink reports its outcome as a
// toast. Searching and opening items read the mirror directly, without the network. The login item
// is kept as an autostart file, which setOpenAtLogin brings in line with the setting.
std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

// What the three settings requests answered; none where one failed.
struct SettingsAnswers {
    // An empty list means the service has none; no value means the request failed, and the list
    // shown before stays.
    std::optional<std::vector<Device>> devices;
    std::optional<std::vector<FileRequest>> requests;
    std::optional<std::vector<ShareRecord>> shares;
};

template <class T>
std::optional<T> answerOf(Task<T>& task) {
    try {
        return task.get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A program path as one quoted argument of a desktop entry's Exec key: the
// quoting rules' escapes, themselves escaped for the key's string value, and
// "%" doubled so that it is not a field code.
std::string desktopExecArgument(const std::string& program) {
    std::string out = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            // For a program path with "$" the file gets two backslashes before it. Reading the
            // key's string value turns them into one, and undoing the quoting then gives back the
            // plain "$".
            out += "\\\\";
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Once there is an engine, settingsDataLoaded is emitted after failed requests or a failed sync
// too; without an engine the call returns with no signal.
void AppModel::loadSettingsData() {
    if (!engine_) return;
    std::shared_ptr<Engine> engine = engine_;
    runThenOnMain<SettingsAnswers>(
        this, stop_.get_token(),
        [engine] {
            std::shared_ptr<APIClient> api = engine->api();
            // The three requests at the same time; each failure gives none.
            auto devices = Task<std::vector<Device>>::spawn([api] { return api->devices(); });
            auto requests =
                Task<std::vector<FileRequest>>::spawn([api] { return api->requests(); });
            auto shares = Task<std::vector<ShareRecord>>::spawn([api] { return api->shares(); });
            SettingsAnswers out;
            out.devices = answerOf(devices);
            out.requests = answerOf(requests);
            out.shares = answerOf(shares);
            return out;
        },
        [this, engine](SettingsAnswers answers) {
            if (answers.devices) setDevices(std::move(*answers.devices));
            if (answers.requests) {
                std::vector<FileRequest> live;
                for (FileRequest& r : *answers.requests) {
                    if (!r.revokedAt) live.push_back(std::move(r));
                }
                setRequests(std::move(live));
            }
            // Only a real answer prunes: a failed request says nothing about
            // which links still exist.
            if (answers.shares) {
                std::set<std::string> known;
                // With links a, b and c in the mirror and only a and c in the answer, b is
                // removed; an empty answer removes them all.
                for (const ShareRecord& s : *answers.shares) known.insert(s.id);
                for (const DriveShareLink& link : mirror_->shares()) {
                    if (!known.count(link.id)) mirror_->removeShare(link.id);
                }
            }
            runThenOnMain<int>(
                this, stop_.get_token(),
                [engine] {
                    try {
                        // The sync comes after the pruning, and its failure is dropped so that
                        // refreshTree still shows the shorter list.
                        engine->sync();
                    } catch (const std::exception&) {
                    }
                    return 0;
                },
                [this](int) {
                    refreshTree();
                    emit settingsDataLoaded();
                },
                [this](std::exception_ptr) { emit settingsDataLoaded(); });
        },
        [this](std::exception_ptr) { emit settingsDataLoaded(); });
}

void AppModel::makeRequestLink(std::optional<std::string> folderId) {
    if (!engine_) return;
    std::shared_ptr<Engine> engine = engine_;
    std::optional<LocalNode> known;
    // An id the mirror doesn't know leaves known empty, so the link goes to the "Requested Files"
    // folder, as with no id at all.
    if (folderId) known = mirror_->node(*folderId);
    struct Made {
        FileRequest request;
        std::string folderName;
        std::optional<std::vector<FileRequest>> list;
    };
    runThenOnMain<std::shared_ptr<Made>>(
        this, stop_.get_token(),
        [engine, known] {
            const LocalNode folder = known ? *known : engine->ensureFolder("Requested Files");
            auto made = std::make_shared<Made>();
            // No title: the folder's name never goes to the service.
            made->request = engine->createRequestLink(folder.id);
            made->folderName = folder.name;
            // The link exists by now, so a failed listing must not end in the error callback; the
            // list on show just stays as it was.
            try {
                made->list = engine->api()->requests();
            } catch (const std::exception&) {
            }
            return made;
        },
        [this](std::shared_ptr<Made> made) {
            Clipboard::copy(QString::fromStdString(made->request.url));
            showToast("Request link copied. Files people send land in \u201c" + made->folderName +
                      "\u201d.");
            if (made->list) setRequests(std::move(*made->list));
            emit requestLinkFinished();
        },
        [this](std::exception_ptr error) {
            showToast(errorText(error));
            emit requestLinkFinished();
        });
}

void AppModel::search(const std::string& query) {
    const auto first = query.find_first_not_of(" \t");
    if (first == std::string::npos) {
        setSearchResults({});
        return;
    }
    const auto last = query.find_last_not_of(" \t");
    // For "  tax 2023 " first is 2 and last is 9, which keeps 8 characters. A first match
    // guarantees a last one.
    setSearchResults(mirror_->search(query.substr(first, last - first + 1), searchLimit));
}

std::optional<std::filesystem::path> AppModel::fileManagerRootURL() const {
    return streaming_->mountedRoot();
}

void AppModel::openInFinder(const std::optional<LocalNode>& node) {
    // A state not known yet counts as off. The drive must be both turned on and mounted; otherwise
    // onboarding is asked to show its step for that.
    const std::optional<std::filesystem::path> root =
        domainEnabled_.value_or(false) ? fileManagerRootURL() : std::nullopt;
    if (!root) {
        emit events_->hcShowOnboarding(QStringLiteral("turnOnDrive"));
        return;
    }
    if (!node || node->isRoot()) {
        services_.fileManager->openFolder(*root);
        return;
    }
    // The mirror's path has to be relative: an absolute right-hand side would replace root instead
    // of extending it.
    const std::filesystem::path item = *root / mirror_->path(node->id);
    if (node->isFolder) {
        services_.fileManager->openFolder(item);
    } else {
        services_.fileManager->showItem(item);
    }
}

std::filesystem::path AppModel::autostartFile() const {
    std::filesystem::path folder = services_.autostartFolder;
    if (folder.empty()) {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        // A relative or empty XDG_CONFIG_HOME is ignored as if unset. With /data/cfg the entry is
        // /data/cfg/autostart/halcyra.desktop; a folder given by the services is used as it is,
        // with no "autostart" added.
        folder = (config && config[0] == '/' ? std::filesystem::path(config)
                                             : HCPaths::realHome() / ".config") /
                 "autostart";
    }
    return folder / "halcyra.desktop";
}

void AppModel::setOpenAtLogin(bool flag) {
    DriveSettings copy = settings_;
    copy.openAtLogin = flag;
    saveSettings(copy);
    if (snapshot_) return;
    const std::filesystem::path file = autostartFile();
    std::error_code ec;
    // The file, not the saved setting, decides what is left to do, so an entry that already exists
    // isn't rewritten when flag is true.
    const bool enabled = std::filesystem::exists(file, ec);
    if (flag == enabled) return;
    if (!flag) {
        if (!std::filesystem::remove(file, ec) && ec) {
            log_.error("login item: " + ec.message());
        }
        return;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    // Written beside the target and then renamed over it, so a session start never reads a
    // half-written entry.
    const std::filesystem::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        const QString program = QCoreApplication::applicationFilePath();
        out << "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Halcyra\n"
               "Exec="
            << desktopExecArgument(program.isEmpty() ? std::string("halcyra")
                                                     : program.toStdString())
            << "\n"
               "X-GNOME-Autostart-enabled=true\n";
        // Also catches a folder that couldn't be made or a file that couldn't be opened, since the
        // stream keeps its error state until here.
        if (!out.flush()) {
            log_.error("login item: can't write " + tmp.string());
            std::filesystem::remove(tmp, ec);
            return;
        }
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) log_.error("login item: " + ec.message());
}

}  // namespace hc::app
