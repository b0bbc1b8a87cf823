/*
 * Each test gets its own folder holding a small system, a helper process started against it, and
 * clients that are forked children running under other uids. SetUp lays out the folder, then
 * startHelper launches the helper with options pointing into it. Client calls go through startAs,
 * which forks, changes uid in the child and passes results back as text over pipes, because
 * nothing the child changes in memory reaches the test. TearDown stops the helper before it ends
 * the processes still running under the folder.
 */
#include "HelperFixture.h"

#include "common/StagedPrograms.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace hctest {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Makes the calling process `user` for good (a child process only).
bool become(const TestUser& user) {
    // The order matters: once the uid is given up, the process may no longer change its groups.
    // Setting real, effective and saved ids together leaves no root id to return to.
    return setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
           setresuid(user.uid, user.uid, user.uid) == 0;
}

// A new connection to the helper's socket; -1 when it can't be made.
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated; a path longer
    // than that is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

void writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything read from `fd` up to its end; closes it.
std::string readAllAndClose(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Runs `work` in a child process as `user` and answers what it returned.
std::string inChildAs(const TestUser& user, const std::function<std::string()>& work) {
    // The temporary child lives until the answer has been copied; its destructor then resumes and
    // reaps it, so no process is left behind.
    return startAs(user, work, {})->first();
}

}  // namespace

void HelperFixture::SetUp() {
    // The skip only leaves this function, so an overriding SetUp has to check IsSkipped() before
    // it uses the paths.
    if (geteuid() != 0) GTEST_SKIP() << "the mount helper runs as root; these tests need root";
    dir_ = std::make_unique<TempDir>();
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir_->path().c_str(), resolved), nullptr);
    base = resolved;
    // Children under other uids must be able to pass through this folder to reach the socket and
    // the tools.
    chmod(base.c_str(), 0755);
    volumesRoot = base + "/Volumes";
    mountPoint = volumesRoot + "/Halcyra";
    mountTable = base + "/mountinfo";
    socket = base + "/helper.sock";
    ann.home = base + "/home/ann";
    bob.home = base + "/home/bob";
    stranger.home = base + "/home/stranger";
    fs::create_directories(base + "/home");
    fs::create_directories(base + "/tools");
    fs::create_directories(base + "/records");
    // Tools and test scripts running as different users create files here.
    chmod((base + "/records").c_str(), 0777);
    writeFile(mountTable, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    chmod(mountTable.c_str(), 0666);
    writeFile(base + "/passwd", "# a user database of the test\nroot:x:0:0:root:/root:/bin/sh\n");
    // stranger is left out on purpose, and homeless gets an entry whose home field is empty.
    for (const TestUser* u : {&ann, &bob, &homeless}) addUser(*u);
    // The default tools fail loudly, so a test has to replace each one it expects to run. This
    // needs the tools and records folders made above.
    for (const char* name : {"halcyrafs", "fusermount", "umount"})
        tool(name, "echo \"" + std::string(name) + " wasn't expected to run\"; exit 1");
}

void HelperFixture::TearDown() {
    stopHelper();
    // base is still empty when SetUp skipped, and then there is no folder to search under.
    if (!base.empty()) endProcessesUnder(base);
}

void HelperFixture::startHelper(const std::vector<std::pair<std::string, std::string>>& options,
                                const std::vector<std::string>& launcher) {
    std::vector<std::pair<std::string, std::string>> all = {
        {"--socket", socket},
        {"--volumes-root", volumesRoot},
        {"--mount-table", mountTable},
        {"--passwd", base + "/passwd"},
        {"--runtime-root", base + "/run"},
        {"--halcyrafs", base + "/tools/halcyrafs"},
        {"--fusermount", base + "/tools/fusermount"},
        {"--umount", base + "/tools/umount"},
    };
    // Only values of options already listed are replaced; a name that isn't among them is ignored.
    // If a name is given twice, the last value wins.
    for (const auto& [name, value] : options)
        for (auto& option : all)
            if (option.first == name) option.second = value;
    std::vector<std::string> argv = launcher;
    argv.push_back(HC_MOUNT_HELPER);
    for (const auto& [name, value] : all) {
        if (name == "--socket" && !launcher.empty()) continue;
        argv.push_back(name);
        argv.push_back(value);
    }
    helper_ = std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{std::string(helperEnvironmentMark) + "=1"});
    if (!launcher.empty()) {
        // The launcher listens at once and starts the helper on demand.
        for (int i = 0; i < 200 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(socket));
        return;
    }
    // Waiting for this line means the socket accepts calls when startHelper returns. A failed
    // assertion leaves only this function, not the calling test.
    auto line = helper_->readLine(std::chrono::seconds(10));
    ASSERT_EQ(line, std::optional<std::string>("mount helper 1 listening"));
}

hc::MountHelperProtocol::Answer HelperFixture::callAs(
    const TestUser& user, const hc::MountHelperProtocol::Request& request) {
    std::string out = inChildAs(user, [&] {
        auto a = hc::MountHelperProtocol::call(socket, request, std::chrono::seconds(60));
        json j = {{"answered", a.answered}, {"error", a.error}};
        // A missing reply travels as null, which keeps it apart from an empty one.
        j["reply"] = a.reply ? json(*a.reply) : json(nullptr);
        return j.dump();
    });
    json j = json::parse(out, nullptr, false);
    hc::MountHelperProtocol::Answer a;
    // Text that isn't JSON, such as "<can't become uid 60101>", comes from a child that never made
    // the call; it is passed on as the error.
    if (j.is_discarded()) {
        a.error = out;
        return a;
    }
    a.answered = j["answered"].get<bool>();
    a.error = j["error"].get<std::string>();
    if (j["reply"].is_string()) a.reply = j["reply"].get<std::string>();
    return a;
}

std::optional<std::string> HelperFixture::reply(const TestUser& user,
                                                const hc::MountHelperProtocol::Request& request) {
    auto a = callAs(user, request);
    EXPECT_TRUE(a.answered) << a.error;
    return a.reply;
}

std::string HelperFixture::rawAs(const TestUser& user, const std::string& bytes, bool halfClose) {
    return inChildAs(user, [&]() -> std::string {
        int fd = connectTo(socket);
        if (fd < 0) return "<connect failed>";
        for (size_t sent = 0; sent < bytes.size();) {
            // Without MSG_NOSIGNAL, a helper that hangs up early would kill the child by SIGPIPE
            // before it could read the answer.
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the helper may hang up on an oversized request
            sent += static_cast<size_t>(n);
        }
        if (halfClose) shutdown(fd, SHUT_WR);
        // The limit applies to each recv. When 30 seconds pass without data, the loop ends with
        // what has arrived so far.
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == ECONNRESET) return answer + "<reset>";
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    });
}

std::string UserChild::resume() {
    // A negative pid means there was no child or it was already resumed, so the destructor may
    // call this again after a test did.
    if (pid_ < 0) return "";
    close(resume_);
    // Reading to the end comes before waiting: a child with more output than the pipe holds would
    // block in write and never exit.
    std::string out = readAllAndClose(output_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return out;
}

std::unique_ptr<UserChild> startAs(const TestUser& user, const std::function<std::string()>& first,
                                   const std::function<std::string()>& second) {
    int ready[2], resume[2], output[2];
    if (pipe(ready) != 0 || pipe(resume) != 0 || pipe(output) != 0) {
        ADD_FAILURE() << "no pipes for a child: " << std::strerror(errno);
        return std::make_unique<UserChild>(-1, -1, -1, "<pipe failed>");
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The child must drop its own copy of the write end, or its read below would never see the
        // pipe close.
        close(resume[1]);
        close(output[0]);
        const bool became = become(user);
        writeAll(ready[1],
                 became ? first() : "<can't become uid " + std::to_string(user.uid) + ">");
        close(ready[1]);
        char c;
        // Nothing is ever written to this pipe; read returns 0 once the last copy of its write end
        // is closed.
        while (read(resume[0], &c, 1) > 0) {
        }
        if (became && second) writeAll(output[1], second());
        // _exit skips the exit handlers and destructors copied from the test process, which belong
        // to the parent.
        _exit(0);
    }
    // The parent's copy has to go before it reads, or the end of the first step's answer would
    // never show.
    close(ready[1]);
    close(resume[0]);
    close(output[1]);
    return std::make_unique<UserChild>(pid, resume[1], output[0], readAllAndClose(ready[0]));
}

std::unique_ptr<UserChild> HelperFixture::holdAs(const TestUser& user, int count,
                                                 const std::string& bytes) {
    // The descriptors are deliberately left open, so the connections last until the child exits.
    // With empty `bytes` they are opened and stay silent.
    auto held = startAs(user,
                        [&]() -> std::string {
                            for (int i = 0; i < count; ++i) {
                                int fd = connectTo(socket);
                                if (fd < 0) return "connection " + std::to_string(i) + " failed";
                                if (!bytes.empty())
                                    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                            }
                            return "";
                        },
                        {});
    EXPECT_EQ(held->first(), "") << "the connections as uid " << user.uid << " couldn't be opened";
    return held;
}

void HelperFixture::addUser(const TestUser& user) {
    std::ofstream out(base + "/passwd", std::ios::app);
    // For homeless this gives "homeless:x:60104:60104:::/bin/sh", with both the comment and home
    // fields empty.
    out << user.name << ":x:" << user.uid << ":" << user.gid << "::" << user.home << ":/bin/sh\n";
}

void HelperFixture::makeDataFolder(const TestUser& user) {
    fs::create_directories(user.dataFolder());
    // For ann this changes Halcyra, share, .local and ann, and leaves the shared home folder to
    // root. The user's home must lie below that folder, since reaching it is what ends the loop.
    for (fs::path p = user.dataFolder(); p != fs::path(base) / "home"; p = p.parent_path())
        ASSERT_EQ(chown(p.c_str(), user.uid, user.gid), 0);
}

void HelperFixture::addMount(const std::string& on, const std::string& from,
                             const std::string& type, const std::string& superOptions) {
    std::ofstream out(mountTable, std::ios::app);
    // The entry names 22, the root mount written by SetUp, as its parent. Values go in unescaped,
    // so a space in one would shift the fields after it.
    out << "90 22 0:90 / " << on << " rw,nosuid,nodev - " << type << " " << from << " "
        << superOptions << "\n";
}

void HelperFixture::tool(const std::string& name, const std::string& body) {
    const std::string path = base + "/tools/" + name;
    const std::string record = base + "/records/" + name;
    // The run is recorded before the body starts, so even a tool that fails or hangs leaves a
    // record. The body decides the exit status.
    writeFile(path,
              "#!/bin/sh\n{ echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G) args=$*\"; "
              "env | sort; echo; } >> '" +
                  record + "'\n" + body + "\n");
    chmod(path.c_str(), 0755);
    // Runs as different users all record there; what earlier runs recorded stays.
    if (!fs::exists(record)) writeFile(record, "");
    chmod(record.c_str(), 0666);
}

std::string HelperFixture::waitForFile(const std::string& file) const {
    return "while [ ! -e '" + file + "' ] && [ -d '" + base + "' ]; do sleep 0.05; done";
}

std::string HelperFixture::record(const std::string& name) const {
    return readFile(base + "/records/" + name);
}

}  // namespace hctest
