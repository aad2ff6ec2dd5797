// The device session both front ends use: the two connection procedures against simulated devices
// over TCP, their typed failures with the operator texts, the choice of task, and stopping a task.
#include "tests/tasks/taskfixture.h"

#include "devsim/rpusimulator.h"
#include "devsim/simpresets.h"
#include "tasks/devicesession.h"
#include "tasks/rputask.h"
#include "tasks/securebootloadertask.h"
#include "tasks/task.h"
#include "tolvekio/standardlinemanager.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Failure = DeviceSession::Failure;

// A TCP port nothing listens on.
uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Session : testing::Test {
    TempDir comLinks;
    DeviceSession session{std::make_shared<tolvekio::StandardLineManager>(comLinks.path)};

    QSharedPointer<GenericBundle> bundleFor(int32_t systemType) {
        devsim::BundleWriter w;
        w.addImage(systemType, 0, devsim::bundleImage("app.bin", "mcu", 1, pattern(512, 1)));
        return writeBundle(w, dir);
    }
    TempDir dir;
};

} // namespace

TEST_F(Session, BootloaderConnectionFailuresCarryTheOperatorTextAndWhy) {
    const std::string closedHostPort = "127.0.0.1:" + std::to_string(closedPort());
    const QString closedFailure =
        QString::fromStdString("Unable to connect: connection refused by " + closedHostPort);
    const struct {
        std::string address;
        Failure failure;
        QString text;
    } cases[] = {
        // Not an address: the one text that names the forms.
        {"tcp", Failure::InvalidAddress,
         "Invalid address \"tcp\": addresses look like uart://COM3 (COM1 to COM255), tlmx://HOST:PORT, "
         "ftdi://SERIAL or usb://VENDOR:PRODUCT:N (hexadecimal ids, N counting from 0)"},
        {"usb://zz:yy:1", Failure::InvalidAddress,
         QString::fromStdString(tolvekio::DeviceAddress::invalidText("usb://zz:yy:1"))},
        // The transport's reason follows the operator text.
        {"tlmx://" + closedHostPort, Failure::NoLine, closedFailure},
        {"uart://COM200", Failure::NoLine,
         QString::fromStdString(
             "Unable to connect: no such port COM200: no device is known for it (COM1 to COM96 "
             "are /dev/ttyS0-31, /dev/ttyUSB0-31 and /dev/ttyACM0-31; a link named COM200 in " +
             comLinks.path + " adds a port)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const DeviceSession::Result r = session.connectBootloader(c.address);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(session.mode(), DeviceSession::Mode::None);
    }
}

TEST_F(Session, UnreachableRemoteServiceAndUploadWithoutConnection) {
    const uint16_t closed = closedPort();
    const DeviceSession::Result r = session.connectRemote("127.0.0.1", closed, 0);
    EXPECT_EQ(r.failure, Failure::RemoteUnreachable);
    EXPECT_EQ(r.text, QString("Unable to to connect device: connection refused by 127.0.0.1:%1").arg(closed));
    EXPECT_EQ(session.connectRemote("no host", closed, 0).failure, Failure::InvalidAddress);
    // Nothing was opened, so no driver is kept that an upload could run on.
    EXPECT_EQ(session.mode(), DeviceSession::Mode::None);

    std::shared_ptr<UpgradeTask> task;
    const DeviceSession::Result none = session.createTask(bundleFor(202), task);
    EXPECT_EQ(none.failure, Failure::UnknownMode);
    EXPECT_EQ(none.text, "Unknown mode");
    EXPECT_FALSE(task);
}

TEST_F(Session, TaskFollowsTheConnectionKind) {
    for (int model : {202, devsim::kSecureModel}) {
        SCOPED_TRACE(model);
        auto device = devsim::BootloaderSim::preset(model);
        devsim::SimServer server(device);
        const uint16_t port = server.listenTcp("127.0.0.1", 0);
        ASSERT_TRUE(session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(port)).ok());
        EXPECT_EQ(session.mode(), DeviceSession::Mode::Bootloader);
        std::shared_ptr<UpgradeTask> task;
        ASSERT_TRUE(session.createTask(bundleFor(202), task).ok());
        if (model == 202)
            EXPECT_TRUE(std::dynamic_pointer_cast<Task>(task));
        else
            EXPECT_TRUE(std::dynamic_pointer_cast<SecureBootloaderTask>(task));
    }

    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer server(service);
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", port, 0).ok());
    EXPECT_EQ(session.mode(), DeviceSession::Mode::Remote); // the bootloader driver was dropped
    EXPECT_FALSE(session.bootloaderDriver());
    std::shared_ptr<UpgradeTask> task;
    ASSERT_TRUE(session.createTask(bundleFor(202), task).ok());
    EXPECT_TRUE(std::dynamic_pointer_cast<RpuTask>(task));
}

TEST_F(Session, StoppedTasksEndPromptlyAsStopped) {
    // A remote upgrade waiting for the device to come back after its reboot.
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer remoteServer(service);
    const uint16_t remotePort = remoteServer.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", remotePort, 0).ok());
    std::shared_ptr<UpgradeTask> created;
    ASSERT_TRUE(session.createTask(bundleFor(202), created).ok());
    auto remote = std::dynamic_pointer_cast<RpuTask>(created);
    remote->setReconnectTiming(600000, 600000, 15);
    std::atomic<bool> rebooting{false};
    QObject::connect(remote.get(), &UpgradeTask::message, remote.get(), [&](const QString& m) {
        if (m == "Images uploaded, rebooting device.")
            rebooting = true;
    }, Qt::DirectConnection);
    remote->start();
    while (!rebooting && !remote->isFinished())
        QThread::msleep(5);
    remote->stop();
    ASSERT_TRUE(remote->wait(5000));
    EXPECT_EQ(remote->outcome().kind, TaskOutcomeKind::Stopped);

    // A standard upgrade inside a device request: a device paced like a slow line.
    DeviceSession bootSession{std::make_shared<tolvekio::StandardLineManager>(comLinks.path)};
    devsim::FaultPlan slow;
    slow.paceBitRate = 9600;
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device, slow);
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(bootSession.connectBootloader("tlmx://127.0.0.1:" + std::to_string(port)).ok());
    devsim::BundleWriter big;
    big.addImage(202, 0, devsim::bundleImage("big.bin", "mcu", 1, pattern(256 * 1024, 3)));
    std::shared_ptr<UpgradeTask> task;
    ASSERT_TRUE(bootSession.createTask(writeBundle(big, dir), task).ok());
    std::dynamic_pointer_cast<Task>(task)->setSettingsCopyDirectory(QString::fromStdString(dir.path));
    std::atomic<bool> writing{false};
    QObject::connect(task.get(), &UpgradeTask::message, task.get(), [&](const QString& m) {
        if (m.startsWith("Uploading files"))
            writing = true;
    }, Qt::DirectConnection);
    task->start();
    while (!writing && !task->isFinished())
        QThread::msleep(5);
    task->stop();
    ASSERT_TRUE(task->wait(5000));
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Stopped);
}

TEST_F(Session, RemoteTaskTakesTheTestTimingFromTheEnvironment) {
    // A service that never comes back: the number of failed reconnections shows the attempts used.
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer server(service, devsim::FaultPlan::parse({"never-return"}));
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", port, 0).ok());

    qputenv(DeviceSession::kTestReconnectTimingVariable, "0,0,2");
    std::shared_ptr<UpgradeTask> task;
    const DeviceSession::Result made = session.createTask(bundleFor(202), task);
    qunsetenv(DeviceSession::kTestReconnectTimingVariable);
    ASSERT_TRUE(made.ok());
    Collector seen;
    seen.attach(*task);
    testing::internal::CaptureStdout(); // "Can't connect" once per attempt
    runToEnd(*task);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen.messages.count("Reconnection failed, retrying in 10 seconds"), 2);
    EXPECT_EQ(seen.messages.back(), "Device is not responding.");
}
