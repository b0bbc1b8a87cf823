// Toasts, desktop notifications, and files received through request links.

#include <QString>

#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Requests/RequestCrypto.h"

namespace hc::app {

void AppModel::showToast(const std::string& text) {
    assign(toast_, std::optional<std::string>(text));
    emit events_->hcToast(QString::fromStdString(text));
}

void AppModel::notify(const std::string& title, const std::string& body) {
    if (snapshot_) return;
    services_.notifications->send(QString::fromStdString(title), QString::fromStdString(body));
}

void AppModel::showToastFromExtension() {
    // The file-system module only ever writes the key, so a text written
    // between the read and the removal is lost, never shown twice.
    if (auto text = mirror_->meta("toast")) {
        mirror_->setMeta("toast", std::nullopt);
        showToast(*text);
    }
    refreshTree();
}

std::string AppModel::receivedMessage(const std::vector<std::string>& names) {
    // A sender chose the name: it is shown only as the sender's name rule
    // leaves it, whatever handed it over.
    if (names.size() == 1)
        return "\u201c" + RequestCrypto::cleanSenderName(names.front()) +
               "\u201d arrived through a file request.";
    return std::to_string(names.size()) + " files arrived through file requests.";
}

void AppModel::adoptRequestedFiles() {
    if (!engine_) return;
    std::shared_ptr<Engine> engine = engine_;
    runThenOnMain<std::vector<std::string>>(
        this, stop_.get_token(), [engine] { return engine->adoptRequestItems(); },
        [this](std::vector<std::string> names) {
            if (names.empty()) return;
            refreshTree();
            refreshAccount();
            const std::string message = receivedMessage(names);
            showToast(message);
            notify(filesReceivedTitle, message);
        },
        // A failed adoption is silent; the next poll tries again.
        [](std::exception_ptr) {});
}

}  // namespace hc::app
