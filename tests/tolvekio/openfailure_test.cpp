// Why a line could not be opened, as each transport tells it: the words that follow "Unable to
// connect" in both front ends. Real sockets, pseudo-terminals and device folders of the test's own.
#include "tests/common/tempdir.h"
#include "tolvekio/posix/posixuartline.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/posix/tcpline.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/standardlinemanager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace tolvekio;
namespace fs = std::filesystem;

using testsupport::TempDir;

namespace {

// A listening socket on 127.0.0.1 with the given backlog; its port.
class Listener {
public:
    explicit Listener(int backlog) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, so the kernel picks a free port and tests never
        // fight over a fixed number; getsockname below reads back which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The kernel completes handshakes into the queue by itself, so a client can connect
        // although nothing here calls accept.
        EXPECT_EQ(::listen(m_fd, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    uint16_t port = 0;

private:
    int m_fd;
};

uint16_t closedPort() {
    // The port was free a moment ago and loses its listener on return, so connecting to it is
    // refused at once rather than left unanswered.
    Listener l(1);
    return l.port; // closed again when `l` goes
}

// A pseudo-terminal: the slave's node, which a COMn link can point at.
class Pty {
public:
    Pty() {
        char name[128];
        // Both ends stay open until the destructor, because the slave's node disappears once the
        // master is closed.
        EXPECT_EQ(::openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        node = name;
    }
    ~Pty() {
        ::close(m_slave);
        ::close(m_master);
    }
    std::string node;

private:
    int m_master = -1;
    int m_slave = -1;
};

struct Ports : testing::Test {
    TempDir links;
    TempDir devices; // an empty device folder: /dev of a machine without serial ports
    // Must stay below the two folders: members are built in declaration order, and this one reads
    // both paths.
    PosixUartLineManager manager{links.path, devices.path};

    std::string failureOf(const std::string& address) {
        LineTypeManager::Creation created = manager.tryCreate(address);
        EXPECT_FALSE(created.line) << address;
        return created.failure;
    }
    // The target need not exist, which is how a dangling COMn link is made.
    void link(int port, const std::string& target) {
        fs::create_symlink(target, links.path + "/COM" + std::to_string(port));
    }
};

} // namespace

TEST(TcpOpenFailure, RefusedUnansweredAndUnknownHostsSayWhich) {
    const uint16_t closed = closedPort();
    // With TCP as the one transport, each reason below can only be its own.
    StandardLineManager lines({std::make_shared<TcpLineManager>()});
    testing::internal::CaptureStdout();
    const LineManager::Opening refused = lines.tryOpen("tlmx://127.0.0.1:" + std::to_string(closed));
    // The top-level name .invalid is reserved and never resolves, so this fails at the lookup,
    // before any connection.
    const LineManager::Opening unknown = lines.tryOpen("tlmx://no-such-host.invalid:5513");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(refused.tlmx);
    EXPECT_EQ(refused.failure, "connection refused by 127.0.0.1:" + std::to_string(closed));
    EXPECT_FALSE(unknown.tlmx);
    // Without a name server to ask, the resolver cannot tell that the name does not exist.
    EXPECT_TRUE(unknown.failure == "host not found: no-such-host.invalid" ||
                unknown.failure.rfind("host no-such-host.invalid could not be looked up: ", 0) == 0)
        << unknown.failure;

    // A listener whose queue is full leaves further attempts unanswered, as a device that is down does.
    Listener full(0);
    // Keeps the earlier connections open, since they are what fills the queue.
    std::vector<std::unique_ptr<TCPLine>> lineList;
    std::string failure;
    testing::internal::CaptureStdout();
    // Even a backlog of 0 admits a first connection, so attempts go on until one fails, with 8 as
    // the bound.
    for (int i = 0; i < 8 && failure.empty(); ++i) {
        lineList.push_back(std::make_unique<TCPLine>("127.0.0.1", full.port));
        // In milliseconds; the message gives the same limit as 0.3 s.
        lineList.back()->setConnectTimeout(300);
        if (!lineList.back()->connect())
            failure = lineList.back()->failure();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "no answer from 127.0.0.1:" + std::to_string(full.port) + " within 0.3 s");
    ASSERT_FALSE(lineList.empty());
    EXPECT_EQ(lineList.front()->failure(), "") << "the attempt that connected";
}

TEST_F(Ports, AComNumberWithoutADeviceNamesTheDeviceItMapsTo) {
    // COM numbers count from 1 and device nodes from 0, so COM3 is ttyS2; the USB range starts at
    // COM33, so COM40 is ttyUSB7 (40 - 33).
    EXPECT_EQ(failureOf("uart://COM3"), "no such port COM3: " + devices.path + "/ttyS2 does not exist");
    EXPECT_EQ(failureOf("uart://COM40"), "no such port COM40: " + devices.path + "/ttyUSB7 does not exist");
    // 200 lies beyond the last fixed range and has no link, so there is no device to name and the
    // message lists the ranges instead.
    EXPECT_EQ(failureOf("uart://COM200"),
              "no such port COM200: no device is known for it (COM1 to COM96 are " + devices.path +
                  "/ttyS0-31, " + devices.path + "/ttyUSB0-31 and " + devices.path +
                  "/ttyACM0-31; a link named COM200 in " + links.path + " adds a port)");
    // Without the link COM41 would be ttyUSB8; the link takes precedence, so the message blames
    // its target.
    link(41, devices.path + "/gone");
    EXPECT_EQ(failureOf("uart://COM41"), "no such port COM41: its link " + links.path + "/COM41 points to " +
                                             devices.path + "/gone, which does not exist");
}

TEST_F(Ports, WhatIsNoSerialPortOrIsInUseSaysSo) {
    // /dev/null exists and can be opened but is no terminal, which must read differently from a
    // missing device.
    link(5, "/dev/null");
    EXPECT_EQ(failureOf("uart://COM5"), "COM5 (" + links.path + "/COM5) is not a serial port");

    Pty pty;
    link(6, pty.node);
    // `first` has to live until the end of the test, because it is what keeps the port taken. The
    // holder is this same process, yet the text says "another program".
    LineTypeManager::Creation first = manager.tryCreate("uart://COM6");
    ASSERT_TRUE(first.line) << first.failure;
    EXPECT_EQ(failureOf("uart://COM6"), "COM6 (" + links.path + "/COM6) is in use by another program");
}

TEST_F(Ports, NoPermissionOnTheDeviceNodeNamesTheGroupToJoin) {
    // Root opens every node, so the attempt is made by a child process that has become nobody.
    const passwd* nobody = ::getpwnam("nobody");
    const group* dialout = ::getgrnam("dialout");
    if (::geteuid() != 0 || !nobody || !dialout)
        GTEST_SKIP() << "needs root (to hand a device node to the group dialout and become nobody), a user "
                        "nobody and a group dialout";
    // Copied out because getpwnam returns storage that a later lookup may overwrite.
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    Pty pty;
    // Nobody is neither the owner nor in the group, so only the mode's last digit applies to it.
    // The chmod below lets it pass through the links folder to reach COM8.
    ASSERT_EQ(::chown(pty.node.c_str(), 0, dialout->gr_gid), 0);
    ::chmod(links.path.c_str(), 0755);
    link(8, pty.node);

    // Sets the node's mode, then forks a child that gives up root, tries COM8 and sends the
    // failure text back through a pipe. A child is needed because a process that has given up root
    // this way cannot take it back for the next attempt.
    const auto attemptAsNobody = [&](mode_t mode) {
        EXPECT_EQ(::chmod(pty.node.c_str(), mode), 0);
        int pipeFds[2];
        EXPECT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            // The order matters: groups and gid can be changed only while still root, so setuid
            // comes last.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0)
                ::_exit(2);
            // The child leaves through _exit, so it runs no destructors and cannot remove the
            // temporary folders the parent still uses.
            const std::string failure = manager.tryCreate("uart://COM8").failure;
            (void)!::write(pipeFds[1], failure.data(), failure.size());
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        std::string said;
        char buffer[512];
        // The read returns 0 only when every write end is closed, hence the parent closes its own
        // copy first. Reading before waitpid also keeps the child from blocking on a full pipe.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
        return said;
    };
    // With 0660 the group may read and write, so joining dialout would help and the message says
    // how.
    EXPECT_EQ(attemptAsNobody(0660),
              "no permission to open " + pty.node +
                  " (COM8): it belongs to the group dialout; join it (sudo usermod -aG "
                  "dialout $USER) and log in again");
    // With 0600 the group has no access either, so joining it would change nothing and the message
    // shows the permissions instead.
    EXPECT_EQ(attemptAsNobody(0600),
              "no permission to open " + pty.node +
                  " (COM8): its permissions (0600, owner root, group dialout) do not let "
                  "this user open it for reading and writing");
}

TEST(LineManagerOpenFailure, TheTransportThatTookTheAddressSaysWhyAndAMissingOneSaysSo) {
    TempDir links;
    StandardLineManager lines(links.path);
    testing::internal::CaptureStdout();
    const uint16_t closed = closedPort();
    // The TCP transport is asked about the serial address too, and keeps quiet: the reason is the
    // serial one's.
    const LineManager::Opening serial = lines.tryOpen("uart://COM200");
    const LineManager::Opening tcp = lines.tryOpen("tlmx://127.0.0.1:" + std::to_string(closed));
    testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix; the rest of the text contains folder paths.
    EXPECT_EQ(serial.failure.rfind("no such port COM200: no device is known for it", 0), 0u)
        << serial.failure;
    EXPECT_EQ(tcp.failure, "connection refused by 127.0.0.1:" + std::to_string(closed));
    // No transport takes this scheme, so the reason is the line manager's own.
    EXPECT_EQ(lines.tryOpen("foo://bar").failure, "no transport on this machine opens this address");

    // The library may or may not be installed on the machine running the test, so the last check
    // applies only when no transport handles "ftdi".
    bool ftdiLoaded = false;
    for (const auto& transport : lines.typeManagers())
        ftdiLoaded = ftdiLoaded || transport->handles("ftdi");
    if (!ftdiLoaded) {
        EXPECT_EQ(
            lines.tryOpen("ftdi://KR0001A").failure,
            "FTDI adapters are reached through FTDI's D2XX library (libftd2xx.so), which is not installed");
    }
}
