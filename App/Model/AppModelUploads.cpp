// Files and folders handed to the application (dropped on the panel, chosen
// in the upload dialog, opened with the application) go to the drive here.

#include <sys/stat.h>

#include <QPointer>

#include <cerrno>
#include <system_error>

#include "FileProviderSupport/ExcludedNames.h"
#include "Mirror/NameRepair.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Support/Task.h"

namespace hc::app {

namespace {

// The system's own description of a failed call ("No such file or directory").
[[noreturn]] void throwSystemError(int error) {
    throw std::system_error(error, std::generic_category());
}

// Entries of a folder, hidden ones included, in the order the system lists them.
std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throwSystemError(ec.value());
    std::vector<std::filesystem::path> out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throwSystemError(ec.value());
        out.push_back(it->path());
    }
    if (ec) throwSystemError(ec.value());
    return out;
}

}  // namespace

int64_t AppModel::uploadItem(const std::filesystem::path& url, const std::string& parentId,
                             Engine& engine, std::vector<std::filesystem::path>& skipped,
                             std::string& storedName) {
    // lstat: a symbolic link is looked at, never its target.
    struct stat st {};
    if (::lstat(url.c_str(), &st) != 0) throwSystemError(errno);
    const std::string name = url.filename().string();
    if (isExcludedName(name)) return 0;
    // A name every device would show otherwise (a control character, a
    // bidirectional control) could not be kept: refused, as the disk does.
    if (displayName(name) != name) throwSystemError(EINVAL);
    if (S_ISLNK(st.st_mode)) {
        skipped.push_back(url);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        const LocalNode folder = engine.createFolderAvoidingConflicts(parentId, name);
        int64_t files = 0;
        std::string inside;
        for (const std::filesystem::path& entry : entriesOf(url)) {
            checkCancellation();
            files += uploadItem(entry, folder.id, engine, skipped, inside);
        }
        storedName = folder.name;
        return files;
    }
    if (S_ISREG(st.st_mode)) {
        storedName = engine
                         .uploadAvoidingConflicts({.file = url,
                                                   .parentId = parentId,
                                                   .name = name,
                                                   .isCancelled = [] { return isCancelled(); }})
                         .name;
        return 1;
    }
    skipped.push_back(url);
    return 0;
}

void AppModel::upload(const std::vector<std::filesystem::path>& urls, const std::string& into) {
    if (!engine_ || phase_ != Phase::ready) {
        emit events_->hcShowOnboarding(QString());
        return;
    }
    std::shared_ptr<Engine> engine = engine_;
    // Posted work runs only while the model lives (runOnMain checks the guard).
    QPointer<QObject> guard(this);
    AppModel* self = this;
    // Items go one after another on one worker; every effect on the model is
    // posted back to the main thread in order.
    runInBackground(
        [guard, self, engine, urls, into] {
            int64_t total = 0;
            std::string single;  // the top-level item that gave the one file
            for (const std::filesystem::path& url : urls) {
                if (isCancelled()) return;
                std::vector<std::filesystem::path> skipped;
                try {
                    std::string stored;
                    const int64_t files = uploadItem(url, into, *engine, skipped, stored);
                    if (files == 1 && total == 0) single = stored;
                    total += files;
                } catch (const std::exception& e) {
                    if (isCancelled()) return;
                    const std::string text =
                        "Couldn't upload \u201c" + url.filename().string() + "\u201d: " + e.what();
                    runOnMain(guard, [self, text] { self->showToast(text); });
                }
            }
            runOnMain(guard, [self, total, single] {
                if (total > 0) {
                    self->refreshTree();
                    self->refreshAccount();
                    self->showToast(total == 1 ? "Uploaded \u201c" + single + "\u201d."
                                               : "Uploaded " + std::to_string(total) + " files.");
                }
                emit self->uploadFinished();
            });
        },
        stop_.get_token());
}

}  // namespace hc::app
