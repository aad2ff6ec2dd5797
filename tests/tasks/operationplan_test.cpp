// The operations as the front ends get them from a session on a simulated unit over TCP: each one
// describes itself and works out its own plan (the dry run), and the same object then carries out
// what it planned: it fails with the plan's reason when the plan says it would, and writes exactly
// when the plan says it would. The operations of one connection share one scan of the unit's file
// systems, which is read afresh once something was written.
#include "tests/tasks/taskfixture.h"

#include "bundle/backupfile.h"
#include "devsim/simpresets.h"
#include "tasks/connectedunit.h"
#include "tasks/devicesession.h"
#include "tasks/restoresettingstask.h"
#include "tasks/restoretask.h"
#include "tasks/settingscopy.h"
#include "tasks/upgradeplan.h"
#include "tolvekio/standardlinemanager.h"

#include <QFile>
#include <QFileInfo>

#include <functional>

namespace {

using Failure = DeviceSession::Failure;

// One simulated unit and a session connected to it.
struct Unit {
    explicit Unit(std::shared_ptr<devsim::BootloaderSim> sim, devsim::FaultPlan faults = {})
        : device(std::move(sim)), server(device, faults) {
        address = "tlmx://127.0.0.1:" + std::to_string(server.listenTcp("127.0.0.1", 0));
        connected = session.connectBootloader(address).ok();
    }
    TempDir comLinks;
    std::shared_ptr<devsim::BootloaderSim> device;
    devsim::SimServer server;
    DeviceSession session{std::make_shared<tolvekio::StandardLineManager>(comLinks.path)};
    std::string address;
    bool connected = false;
};

// Backs the unit up into `path` through its session; the record read back from the file.
BackupRecord backUp(Unit& unit, const QString& path) {
    std::shared_ptr<UpgradeTask> task;
    EXPECT_TRUE(unit.session.createBackupTask(path, task).ok());
    if (!task)
        return {};
    runToOutcome(*task);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done) << task->outcome().reason.toStdString();
    BackupRecord record;
    QString problem;
    EXPECT_TRUE(readBackupFile(path, record, &problem)) << problem.toStdString();
    return record;
}

// The unit's settings file as a station copy of it, in `dir`.
SettingsCopy settingsCopyOf(Unit& unit, const TempDir& dir) {
    const std::vector<uint8_t> bytes =
        unit.device->readFile(0, "invariants").value_or(std::vector<uint8_t>());
    EXPECT_FALSE(bytes.empty());
    const QString path =
        QString::fromStdString(dir.file("invariants-202-mac006600ca0001-20270101-000000-000.bin"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    f.close();
    SettingsCopy copy;
    QString problem;
    EXPECT_TRUE(readSettingsCopy(path, copy, &problem)) << problem.toStdString();
    return copy;
}

} // namespace

TEST(Operations, EachPlansWhatItThenCarriesOut) {
    TempDir dir;
    const QSharedPointer<GenericBundle> usual =
        writeBundle(usualBundle(pattern(3000, 1), pattern(5000, 2)), dir);
    devsim::BundleWriter otherModel;
    otherModel.addImage(18, 0, devsim::bundleImage("app.bin", "mcu", 1, pattern(512, 1)));
    const std::string otherPath = dir.file("other.fw");
    std::string error;
    ASSERT_TRUE(otherModel.write(otherPath, &error)) << error;
    const QSharedPointer<GenericBundle> forAnotherModel = openBundle(otherPath);
    // A backup of this unit, and one of another unit of the same model.
    BackupRecord ownBackup, otherUnitsBackup;
    {
        Unit source(devsim::BootloaderSim::preset(202));
        ASSERT_TRUE(source.connected);
        ownBackup = backUp(source, QString::fromStdString(dir.file("own.fw")));
        devsim::PresetOptions other;
        other.deviceId = 0x00777777;
        Unit stranger(devsim::BootloaderSim::preset(202, other));
        ASSERT_TRUE(stranger.connected);
        otherUnitsBackup = backUp(stranger, QString::fromStdString(dir.file("stranger.fw")));
    }
    const QString folder = QString::fromStdString(dir.path + "/backups");

    using Make = std::function<DeviceSession::Result(Unit&, std::shared_ptr<UpgradeTask>&)>;
    const struct {
        const char* name;
        Make make;
        std::vector<OperationKind> kinds; // of the plans, in order
        QString description;              // the operation's (a list's: of all of them)
        bool goesAhead;
    } cases[] = {
        {"upgrade",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             UpgradeOptions options;
             options.firmwareName = "firmware.fw";
             return u.session.createTask(usual, t, options);
         },
         {OperationKind::Upgrade},
         "Upgrade with firmware.fw",
         true},
        {"upgrade with a firmware file for another model",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) { return u.session.createTask(forAnotherModel, t); },
         {OperationKind::Upgrade},
         "Upgrade with the firmware file",
         false},
        {"back up, then upgrade",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             UpgradeOptions options;
             options.backupFolder = folder;
             options.firmwareName = "firmware.fw";
             options.verifyAfterWriting = true;
             return u.session.createTask(usual, t, options);
         },
         {OperationKind::Backup, OperationKind::Upgrade, OperationKind::Verify},
         "Back the unit up into a file of its own in " + folder +
             ", then upgrade with firmware.fw, then verify the unit against firmware.fw",
         true},
        {"backup",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             return u.session.createBackupTask(QString::fromStdString(dir.file("taken.fw")), t);
         },
         {OperationKind::Backup},
         "Back the unit up into " + QString::fromStdString(dir.file("taken.fw")),
         true},
        {"backup over an existing file",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             return u.session.createBackupTask(QString::fromStdString(dir.file("own.fw")), t);
         },
         {OperationKind::Backup},
         "Back the unit up into " + QString::fromStdString(dir.file("own.fw")),
         false},
        {"restore of the unit's own backup",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             const DeviceSession::Result r = u.session.createRestoreTask(ownBackup, false, t);
             if (t)
                 t->setSourceName("own.fw");
             return r;
         },
         {OperationKind::Restore},
         "Restore the backup own.fw onto the unit",
         true},
        {"restore of another unit's backup",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             return u.session.createRestoreTask(otherUnitsBackup, false, t);
         },
         {OperationKind::Restore},
         "Restore a backup of " + otherUnitsBackup.unitText() + " onto the unit",
         false},
        {"restore of another unit's backup, forced",
         [&](Unit& u, std::shared_ptr<UpgradeTask>& t) {
             return u.session.createRestoreTask(otherUnitsBackup, true, t);
         },
         {OperationKind::Restore},
         "Restore a backup of " + otherUnitsBackup.unitText() + " onto the unit",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit(devsim::BootloaderSim::preset(202));
        ASSERT_TRUE(unit.connected);
        std::shared_ptr<UpgradeTask> task;
        ASSERT_TRUE(c.make(unit, task).ok());
        EXPECT_EQ(task->description(), c.description);
        const uint64_t writesBefore = unit.device->tally().writes;
        const QList<OperationPlan> plans = task->plan();
        EXPECT_EQ(unit.device->tally().writes, writesBefore) << "a plan writes nothing";
        ASSERT_EQ(plans.size(), static_cast<int>(c.kinds.size()));
        bool goesAhead = true, writes = false;
        QString reason;
        for (int i = 0; i < plans.size(); ++i) {
            EXPECT_EQ(plans[i].kind, c.kinds[static_cast<size_t>(i)]);
            EXPECT_FALSE(plans[i].description.isEmpty());
            EXPECT_FALSE(plans[i].lines.isEmpty());
            EXPECT_EQ(plans[i].upgrade != nullptr, plans[i].kind == OperationKind::Upgrade);
            EXPECT_EQ(plans[i].restore != nullptr, plans[i].kind == OperationKind::Restore);
            if (goesAhead && !plans[i].goesAhead)
                reason = plans[i].reason;
            goesAhead = goesAhead && plans[i].goesAhead;
            writes = writes || plans[i].writes;
        }
        EXPECT_EQ(goesAhead, c.goesAhead) << reason.toStdString();
        if (!goesAhead) {
            EXPECT_FALSE(reason.isEmpty());
        }

        TaskRecorder seen(*task);
        runToOutcome(*task);
        const TaskOutcome outcome = task->outcome();
        EXPECT_EQ(outcome.kind == TaskOutcomeKind::Done, goesAhead) << outcome.reason.toStdString();
        // A list's outcome adds that the rest did not start.
        if (!goesAhead) {
            EXPECT_TRUE(outcome.reason.startsWith(reason))
                << outcome.reason.toStdString() << " | " << reason.toStdString();
        }
        EXPECT_EQ(unit.device->tally().writes != writesBefore, goesAhead && writes);
        // A backup reads the files its plan lists, one by one.
        if (goesAhead && plans.first().kind == OperationKind::Backup) {
            const std::string lastRead = "reading " + std::to_string(plans.first().lines.size()) + "/" +
                                         std::to_string(plans.first().lines.size());
            const std::vector<std::string> phases = seen.phases();
            EXPECT_NE(std::find(phases.begin(), phases.end(), lastRead), phases.end());
        }
    }
}

TEST(Operations, ASettingsRestorePlansAndWritesTheCopyItWasGiven) {
    TempDir dir;
    Unit unit(devsim::BootloaderSim::preset(202));
    ASSERT_TRUE(unit.connected);
    const SettingsCopy copy = settingsCopyOf(unit, dir);
    std::shared_ptr<UpgradeTask> task;
    ASSERT_TRUE(unit.session.createRestoreSettingsTask(copy, false, task).ok());
    EXPECT_EQ(task->description(), "Restore the settings of the unit from " + copy.path);
    const QList<OperationPlan> plans = task->plan();
    ASSERT_EQ(plans.size(), 1);
    ASSERT_TRUE(plans[0].settingsRestore);
    EXPECT_TRUE(plans[0].goesAhead) << plans[0].reason.toStdString();
    EXPECT_TRUE(plans[0].identityProblem.isEmpty());
    EXPECT_EQ(plans[0].lines, plans[0].settingsRestore->describe());
    runToOutcome(*task);
    EXPECT_EQ(task->outcome().kind, TaskOutcomeKind::Done) << task->outcome().reason.toStdString();
    EXPECT_EQ(unit.device->readFile(0, "invariants").value_or(std::vector<uint8_t>()), copy.bytes);
}

// The operations of one connection plan and write through one scan of the unit's file systems: making
// and planning them reads no medium anew, and the unit reads its media afresh once one has written,
// whether it ended done or not, so the next operation never plans on what a write left behind.
TEST(Operations, OfOneConnectionShareOneScanReadAgainAfterWriting) {
    TempDir dir;
    Unit unit(devsim::BootloaderSim::preset(202));
    ASSERT_TRUE(unit.connected);
    const std::shared_ptr<ConnectedUnit> connected = unit.session.unit();
    const BackupRecord before = backUp(unit, QString::fromStdString(dir.file("before.fw")));
    const std::shared_ptr<FilesystemManager> scan = connected->fileSystems();
    ASSERT_TRUE(scan);

    const QSharedPointer<GenericBundle> bundle =
        writeBundle(usualBundle(pattern(3000, 1), pattern(5000, 2)), dir);
    {
        std::shared_ptr<UpgradeTask> upgrade;
        ASSERT_TRUE(unit.session.createTask(bundle, upgrade).ok());
        upgrade->plan();
        EXPECT_EQ(connected->fileSystems(), scan) << "made and planned on the connection's scan";
        runToOutcome(*upgrade);
        ASSERT_EQ(upgrade->outcome().kind, TaskOutcomeKind::Done) << upgrade->outcome().reason.toStdString();
    }
    const std::shared_ptr<FilesystemManager> after = connected->fileSystems();
    EXPECT_NE(after, scan) << "read again after the upgrade wrote";
    bool listed = false;
    for (const FileEntry& e : after->fileSystemAt(0)->listFiles())
        listed = listed || e.name == "top.rbf";
    EXPECT_TRUE(listed) << "the new scan sees what the upgrade wrote";

    // The restore plans on that scan and brings the unit back to its backup.
    std::shared_ptr<UpgradeTask> restore;
    ASSERT_TRUE(unit.session.createRestoreTask(before, false, restore).ok());
    const QList<OperationPlan> plans = restore->plan();
    ASSERT_EQ(plans.size(), 1);
    ASSERT_TRUE(plans[0].goesAhead) << plans[0].reason.toStdString();
    EXPECT_TRUE(plans[0].writes);
    runToOutcome(*restore);
    ASSERT_EQ(restore->outcome().kind, TaskOutcomeKind::Done) << restore->outcome().reason.toStdString();
    const std::shared_ptr<FilesystemManager> restored = connected->fileSystems();
    EXPECT_EQ(restoreDifference(*restored, before), QString());

    // A write the device refuses halfway: the next operation still reads the media afresh.
    const std::shared_ptr<FilesystemManager> beforeFailure = connected->fileSystems();
    unit.server.setFaults(devsim::FaultPlan::parse({"refuse@store:2"}));
    std::shared_ptr<UpgradeTask> failing;
    ASSERT_TRUE(unit.session.createTask(bundle, failing).ok());
    runToOutcome(*failing);
    ASSERT_EQ(failing->outcome().kind, TaskOutcomeKind::Failed);
    ASSERT_TRUE(failing->beganWriting());
    EXPECT_NE(connected->fileSystems(), beforeFailure);
}
