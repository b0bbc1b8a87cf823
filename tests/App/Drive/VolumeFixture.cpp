/*
 * Imitates the parts of Linux a volume controller works with: shell scripts act as the daemon, the
 * eject tools and systemctl, and a thread on a Unix socket acts as the helper. The scripts meet in
 * two files, a log to which they append their command lines and a mount table that the daemon and
 * eject scripts edit and the controller reads. Tests steer the outcome by rewriting a script or
 * the table, then check the controller's state and the logged runs.
 */
#include "VolumeFixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace streamingtest {

namespace protocol = hc::MountHelperProtocol;

// The socket listens before the thread starts, so a client can connect as soon as the constructor
// is done.
FakeHelper::FakeHelper(fs::path socket) : socket_(std::move(socket)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener is closed, so it never polls a closed descriptor.
// Closing leaves the socket file behind, hence the removal.
FakeHelper::~FakeHelper() {
    stop_ = true;
    thread_.join();
    close(listener_);
    fs::remove(socket_);
}

void FakeHelper::answer(protocol::Call call, HelperAnswer answer) {
    std::lock_guard guard(lock_);
    answers_[call] = std::move(answer);
}

std::vector<protocol::Request> FakeHelper::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void FakeHelper::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The short wait lets the loop notice stop_ within about 20 ms.
        if (poll(&p, 1, 20) <= 0) continue;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string line;
        char buffer[512];
        while (line.find('\n') == std::string::npos) {
            ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        std::optional<protocol::Request> request = protocol::decodeRequest(line);
        // The answer is copied under the lock and used after its release, so the lock is free
        // during an action or a long silence. A request that can't be decoded is not recorded and
        // gets this empty answer.
        HelperAnswer answer;
        if (request) {
            std::lock_guard guard(lock_);
            calls_.push_back(*request);
            if (auto it = answers_.find(request->call); it != answers_.end()) answer = it->second;
        }
        if (answer.action) answer.action();
        if (answer.silent) {
            // Holds the connection until the client gives up.
            pollfd c{client, POLLIN, 0};
            while (!stop_ && poll(&c, 1, 20) == 0) {
            }
        } else {
            std::string out = protocol::encodeAnswer(answer.reply);
            (void)!write(client, out.data(), out.size());
        }
        close(client);
    }
}

FakeSystem::FakeSystem() {
    fs::create_directories(data);
    writeTable("22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    std::ofstream(device).put('\n');
    std::ofstream(log).flush();
    daemonMounts();
    fusermountRemoves();
    umountRemoves();
}

VolumeSystem FakeSystem::system() {
    // The last line sets the exit status: 0 for "enabled", otherwise 1.
    script("systemctl", "echo \"systemctl $*\" >> '" + log.string() + "'\necho '" + unitState +
                            "'\n[ '" + unitState + "' = enabled ]\n");
    VolumeSystem s;
    s.mountTable = table.string();
    s.dataFolder = data;
    s.uid = uid;
    s.halcyrafs = tool("halcyrafs").string();
    s.fuseDevice = device.string();
    s.fusermount = tool("fusermount3").string();
    s.umount = tool("umount").string();
    s.systemctl = tool("systemctl").string();
    s.helperSocket = (dir / "helper.sock").string();
    s.helperTimeout = std::chrono::seconds(10);
    s.mountPoll = std::chrono::milliseconds(10);
    s.busyPoll = std::chrono::milliseconds(20);
    // This and the next function read the live members, so the FakeSystem must outlive the
    // controller.
    s.now = [this] { return clock; };
    s.mountPointDefault = [this] { return mountPointValue; };
    s.askToRun = [](const QString&, const QStringList&) { return false; };
    return s;
}

std::string FakeSystem::ownLine(const std::string& on) const {
    return "90 22 0:99 / " + on + " rw,nosuid,nodev - fuse.HalcyraFS " + data.string() +
           " rw,user_id=" + std::to_string(uid) + ",group_id=" + std::to_string(uid);
}

void FakeSystem::addOwnVolume(const std::string& on) {
    std::ofstream(table, std::ios::app) << ownLine(on) << "\n";
}

void FakeSystem::writeTable(const std::string& text) {
    std::ofstream(table, std::ios::trunc) << text;
}

std::vector<std::string> FakeSystem::runs() const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("systemctl", 0) != 0) lines.push_back(line);
    }
    return lines;
}

int FakeSystem::runsOf(const std::string& tool) const {
    int n = 0;
    // The space keeps a tool from matching a longer name that starts the same way.
    for (const std::string& line : runs()) n += line.rfind(tool + " ", 0) == 0;
    return n;
}

void FakeSystem::script(const std::string& name, const std::string& body) {
    const fs::path file = tool(name);
    // The stream closes at the end of this statement; a script still open for writing could not be
    // run.
    std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
}

namespace {
std::string logged(const fs::path& log, const std::string& tool) {
    return "echo \"" + tool + " $*\" >> '" + log.string() + "'\n";
}
// Removes the lines of the volume mounted at "$2" (the tools' last argument).
std::string removeVolume(const fs::path& table) {
    // The loop leaves the last argument in $last. The spaces around it keep "/mp" from matching
    // "/mp2". The result goes through a second file because redirecting into the table would empty
    // it before grep reads it.
    return "for last; do :; done\n/usr/bin/grep -v \" $last rw\" '" + table.string() + "' > '" +
           table.string() + ".new'\n/usr/bin/mv '" + table.string() + ".new' '" + table.string() +
           "'\n";
}
}  // namespace

void FakeSystem::daemonMounts(const std::string& delay) {
    // The run is logged before the delay, so it shows while the mount is still going on.
    script("halcyrafs", logged(log, "halcyrafs") + (delay.empty() ? "" : "sleep " + delay + "\n") +
                            "echo \"90 22 0:99 / $2 rw,nosuid,nodev - fuse.HalcyraFS $1 "
                            "rw,user_id=" +
                            std::to_string(uid) + ",group_id=0\" >> '" + table.string() + "'\n");
}

void FakeSystem::daemonFails(int status, const std::string& output) {
    script("halcyrafs", logged(log, "halcyrafs") +
                            (output.empty() ? "" : "echo '" + output + "'\n") + "exit " +
                            std::to_string(status) + "\n");
}

void FakeSystem::fusermountRemoves() {
    script("fusermount3", logged(log, "fusermount3") + removeVolume(table));
}

void FakeSystem::fusermountFails(int failures) {
    const std::string count = (dir / "fusermount.count").string();
    // Each run is a new process, so the count is kept in a file. With failures at 2, runs 1 and 2
    // report busy and run 3 removes the volume.
    script("fusermount3", logged(log, "fusermount3") + "n=$(cat '" + count +
                              "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" + count +
                              "'\nif [ $n -le " + std::to_string(failures) +
                              " ]; then echo 'Device or resource busy'; exit 1; fi\n" +
                              removeVolume(table));
}

void FakeSystem::umountRemoves() {
    script("umount", logged(log, "umount") + removeVolume(table));
}

void FakeSystem::umountFails() {
    script("umount", logged(log, "umount") + "echo 'target is busy'\nexit 32\n");
}

}  // namespace streamingtest
