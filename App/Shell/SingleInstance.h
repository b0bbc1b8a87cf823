#pragma once

// One running application per user. The first process listens on a local
// socket in $XDG_RUNTIME_DIR (without one, in "halcyra-<uid>" of the
// temporary folder, made 0700 and refused when another user owns it) that
// only its owner can open, and accepts only peers of its own uid (checked
// through SO_PEERCRED, since a runtime folder with loose permissions must not
// let another user drive the application). A later process hands its URLs,
// files or a plain "reopen" to it and exits, after checking the same way that
// the listener is of its own uid.
//
// The wire form is one line per item: "url <text>", "file <path>" or
// "reopen" (values percent-encoded), closed by "end", which the instance
// answers with "ok"; files are handed on together at the end.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

namespace hc::app {

struct InstanceRequest {
    QStringList urls;   // texts to route as URLs of the scheme
    QStringList files;  // absolute file paths to upload
    bool operator==(const InstanceRequest&) const = default;
    bool empty() const { return urls.isEmpty() && files.isEmpty(); }
};

// Splits a command line (the program's path first) into URLs and files:
// arguments with a scheme other than "file" are URLs, "file:" URLs and plain
// paths are files (made absolute); options ("-…") are skipped.
InstanceRequest requestFromArguments(const QStringList& arguments);

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's path for this user.
    static QString socketPath();

    // Starts listening; false when another instance runs (or the socket can't
    // be made).
    bool listen();

    // Hands `request` (nothing in it means "reopen") to the running instance;
    // false when none answered within `timeout`.
    static bool send(const InstanceRequest& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(3));

  signals:
    void urlReceived(QString text);
    void filesReceived(QStringList paths);
    void reopenReceived();

  private:
    static QString runtimeFolder();
    // The socket's folder, checked: nullopt for a fallback folder that is
    // not this user's own.
    static std::optional<QString> socketFolder();
    void accept();
    QLocalServer server_;
    int lockFd_ = -1;
};

}  // namespace hc::app
