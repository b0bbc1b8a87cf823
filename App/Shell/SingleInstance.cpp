#include "Shell/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Log.h"
#include "Platform/NotifyFolder.h"

namespace hc::app {

namespace {

// The uid of the process at the other end of a local socket; -1 when unknown.
long long peerUid(qintptr fd) {
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
    return static_cast<long long>(cred.uid);
}

const Logger& instanceLog() {
    static const Logger logger("app.halcyra", "app");
    return logger;
}

// The socket's name in its folder.
QString socketIn(const QString& folder) {
    return folder + QStringLiteral("/halcyra.instance");
}

QByteArray encodeLine(const char* keyword, const QString& value) {
    QByteArray line(keyword);
    if (!value.isNull()) line += ' ' + QUrl::toPercentEncoding(value);
    return line + '\n';
}

}  // namespace

InstanceRequest requestFromArguments(const QStringList& arguments) {
    InstanceRequest request;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg.isEmpty() || arg.startsWith(QLatin1Char('-'))) continue;
        const QUrl url(arg);
        if (url.isValid() && url.scheme().size() > 1 && url.scheme() != QLatin1String("file")) {
            request.urls << arg;
        } else if (url.isValid() && url.scheme() == QLatin1String("file")) {
            request.files << url.toLocalFile();
        } else {
            request.files << QFileInfo(arg).absoluteFilePath();
        }
    }
    return request;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
    server_.close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::socketPath() {
    return socketIn(socketFolder().value_or(runtimeFolder()));
}

QString SingleInstance::runtimeFolder() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = QDir::tempPath() + QStringLiteral("/halcyra-") + QString::number(geteuid());
    return dir;
}

std::optional<QString> SingleInstance::socketFolder() {
    if (!qEnvironmentVariable("XDG_RUNTIME_DIR").isEmpty()) return runtimeFolder();
    // The fallback lies in a folder everyone can write to: it is made 0700,
    // and one that another user made first is refused, since whoever owns it
    // could listen in this user's place. The folder as checked is the one
    // used, so no link on the way to it can be re-pointed afterwards.
    const std::filesystem::path folder = QFile::encodeName(runtimeFolder()).toStdString();
    if (auto own = notify_detail::privateFolder(folder.parent_path(), folder.filename().string()))
        return QFile::decodeName(own->c_str());
    instanceLog().error("single instance: " + folder.string() + " isn't this user's own folder");
    return std::nullopt;
}

bool SingleInstance::listen() {
    const std::optional<QString> folder = socketFolder();
    if (!folder) return false;
    const QString path = socketIn(*folder);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The running instance holds a lock for its lifetime; whoever can't take
    // it is a second launch. (The socket alone can't tell: listening replaces
    // an existing socket file.)
    const QByteArray lockPath = QFile::encodeName(path + QStringLiteral(".lock"));
    lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return false;
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // A socket file left by a process that died is replaced.
    QLocalServer::removeServer(path);
    // The socket is made with the owner's bits only, whatever the folder allows.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    return server_.listen(path);
}

bool SingleInstance::send(const InstanceRequest& request, std::chrono::milliseconds timeout) {
    const std::optional<QString> folder = socketFolder();
    if (!folder) return false;
    QLocalSocket socket;
    // The running instance may still be starting: try until the time is up.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        socket.connectToServer(socketIn(*folder));
        if (socket.waitForConnected(static_cast<int>(timeout.count()))) break;
        if (clock.elapsed() >= timeout.count()) return false;
        QThread::msleep(50);
    }
    // Only an instance of this user hears the request: anyone who could make
    // the socket file might be listening there.
    if (peerUid(socket.socketDescriptor()) != static_cast<long long>(geteuid())) {
        instanceLog().error("single instance: the socket's listener isn't this user");
        socket.abort();
        return false;
    }
    QByteArray data;
    for (const QString& url : request.urls) data += encodeLine("url", url);
    for (const QString& file : request.files) data += encodeLine("file", file);
    if (request.empty()) data += encodeLine("reopen", QString());
    data += encodeLine("end", QString());
    socket.write(data);
    if (!socket.waitForBytesWritten(static_cast<int>(timeout.count()))) return false;
    // The instance answers "ok" once it has taken the whole request; a peer
    // it refused is closed without an answer.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(static_cast<int>(timeout.count()))) return false;
    }
    return socket.readLine().trimmed() == "ok";
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (peerUid(socket->socketDescriptor()) != static_cast<long long>(geteuid())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        auto files = std::make_shared<QStringList>();
        auto drain = [this, socket, buffer, files] {
            *buffer += socket->readAll();
            qsizetype end;
            while ((end = buffer->indexOf('\n')) >= 0) {
                const QByteArray line = buffer->left(end);
                buffer->remove(0, end + 1);
                const qsizetype space = line.indexOf(' ');
                const QByteArray keyword = space < 0 ? line : line.left(space);
                const QString value =
                    space < 0 ? QString() : QUrl::fromPercentEncoding(line.mid(space + 1));
                if (keyword == "url") {
                    emit urlReceived(value);
                } else if (keyword == "file" && !value.isEmpty()) {
                    *files << value;
                } else if (keyword == "reopen") {
                    emit reopenReceived();
                } else if (keyword == "end") {
                    if (!files->isEmpty()) emit filesReceived(*files);
                    files->clear();
                    socket->write("ok\n");
                    socket->disconnectFromServer();
                    return;
                }
            }
            // A request larger than any sensible one ends the connection.
            if (buffer->size() > 1 << 20) socket->abort();
        };
        connect(socket, &QLocalSocket::readyRead, this, drain);
        // A sender that goes before its "end" line hands over nothing more.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        drain();
    }
}

}  // namespace hc::app
