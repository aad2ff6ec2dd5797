// The device session both front ends use: the two connection procedures against simulated devices
// over TCP, their typed failures with the operator texts, the choice of task and the options it gets,
// what the session refuses before anything is written, and stopping a task.
#include "tests/tasks/taskfixture.h"

#include "devsim/rpusimulator.h"
#include "devsim/simpresets.h"
#include "history/historystore.h"
#include "tasks/bytestream.h"
#include "tasks/connectedunit.h"
#include "tasks/deviceinventory.h"
#include "tasks/devicesession.h"
#include "tasks/rputask.h"
#include "tasks/securebootloadertask.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"
#include "tests/common/ports.h"
#include "tolvekio/standardlinemanager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::closedPort;

namespace {

using Failure = DeviceSession::Failure;

// Members are built in declaration order and destroyed in reverse, so comLinks has to stay above
// session: the line manager takes comLinks.path while session is being constructed. No test here
// puts a link in that directory, so the COM port lookups find none of their own there.
struct Session : testing::Test {
    TempDir comLinks;
    DeviceSession session{std::make_shared<tolvekio::StandardLineManager>(comLinks.path)};

    // Writes a bundle with a single 512-byte image, app.bin for the "mcu" target on medium 1,
    // under system type systemType/0. The pattern is the same on each call, so bundles made for
    // different system types differ only in that type.
    QSharedPointer<GenericBundle> bundleFor(int32_t systemType) {
        devsim::BundleWriter w;
        w.addImage(systemType, 0, devsim::bundleImage("app.bin", "mcu", 1, pattern(512, 1)));
        return writeBundle(w, dir);
    }
    TempDir dir;
};

} // namespace

// Each row fails on the one shared session, so besides the text this checks that a failed attempt
// leaves no mode behind for the next. Texts are compared whole, which means a change of wording in
// the address parser or in the transport has to be repeated here.
TEST_F(Session, BootloaderConnectionFailuresCarryTheOperatorTextAndWhy) {
    // A port with nobody listening makes the local host refuse at once, so the row tests a refused
    // connection and does not sit through a timeout.
    const std::string closedHostPort = "127.0.0.1:" + std::to_string(closedPort());
    const QString closedFailure =
        QString::fromStdString("Unable to connect: connection refused by " + closedHostPort);
    // The rows separate text that is no address from an address that leads nowhere. COM200 belongs
    // to the second kind: it lies within COM1 to COM255 and so is valid, but above COM96, where
    // the three ranges of 32 device names end, so only a link in comLinks could supply it.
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
    // A host that cannot be an address gives InvalidAddress and not RemoteUnreachable, so a caller
    // can tell mistyped input from a device that is down.
    EXPECT_EQ(session.connectRemote("no host", closed, 0).failure, Failure::InvalidAddress);
    // Nothing was opened, so no driver is kept that an upload could run on.
    EXPECT_EQ(session.mode(), DeviceSession::Mode::None);

    std::shared_ptr<UpgradeTask> task;
    // With mode None the session has nothing to choose a task class by, so createTask fails with
    // UnknownMode and leaves the caller's pointer empty.
    const DeviceSession::Result none = session.createTask(bundleFor(202), task);
    EXPECT_EQ(none.failure, Failure::UnknownMode);
    EXPECT_EQ(none.text, "Unknown mode");
    EXPECT_FALSE(task);
}

// The same session connects three times in a row without any disconnect, so each connection must
// replace the one before. The task class is read back with dynamic_pointer_cast because createTask
// hands out only the UpgradeTask base.
TEST_F(Session, TaskFollowsTheConnectionKind) {
    for (int model : {202, devsim::kSecureModel}) {
        SCOPED_TRACE(model);
        auto device = devsim::BootloaderSim::preset(model);
        devsim::SimServer server(device);
        // Port 0 lets the system pick a free port and listenTcp returns the one chosen, so tests
        // running side by side do not collide.
        const uint16_t port = server.listenTcp("127.0.0.1", 0);
        ASSERT_TRUE(session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(port)).ok());
        EXPECT_EQ(session.mode(), DeviceSession::Mode::Bootloader);
        std::shared_ptr<UpgradeTask> task;
        // The bundle is for system type 202 in both rounds, although the secure model is type 160.
        // Making the task still succeeds, which shows that the class follows the connection and
        // not the bundle.
        ASSERT_TRUE(session.createTask(bundleFor(202), task).ok());
        if (model == 202)
            EXPECT_TRUE(std::dynamic_pointer_cast<Task>(task));
        else
            EXPECT_TRUE(std::dynamic_pointer_cast<SecureBootloaderTask>(task));
    }

    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer server(service);
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    // The session still holds the secure bootloader's driver from the last round of the loop, so
    // this also covers a change of connection kind.
    ASSERT_TRUE(session.connectRemote("127.0.0.1", port, 0).ok());
    EXPECT_EQ(session.mode(), DeviceSession::Mode::Remote); // the bootloader driver was dropped
    EXPECT_FALSE(session.bootloaderDriver());
    std::shared_ptr<UpgradeTask> task;
    ASSERT_TRUE(session.createTask(bundleFor(202), task).ok());
    EXPECT_TRUE(std::dynamic_pointer_cast<RpuTask>(task));
}

// Both halves stop a task at a point where it could not finish by itself within the 5000 ms
// allowed to wait(). A stop noticed only after the current wait or transfer had run out would
// therefore fail the test.
TEST_F(Session, StoppedTasksEndPromptlyAsStopped) {
    // A remote upgrade waiting for the device to come back after its reboot, with the real waits.
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer remoteServer(service);
    const uint16_t remotePort = remoteServer.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", remotePort, 0).ok());
    UpgradeOptions realWaits;
    // The two waits are 600000 ms, ten minutes each, against the five seconds the test gives the
    // task to end. Shorter waits could let the task move on by itself and hide a stop that does
    // not interrupt them.
    realWaits.remoteTiming = RemoteTiming{600000, 600000, 15, 1000};
    std::shared_ptr<UpgradeTask> remote;
    ASSERT_TRUE(session.createTask(bundleFor(202), remote, realWaits).ok());
    TaskRecorder remoteEvents(*remote);
    remote->start();
    // Stopping only once the phase is reached matters: a stop sent right after start() could land
    // before the reboot and would not exercise the wait.
    ASSERT_TRUE(remoteEvents.waitForPhase(UpgradePhase::Rebooting));
    remote->stop();
    ASSERT_TRUE(remote->wait(5000));
    EXPECT_EQ(remote->outcome().kind, TaskOutcomeKind::Stopped);

    // A standard upgrade inside a device request: a device paced like a slow line.
    DeviceSession bootSession{std::make_shared<tolvekio::StandardLineManager>(comLinks.path)};
    // At 9600 bits a second the 256 KiB image below, 2097152 bits, needs about 218 seconds, so the
    // task is still busy writing when stop() arrives and cannot reach the end by chance.
    devsim::FaultPlan slow;
    slow.paceBitRate = 9600;
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device, slow);
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(bootSession.connectBootloader("tlmx://127.0.0.1:" + std::to_string(port)).ok());
    devsim::BundleWriter big;
    big.addImage(202, 0, devsim::bundleImage("big.bin", "mcu", 1, pattern(256 * 1024, 3)));
    UpgradeOptions options;
    // Points the settings copy of the standard upgrade at the test's temporary directory, so that
    // it is removed together with the rest.
    options.settingsCopyDirectory = QString::fromStdString(dir.path);
    std::shared_ptr<UpgradeTask> task;
    ASSERT_TRUE(bootSession.createTask(writeBundle(big, dir), task, options).ok());
    TaskRecorder events(*task);
    task->start();
    ASSERT_TRUE(events.waitForPhase(UpgradePhase::Writing));
    task->stop();
    ASSERT_TRUE(task->wait(5000));
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Stopped);
}

TEST_F(Session, RemoteTaskTakesItsWaitsFromTheOptions) {
    // A service that never comes back: the number of failed reconnections shows the attempts used.
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer server(service, devsim::FaultPlan::parse({"never-return"}));
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", port, 0).ok());

    UpgradeOptions options;
    // Zero for both waits keeps the run short, and the third field allows two attempts. The probe
    // interval is left out and takes its default.
    options.remoteTiming = *RemoteTiming::parse("0,0,2");
    std::shared_ptr<UpgradeTask> task;
    ASSERT_TRUE(session.createTask(bundleFor(202), task, options).ok());
    TaskRecorder seen(*task);
    testing::internal::CaptureStdout(); // "Can't connect" once per attempt
    runToOutcome(*task);
    testing::internal::GetCapturedStdout();
    percents(seen); // each report of the bar is checked to be of 100
    // Two attempts give two messages. Had the options been dropped on the way to the task, the
    // default of 15 attempts would show up in this count.
    EXPECT_EQ(seen.messages().count("Reconnection failed, retrying in 10 seconds"), 2);
    EXPECT_EQ(seen.messages().back(), "Device is not responding.");
}

// The fields are, in order, the reboot wait, the retry wait, the number of attempts and the probe
// interval. The first two are required and the other two fall back to the defaults of RpuTask, so
// two, three or four fields are accepted.
TEST(RemoteTiming, ParsesTheTestFormAndRefusesAnythingElse) {
    const std::optional<RemoteTiming> full = RemoteTiming::parse("300,100,30,50");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->rebootWaitMs, 300);
    EXPECT_EQ(full->retryWaitMs, 100);
    EXPECT_EQ(full->attempts, 30);
    EXPECT_EQ(full->probeIntervalMs, 50);
    const std::optional<RemoteTiming> two = RemoteTiming::parse("0,0");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->attempts, RpuTask::kDefaultReconnectAttempts);
    EXPECT_EQ(two->probeIntervalMs, RpuTask::kDefaultProbeIntervalMs);
    // The product's own waits, when nothing is given.
    EXPECT_EQ(RemoteTiming().rebootWaitMs, 45000);
    EXPECT_EQ(RemoteTiming().retryWaitMs, 10000);
    EXPECT_EQ(RemoteTiming().attempts, 15);
    EXPECT_EQ(RemoteTiming().probeIntervalMs, 1000);
    // The list covers too few and too many fields, text, a negative wait and a fraction. Zero is
    // refused for the attempts and for the probe interval, while "0,0" above shows that it is
    // allowed for the two waits.
    for (const char* bad : {"", "100", "1,2,3,4,5", "a,b", "100,-1", "100,100,0", "100,100,3,0", "1.5,2"})
        EXPECT_FALSE(RemoteTiming::parse(bad)) << bad;
}

// Verification asked of a device that cannot read its files back is refused by the session, before a
// task exists: not one request reaches the device after the connection's own.
TEST_F(Session, VerifyIsRefusedForASecureBootloaderOrARunningDeviceBeforeAnyRequest) {
    UpgradeOptions verify;
    verify.verifyAfterWriting = true;

    auto secure = devsim::BootloaderSim::preset(devsim::kSecureModel);
    devsim::SimServer secureServer(secure);
    const uint16_t securePort = secureServer.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(securePort)).ok());
    // The count is taken after connecting, since the connection makes requests of its own.
    // Comparing with it later isolates what createTask sent.
    const size_t secureRequests = secure->requests().size();
    std::shared_ptr<UpgradeTask> task;
    // The bundle carries the secure device's own system type, so the refusal can only come from
    // the verify option and not from a bundle made for another device.
    DeviceSession::Result refused =
        session.createTask(bundleFor(static_cast<int32_t>(devsim::kSecureSystemType)), task, verify);
    EXPECT_EQ(refused.failure, Failure::CannotVerify);
    EXPECT_FALSE(refused.text.isEmpty());
    EXPECT_FALSE(task);
    EXPECT_EQ(secure->requests().size(), secureRequests);
    EXPECT_EQ(secure->tally().writes, 0u);

    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer remoteServer(service);
    const uint16_t remotePort = remoteServer.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectRemote("127.0.0.1", remotePort, 0).ok());
    // The device is a new simulator with its own counter, so the baseline has to be taken again,
    // once more after the connection.
    const size_t remoteRequests = service->requests().size();
    refused = session.createTask(bundleFor(202), task, verify);
    EXPECT_EQ(refused.failure, Failure::CannotVerify);
    EXPECT_FALSE(task);
    EXPECT_EQ(service->requests().size(), remoteRequests);
    EXPECT_EQ(service->tally().writes, 0u);

    // Without the check both go ahead.
    ASSERT_TRUE(session.createTask(bundleFor(202), task).ok());
    EXPECT_TRUE(task);
}

// A standard task made with the options reads its files back and keeps the settings copy where asked.
TEST_F(Session, StandardTaskRunsWithTheOptionsItWasMadeWith) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(port)).ok());
    // A directory of its own for the copies, apart from dir where the bundle is written, so the
    // count at the end sees nothing but what the task put there.
    TempDir copies;
    UpgradeOptions options;
    options.verifyAfterWriting = true;
    options.settingsCopyDirectory = QString::fromStdString(copies.path);
    std::shared_ptr<UpgradeTask> task;
    // The usual bundle holds two images, here of 3000 and 5000 bytes, which is where the 2 in the
    // expected "Verifying files: 2" comes from.
    ASSERT_TRUE(
        session.createTask(writeBundle(usualBundle(pattern(3000, 1), pattern(5000, 2)), dir), task, options)
            .ok());
    TaskRecorder seen(*task);
    runToOutcome(*task);
    percents(seen); // each report of the bar is checked to be of 100
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done) << task->outcome().reason.toStdString();
    EXPECT_TRUE(seen.messages().contains("Verifying files: 2"));
    EXPECT_TRUE(seen.messages().contains("Settings verified"));
    // rfind with position 0 can match only at the start of the name, so it works as a prefix test,
    // and each true adds 1. Exactly one copy is expected: none would mean the directory option was
    // ignored, and two that the settings were saved twice.
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(copies.path))
        kept += entry.path().filename().string().rfind("invariants-202-", 0) == 0;
    EXPECT_EQ(kept, 1u);
}

// What a connection can do is the connected unit's answer, one sentence per reason, and the session
// refuses by it before a word to the device: a backup, a restore, a backup before an upgrade.
TEST_F(Session, TheConnectedUnitAnswersWhatItCanDoAndTheSessionRefusesByIt) {
    auto standard = devsim::BootloaderSim::preset(202);
    auto secure = devsim::BootloaderSim::preset(devsim::kSecureModel);
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer standardServer(standard), secureServer(secure), remoteServer(service);
    const std::string standardAddress =
        "tlmx://127.0.0.1:" + std::to_string(standardServer.listenTcp("127.0.0.1", 0));
    const std::string secureAddress =
        "tlmx://127.0.0.1:" + std::to_string(secureServer.listenTcp("127.0.0.1", 0));
    const uint16_t remotePort = remoteServer.listenTcp("127.0.0.1", 0);
    const QString running = "A running device cannot read its files back: connect to its bootloader";
    const QString sealed = "A secure bootloader cannot read its files back";
    // Each row brings its own way to connect and its own request counter, because the bootloader
    // and remote simulators are of different types. The lambdas capture by reference, which holds
    // as long as the simulators and addresses above stay declared before the table.
    const struct {
        const char* name;
        std::function<DeviceSession::Result()> connect;
        std::function<size_t()> requests;
        QString readBack, backUp, restore; // empty: it can
        QString describe;
    } cases[] = {
        {"standard bootloader", [&] { return session.connectBootloader(standardAddress); },
         [&] { return standard->requests().size(); }, "", "", "", "system type 202/0, standard bootloader"},
        {"secure bootloader", [&] { return session.connectBootloader(secureAddress); },
         [&] { return secure->requests().size(); }, sealed, sealed + ": it cannot be backed up",
         sealed + ": a backup cannot be restored onto it", "system type 160/0, secure bootloader"},
        {"running device", [&] { return session.connectRemote("127.0.0.1", remotePort, 0); },
         [&] { return service->requests().size(); }, running, running, running,
         "running device, system type 202/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.connect().ok());
        const std::shared_ptr<ConnectedUnit> unit = session.unit();
        ASSERT_TRUE(unit);
        // An ability that is present has an empty reason. Qt treats a null and an empty QString as
        // equal, so the "" in the table matches either. The conversion to bool must agree with the
        // reason, hence the check against isEmpty() below.
        EXPECT_EQ(unit->canReadBack().why, c.readBack);
        EXPECT_EQ(unit->canBackUp().why, c.backUp);
        EXPECT_EQ(unit->canRestore().why, c.restore);
        EXPECT_EQ(static_cast<bool>(unit->canReadBack()), c.readBack.isEmpty());
        EXPECT_EQ(unit->describe(), c.describe);
        // The standard bootloader can do all three, so there is no refusal to check and the row
        // ends here.
        if (c.readBack.isEmpty())
            continue;
        // Taken after the questions to the unit, so only the three create calls below are
        // measured. The task pointer is shared by all three and must still be empty after the
        // last.
        const size_t before = c.requests();
        std::shared_ptr<UpgradeTask> task;
        DeviceSession::Result refused =
            session.createBackupTask(QString::fromStdString(dir.path + "/b.fw"), task);
        EXPECT_EQ(refused.failure, Failure::CannotRead);
        EXPECT_EQ(refused.text, c.backUp);
        // An empty record is enough here: the result is CannotRead with the unit's own sentence,
        // so what the unit can do is settled before the contents of the record matter.
        refused = session.createRestoreTask(BackupRecord(), false, task);
        EXPECT_EQ(refused.failure, Failure::CannotRead);
        EXPECT_EQ(refused.text, c.restore);
        // Setting backupFolder is what turns a plain upgrade into a backup followed by an upgrade,
        // so this refusal carries the backup sentence although createTask was called.
        UpgradeOptions backUpFirst;
        backUpFirst.backupFolder = QString::fromStdString(dir.path + "/backups");
        refused = session.createTask(bundleFor(202), task, backUpFirst);
        EXPECT_EQ(refused.failure, Failure::CannotRead);
        EXPECT_EQ(refused.text, c.backUp);
        EXPECT_FALSE(task);
        EXPECT_EQ(c.requests(), before) << "refused after a word to the device";
    }
}

// "Back up, then upgrade" is one list the core runs: the backup's reading phases and read bytes, then
// the upgrade's; a backup that fails ends the list in its own words before the upgrade writes.
TEST_F(Session, ABackupBeforeTheUpgradeRunsAsOneListAndAFailedOneStopsIt) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    ASSERT_TRUE(
        session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0)))
            .ok());
    const QSharedPointer<GenericBundle> bundle =
        writeBundle(usualBundle(pattern(3000, 1), pattern(5000, 2)), dir);
    UpgradeOptions options;
    options.backupFolder = QString::fromStdString(dir.path + "/backups");
    {
        std::shared_ptr<UpgradeTask> task;
        ASSERT_TRUE(session.createTask(bundle, task, options).ok());
        EXPECT_EQ(task->operationKind(), OperationKind::Upgrade);
        TaskRecorder seen(*task);
        runToOutcome(*task);
        EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done) << task->outcome().reason.toStdString();
        EXPECT_EQ(task->endedBy(), OperationKind::Upgrade);
        EXPECT_TRUE(task->beganWriting());
        const std::vector<std::string> phases = seen.phases();
        // Both phases must be present before their iterators are compared; reading < writing then
        // means that the backup's first file came before the first image written.
        const auto reading = std::find(phases.begin(), phases.end(), "reading 1/3");
        const auto writing = std::find(phases.begin(), phases.end(), "writing 1/2");
        EXPECT_TRUE(reading != phases.end() && writing != phases.end() && reading < writing);
        // The files read are counted apart from the images written, each to its own total.
        ASSERT_FALSE(seen.bytesRead().empty());
        // Each report is a pair of bytes done and bytes in total, so equal halves in the last one
        // mean that the reading ran to its end.
        EXPECT_EQ(seen.bytesRead().back().first, seen.bytesRead().back().second);
        ASSERT_FALSE(seen.bytes().empty());
        // 8000 is the 3000 and 5000 bytes of the two images together. Bytes read for the backup
        // would push the total above that if they were mixed in.
        EXPECT_EQ(seen.bytes().back(), (std::pair<int64_t, int64_t>(8000, 8000)));
        EXPECT_EQ(QDir(options.backupFolder).entryList({"*.fw"}, QDir::Files).size(), 1);
    }
    // A file where the folder should be: the backup fails, the upgrade never starts.
    const uint64_t writes = device->tally().writes;
    // The write count saved above is the baseline for the second run, since the first one has
    // already written to this device.
    options.backupFolder = QString::fromStdString(dir.path + "/blocked");
    // Opening for writing creates the file, and a directory cannot be made under a name that a
    // file holds. This makes the backup fail on the host, with the device itself working normally.
    QFile blocker(options.backupFolder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    std::shared_ptr<UpgradeTask> task;
    // Making the task still succeeds, because the blocked folder only comes to light when the
    // backup runs. The failure is therefore looked for in the outcome and not in the result of
    // createTask.
    ASSERT_TRUE(session.createTask(bundle, task, options).ok());
    runToOutcome(*task);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(task->endedBy(), OperationKind::Backup);
    EXPECT_TRUE(task->outcome().reason.endsWith("; the upgrade did not start, nothing was written"))
        << task->outcome().reason.toStdString();
    EXPECT_FALSE(task->outcome().reason.contains("Unable to upload image"));
    EXPECT_FALSE(task->beganWriting());
    EXPECT_EQ(device->tally().writes, writes);
}

// A settings file listed with size 0 is empty to every reader (an SFS entry keeps its reservation,
// which a plain read would give back): the inventory, the identity and the upgrade's plan agree.
TEST_F(Session, AnEmptiedSettingsFileIsEmptyToEveryReader) {
    auto device = devsim::BootloaderSim::preset(202);
    devsim::SimServer server(device);
    ASSERT_TRUE(
        session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0)))
            .ok());
    const std::shared_ptr<ConnectedUnit> unit = session.unit();
    SettingsFile before = unit->settingsFile();
    ASSERT_TRUE(before.found && before.parsed);
    // The preset must start out with a MAC address; without one, the empty identity checked
    // further down would prove nothing.
    ASSERT_NE(before.settings->value("ethernet/mac").toByteArray(), QByteArray());
    ByteStream nothing;
    // Writes an empty stream over the existing entry, under its own name and with size 0. The
    // entry stays in the listing, which makes this case different from a settings file that is
    // missing.
    before.fs->write(before.fs->placeOver(before.entry, before.entry.name, 0), nothing);

    const SettingsFile after = unit->settingsFile(true);
    ASSERT_TRUE(after.found);
    EXPECT_EQ(after.entry.size, 0u);
    EXPECT_TRUE(after.bytes.empty());
    // Found but not parsed is the state that matters: the entry exists, yet there is nothing in it
    // to read settings from. The inventory repeats the distinction with settingsFound set, an
    // empty settings list and a stated problem.
    EXPECT_FALSE(after.parsed);
    EXPECT_TRUE(unit->identity().mac.isEmpty());
    const DeviceInventory inventory = readDeviceInventory(*unit, InventoryDepth::WithSettings);
    EXPECT_TRUE(inventory.settingsFound);
    EXPECT_TRUE(inventory.settings.isEmpty());
    EXPECT_FALSE(inventory.settingsProblem.isEmpty());
    // The plan gets the session's driver directly and not the unit, so it is a separate reader of
    // the same file and has to reach the same conclusion.
    const UpgradePlan plan = planUpgrade(session.bootloaderDriver(),
                                         *writeBundle(usualBundle(pattern(3000, 1), pattern(5000, 2)), dir));
    EXPECT_FALSE(plan.wouldSucceed()) << "an upgrade would rewrite settings it cannot read";
}

// The station history's versions reach the core: an upgrade to an older version than the history
// records for the unit's medium is refused before a word that writes, and made with allowOlder; a
// unit the history does not know is upgraded whatever the version.
TEST_F(Session, AnOlderVersionThanTheHistoryRecordsIsRefusedUnlessAllowed) {
    TempDir folder;
    history::HistoryStore store(QString::fromStdString(folder.path) + "/history.sqlite");
    // The record stands for a finished upgrade of one unit, which is found again by its MAC
    // address. Its image has the name, target and medium of the one in the bundle below, so the
    // two versions can be set against each other.
    history::Record done;
    done.time = QDateTime::currentDateTimeUtc();
    done.before.mac = "00:66:00:ca:00:01"; // the preset's
    done.operation = "upgrade";
    done.outcome = "done";
    done.images.append({"app.bin", "mcu", 1, "2.10", QString()});
    store.append(done);
    devsim::BundleWriter w;
    devsim::BundleImage image = devsim::bundleImage("app.bin", "mcu", 1, pattern(512, 7));
    // 2.9 is older than 2.10 only when the parts are compared as numbers, 9 against 10. Compared
    // as text, "2.9" would sort after "2.10" and the downgrade would go unnoticed.
    image.versionId = "2.9";
    w.addImage(202, 0, image);
    const QSharedPointer<GenericBundle> older = writeBundle(w, dir);

    // An empty mac keeps the preset's own address, the one in the history record. The last row
    // changes the final byte from 01 to 09, which makes it a unit without history, so its expected
    // earlier version is empty and no permission is needed.
    struct Case {
        const char* name;
        std::vector<uint8_t> mac;
        bool allowOlder;
        Failure failure;
        QString before;
    } cases[] = {
        {"recorded newer", {}, false, Failure::Older, "2.10"},
        {"recorded newer, allowed", {}, true, Failure::None, "2.10"},
        {"another unit", {0x00, 0x66, 0x00, 0xca, 0x00, 0x09}, false, Failure::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::PresetOptions preset;
        preset.macAddress = c.mac;
        // A new device for each row, so that the upgrade which the second row carries out does not
        // change what the third starts from.
        auto device = devsim::BootloaderSim::preset(202, preset);
        devsim::SimServer server(device);
        const uint16_t port = server.listenTcp("127.0.0.1", 0);
        ASSERT_TRUE(session.connectBootloader("tlmx://127.0.0.1:" + std::to_string(port)).ok());
        // The session receives a plain pointer to a store that is local to this test, while the
        // session belongs to the fixture and lives longer. It is reset straight after createTask,
        // ahead of the ASSERT lines that could leave the test early, so no stale pointer stays
        // behind.
        session.setHistory(&store);
        UpgradeOptions options;
        options.allowOlder = c.allowOlder;
        options.settingsCopyDirectory = QString::fromStdString(folder.path);
        std::shared_ptr<UpgradeTask> task;
        const DeviceSession::Result made = session.createTask(older, task, options);
        session.setHistory(nullptr);
        EXPECT_EQ(made.failure, c.failure) << made.text.toStdString();
        // The comparison is available for a refused upgrade as well as for an accepted one, with
        // one entry for the single image in the bundle.
        ASSERT_EQ(session.versions().size(), 1);
        EXPECT_EQ(session.versions()[0].before, c.before);
        EXPECT_EQ(session.versions()[0].after, "2.9");
        if (c.failure == Failure::Older) {
            EXPECT_EQ(made.text, "app.bin on medium 1 would go from 2.10 back to 2.9, older than the station "
                                 "history records");
            EXPECT_EQ(task, nullptr);
            continue;
        }
        ASSERT_NE(task, nullptr);
        runToOutcome(*task);
        EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done) << task->outcome().reason.toStdString();
        // Reads the file back from medium 1 of the simulator and compares its content, so the Done
        // outcome is backed by what the device really holds.
        EXPECT_EQ(device->readFile(1, "app.bin"), pattern(512, 7));
    }
}
