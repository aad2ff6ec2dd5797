// Backups and restores of simulated units over TCP, as an operator takes them: a unit with several
// images on its SFS (one of them named by `fpga_filename`), its CodeA and Onefile contents, backed
// up and restored onto the same unit after it changed (files gone, added, reordered, upgraded), and
// onto units of other kinds. What the restore plans is what it runs, and what it leaves is the backup.
#include "tests/tasks/taskfixture.h"

#include "storage/filesystemmanager.h"
#include "tasks/backuptask.h"
#include "tasks/bytestream.h"
#include "tasks/restoretask.h"
#include "tasks/task.h"

#include <QFile>

#include <string>
#include <utility>
#include <vector>

namespace {

using Listing = std::vector<std::pair<std::string, int32_t>>;

constexpr int32_t kSfs = 0, kCodeA = 1, kOnefile = 2; // the media of a model 202
constexpr int32_t kImageType = 1;

std::shared_ptr<FilesystemManager> media(Bootloader& b) {
    auto manager = std::make_shared<FilesystemManager>(b.driver->blockDeviceRegistry());
    manager->scan();
    return manager;
}

// What medium `position` lists, in order, as the tool reads it.
Listing listing(Bootloader& b, int32_t position) {
    Listing out;
    for (const FileEntry& e : media(b)->fileSystemAt(position)->listFiles())
        out.emplace_back(e.name, e.type);
    return out;
}

void addFile(Bootloader& b, const std::string& name, int32_t type, const std::vector<uint8_t>& bytes) {
    const std::shared_ptr<Filesystem> fs = media(b)->fileSystemAt(kSfs);
    const Placement p = fs->placeAs(name, type, bytes.size());
    ASSERT_TRUE(p.writable()) << p.why;
    const QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    ByteStream stream(data);
    fs->write(p, stream);
}

void removeFile(Bootloader& b, const std::string& name) {
    const std::shared_ptr<Filesystem> fs = media(b)->fileSystemAt(kSfs);
    for (const FileEntry& e : fs->listFiles()) {
        if (e.name != name)
            continue;
        const Placement p = fs->placeRemoval(e);
        ASSERT_TRUE(p.writable()) << p.why;
        ByteStream nothing;
        fs->write(p, nothing);
        return;
    }
    FAIL() << name << " is not listed";
}

struct BackupRestore : testing::Test {
    TempDir dir;
    std::unique_ptr<Bootloader> keep;
    Bootloader* unit = nullptr;

    // A model 202 with two images on its SFS after the settings file: top.rbf (named by
    // fpga_filename) and gps.bin, both of one type.
    void SetUp() override {
        keep = std::make_unique<Bootloader>(devsim::BootloaderSim::preset(202));
        unit = keep.get();
        addFile(*unit, "top.rbf", kImageType, pattern(3000, 7));
        addFile(*unit, "gps.bin", kImageType, pattern(1200, 8));
    }

    BackupRecord backUp(Bootloader& b, const std::string& name = "unit.fw") {
        BackupTask task(b.driver, QString::fromStdString(dir.file(name)));
        runToOutcome(task);
        EXPECT_EQ(task.outcome().kind, TaskOutcomeKind::Done) << task.outcome().reason.toStdString();
        BackupRecord record;
        QString error;
        EXPECT_TRUE(readBackupFile(task.path(), record, &error)) << error.toStdString();
        return record;
    }
    TaskOutcome restore(Bootloader& b, const BackupRecord& record, bool force = false) {
        RestoreTask task(b.driver, record, force);
        runToOutcome(task);
        return task.outcome();
    }
    // The unit holds exactly what `record` holds: every file, its bytes and the SFS's order.
    void expectHolds(Bootloader& b, const BackupRecord& record) {
        EXPECT_EQ(restoreDifference(*media(b), record), QString());
    }
};

const BackupMember* memberNamed(const BackupRecord& r, const std::string& name) {
    for (const BackupMember& m : r.members)
        if (m.storedName == name)
            return &m;
    return nullptr;
}

TEST_F(BackupRestore, Backup_HoldsEveryFileOfEveryMediumWithItsRole) {
    const BackupRecord r = backUp(*unit);
    EXPECT_EQ(listing(*unit, kSfs), (Listing{{"invariants", 2}, {"top.rbf", 1}, {"gps.bin", 1}}));
    ASSERT_EQ(r.membersAt(kSfs).size(), 3);
    EXPECT_EQ(r.membersAt(kSfs)[0].role, BackupMember::Role::Settings);
    ASSERT_EQ(r.membersAt(kCodeA).size(), 1);
    ASSERT_EQ(r.membersAt(kOnefile).size(), 1);
    const std::vector<uint8_t> mcu = unit->device->readFile(kCodeA, "mcu.bin").value();
    EXPECT_EQ(r.membersAt(kCodeA)[0].bytes.readAll().toStdString(), std::string(mcu.begin(), mcu.end()));
    // The image the settings name is named by them again when the backup is uploaded; the other not.
    const BackupMember* top = memberNamed(r, "top.rbf");
    const BackupMember* gps = memberNamed(r, "gps.bin");
    ASSERT_TRUE(top && gps);
    EXPECT_EQ(top->role, BackupMember::Role::Image);
    EXPECT_EQ(top->invariantKey, "fpga_filename");
    EXPECT_EQ(top->invariantValue, "top.rbf");
    EXPECT_EQ(top->format, "rbf");
    EXPECT_TRUE(gps->invariantKey.isEmpty());
}

TEST_F(BackupRestore, Restore_AUnitUpgradedSinceGetsEveryMediumBack) {
    const BackupRecord r = backUp(*unit);
    Task upgrade(unit->driver, writeBundle(usualBundle(pattern(2900, 21), pattern(9000, 22)), dir));
    runToOutcome(upgrade);
    ASSERT_EQ(upgrade.outcome().kind, TaskOutcomeKind::Done) << upgrade.outcome().reason.toStdString();
    ASSERT_NE(restoreDifference(*media(*unit), r), QString());

    EXPECT_EQ(restore(*unit, r).kind, TaskOutcomeKind::Done);
    expectHolds(*unit, r);
    EXPECT_EQ(listing(*unit, kSfs), (Listing{{"invariants", 2}, {"top.rbf", 1}, {"gps.bin", 1}}));
}

// A unit whose settings file is gone, and the images listed after it with it: the plan adds the
// settings file where the run puts it, last, so the run does what the dry run said.
TEST_F(BackupRestore, Restore_AUnitWhoseSettingsFileIsGoneIsRestoredWhole) {
    const BackupRecord r = backUp(*unit);
    removeFile(*unit, "invariants");
    removeFile(*unit, "top.rbf");
    removeFile(*unit, "gps.bin");

    const RestorePlan plan = planRestore(unit->driver, r, true);
    ASSERT_TRUE(plan.canGoAhead()) << plan.reason.toStdString();
    ASSERT_FALSE(plan.steps.isEmpty());
    EXPECT_EQ(plan.steps.back().member.role, BackupMember::Role::Settings);
    EXPECT_EQ(restore(*unit, r, true).kind, TaskOutcomeKind::Done);
    expectHolds(*unit, r);
    EXPECT_EQ(listing(*unit, kSfs), (Listing{{"top.rbf", 1}, {"gps.bin", 1}, {"invariants", 2}}));
}

// Files of one type come back in their order: the first is the one an upgrade replaces.
TEST_F(BackupRestore, Restore_KeepsTheOrderOfFilesOfOneType) {
    removeFile(*unit, "top.rbf");
    removeFile(*unit, "gps.bin");
    addFile(*unit, "x", kImageType, pattern(900, 9));
    addFile(*unit, "gps.bin", kImageType, pattern(1200, 8));
    const BackupRecord r = backUp(*unit);
    removeFile(*unit, "x");
    removeFile(*unit, "gps.bin");
    addFile(*unit, "gps.bin", kImageType, pattern(1100, 10));
    addFile(*unit, "top.rbf", kImageType, pattern(2000, 11));

    EXPECT_EQ(restore(*unit, r).kind, TaskOutcomeKind::Done);
    EXPECT_EQ(listing(*unit, kSfs), (Listing{{"invariants", 2}, {"x", 1}, {"gps.bin", 1}}));
    expectHolds(*unit, r);
}

// The settings file listed last, behind files now too small for the backup's: the files cannot be
// written anew in order around it, so the SFS is written anew whole, the settings file last.
TEST_F(BackupRestore, Restore_RewritesTheWholeSfsWhenItsFilesNoLongerFitAroundTheSettings) {
    const std::vector<uint8_t> settings = unit->device->readFile(kSfs, "invariants").value();
    for (const char* name : {"invariants", "top.rbf", "gps.bin"})
        removeFile(*unit, name);
    addFile(*unit, "top.rbf", kImageType, pattern(3000, 7));
    addFile(*unit, "gps.bin", kImageType, pattern(1200, 8));
    addFile(*unit, "invariants", 2, settings);
    const BackupRecord r = backUp(*unit);
    for (const char* name : {"invariants", "top.rbf", "gps.bin"})
        removeFile(*unit, name);
    addFile(*unit, "gps.bin", kImageType, pattern(400, 14));
    addFile(*unit, "small.bin", kImageType, pattern(400, 15));
    addFile(*unit, "invariants", 2, settings);

    const TaskOutcome restored = restore(*unit, r);
    EXPECT_EQ(restored.kind, TaskOutcomeKind::Done) << restored.reason.toStdString();
    EXPECT_EQ(listing(*unit, kSfs), (Listing{{"top.rbf", 1}, {"gps.bin", 1}, {"invariants", 2}}));
    expectHolds(*unit, r);
}

// A file renamed by an upgrade is written over where its reservation lies; a file added since goes.
TEST_F(BackupRestore, Restore_WritesOverARenamedFileAndRemovesFilesAddedSince) {
    const BackupRecord r = backUp(*unit);
    removeFile(*unit, "gps.bin");
    addFile(*unit, "gps2.bin", kImageType, pattern(1500, 12));
    addFile(*unit, "extra.dat", 9, pattern(300, 13));

    const RestorePlan plan = planRestore(unit->driver, r, false);
    ASSERT_TRUE(plan.canGoAhead()) << plan.reason.toStdString();
    const QString described = plan.describe().join("\n");
    EXPECT_TRUE(described.contains("write gps.bin (1200 bytes) over gps2.bin")) << described.toStdString();
    EXPECT_TRUE(described.contains("remove extra.dat")) << described.toStdString();
    EXPECT_FALSE(described.contains("remove gps2.bin")) << described.toStdString();
    EXPECT_EQ(restore(*unit, r).kind, TaskOutcomeKind::Done);
    expectHolds(*unit, r);
}

// The check after a restore counts the files: one more than the backup holds is a difference.
TEST_F(BackupRestore, RestoreDifference_NamesAFileTheBackupDoesNotHold) {
    const BackupRecord r = backUp(*unit);
    expectHolds(*unit, r);
    addFile(*unit, "extra.dat", 9, pattern(300, 13));
    EXPECT_EQ(restoreDifference(*media(*unit), r),
              "Verification failed: medium 0 lists 4 files, the backup 3");
}

// A backup's file system of another kind than the device has there is never written.
TEST_F(BackupRestore, Restore_RefusesBeforeWritingOntoUnitsOfOtherKinds) {
    const BackupRecord r = backUp(*unit);
    BackupRecord otherKind = r, settingsMoved = r, longName = r, partial = r;
    otherKind.fileSystems[kCodeA].kind = "Onefile";
    for (BackupMember& m : settingsMoved.members)
        if (m.role == BackupMember::Role::Settings)
            m.position = kCodeA;
    for (BackupMember& m : longName.members)
        if (m.storedName == "gps.bin")
            m.storedName = "gps-receiver-image.bin";
    partial.partial = true;
    Bootloader pelkor(devsim::BootloaderSim::preset(400));
    struct Case {
        const char* name;
        Bootloader& onto;
        BackupRecord record;
        bool force;
        const char* says;
    } cases[] = {
        {"a file system of another kind", *unit, otherKind, false,
         "The backup's Onefile on medium 1 cannot be restored: the device has a CodeA there"},
        {"the settings file recorded on the CodeA", *unit, settingsMoved, false,
         "The backup does not fit the unit: it holds 2 files for the CodeA on medium 1, which keeps one"},
        {"a name the SFS does not keep", *unit, longName, false, "the SFS keeps no such name"},
        {"a partial backup", *unit, partial, false, "The backup is partial"},
        {"another model", pelkor, r, false, "The backup is of another unit"},
        {"another model, forced", pelkor, r, true, "cannot be restored"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t writes = c.onto.writesSeen();
        const TaskOutcome outcome = restore(c.onto, c.record, c.force);
        EXPECT_EQ(outcome.kind, TaskOutcomeKind::Failed);
        EXPECT_TRUE(outcome.reason.contains(c.says)) << outcome.reason.toStdString();
        EXPECT_EQ(c.onto.writesSeen(), writes);
    }
}

// The buffer reads the device has answered so far.
size_t bufferReads(const Bootloader& b) {
    size_t n = 0;
    for (const devsim::SimPacket& p : b.device->requests())
        n += p.command == devsim::kCmdBuffer && p.payload.size() >= 2 && p.payload[1] == devsim::kBufferRead;
    return n;
}

// A damaged answer the packet checksum cannot see, on each read in turn: a backup that ends done holds
// exactly what the unit holds. Read once (--single-read), the contents whose format carries a check
// (the CodeA image's CRC-32, the settings file's chunk checksums) still do.
TEST_F(BackupRestore, Backup_NoDamagedAnswerReachesTheBackup) {
    const size_t before = bufferReads(*unit);
    const BackupRecord clean = backUp(*unit, "clean.fw");
    const size_t reads = bufferReads(*unit) - before;
    ASSERT_GT(reads, 50u);
    for (const bool singleRead : {false, true}) {
        int done = 0;
        for (size_t read = 1; read <= reads / (singleRead ? 2 : 1); read += 3) {
            SCOPED_TRACE(testing::Message() << (singleRead ? "single read, " : "") << "read " << read);
            Bootloader b(devsim::BootloaderSim::preset(202));
            addFile(b, "top.rbf", kImageType, pattern(3000, 7));
            addFile(b, "gps.bin", kImageType, pattern(1200, 8));
            b.server.setFaults(
                devsim::FaultPlan::parse({"checksum-blind@buffer-read:" + std::to_string(read) + "=40"}));
            const QString path = QString::fromStdString(
                dir.file("damaged-" + std::to_string(read) + (singleRead ? "-once" : "") + ".fw"));
            BackupTask task(b.driver, path);
            task.setReading({false, singleRead, QString()});
            runToOutcome(task);
            if (task.outcome().kind != TaskOutcomeKind::Done) {
                EXPECT_FALSE(QFile::exists(path));
                continue;
            }
            ++done;
            // A copy: the record is handed out by value.
            const BackupRecord record = task.record();
            ASSERT_EQ(record.members.size(), clean.members.size());
            for (int i = 0; i < clean.members.size(); ++i) {
                const BackupMember& m = record.members[i];
                const bool checked = m.position == kCodeA || m.role == BackupMember::Role::Settings;
                if (!singleRead || checked) {
                    EXPECT_EQ(m.bytes.readAll(), clean.members[i].bytes.readAll()) << m.storedName;
                }
            }
        }
        EXPECT_GT(done, 0);
    }
}

// A file system the unit has but the backup cannot read (the CodeA, its medium undescribed) fails the
// backup, and no file is written; --partial keeps the rest, and a restore needs --force for it.
TEST_F(BackupRestore, Backup_IsWholeOrFails) {
    // A connection of its own, so that no medium information is known from before.
    Bootloader undescribed(unit->device, devsim::FaultPlan::parse({"refuse@medium-info:1+"}));
    const QString path = QString::fromStdString(dir.file("whole.fw"));
    BackupTask whole(undescribed.driver, path);
    TaskRecorder seen(whole);
    runToOutcome(whole);
    EXPECT_EQ(whole.outcome().kind, TaskOutcomeKind::Failed);
    EXPECT_TRUE(whole.outcome().reason.contains("medium 1")) << whole.outcome().reason.toStdString();
    EXPECT_TRUE(whole.outcome().reason.contains("--partial")) << whole.outcome().reason.toStdString();
    EXPECT_FALSE(QFile::exists(path));

    BackupTask partial(undescribed.driver, path);
    partial.setReading({true, false, QString()});
    TaskRecorder partialSeen(partial);
    runToOutcome(partial);
    ASSERT_EQ(partial.outcome().kind, TaskOutcomeKind::Done) << partial.outcome().reason.toStdString();
    EXPECT_EQ(partialSeen.messages().back(), "Backup written: " + path);
    BackupRecord r;
    QString error;
    ASSERT_TRUE(readBackupFile(path, r, &error)) << error.toStdString();
    EXPECT_TRUE(r.partial);
    EXPECT_TRUE(r.membersAt(kCodeA).isEmpty());
    EXPECT_EQ(r.membersAt(kSfs).size(), 3);

    const uint64_t writes = unit->writesSeen();
    const TaskOutcome refused = restore(*unit, r);
    EXPECT_EQ(refused.kind, TaskOutcomeKind::Failed);
    EXPECT_TRUE(refused.reason.contains("The backup is partial")) << refused.reason.toStdString();
    EXPECT_EQ(unit->writesSeen(), writes);
    EXPECT_EQ(restore(*unit, r, true).kind, TaskOutcomeKind::Done);
}

// A restore whose device stops answering part-way says how to finish it, and a second one does.
TEST_F(BackupRestore, Restore_InterruptedSaysToRunItAgainAndTheSecondFinishes) {
    const BackupRecord r = backUp(*unit);
    removeFile(*unit, "gps.bin");
    addFile(*unit, "extra.dat", 9, pattern(300, 13));
    unit->server.setFaults(devsim::FaultPlan::parse({"drop@store:2"}));
    const TaskOutcome cut = restore(*unit, r);
    EXPECT_EQ(cut.kind, TaskOutcomeKind::Failed);
    EXPECT_TRUE(cut.reason.endsWith("the unit is restored only in part: run restore again to finish it"))
        << cut.reason.toStdString();

    Bootloader again(unit->device);
    EXPECT_EQ(restore(again, r).kind, TaskOutcomeKind::Done);
    expectHolds(again, r);
}

// Restores with a fault at one request each, the stores and the reads sampled through the run: a
// restore that ends done left the unit holding the backup (a stored byte flipped behind an
// acknowledgement included), any other end says why, and a second restore finishes what it left.
TEST_F(BackupRestore, Restore_UnderFaultsNeverEndsDoneOnAUnitThatDiffers) {
    const BackupRecord r = backUp(*unit);
    auto changeUnit = [](Bootloader& b) {
        removeFile(b, "gps.bin");
        addFile(b, "extra.dat", 9, pattern(300, 13));
    };
    // The requests a clean restore makes, to place the faults.
    changeUnit(*unit);
    const uint64_t storesBefore = unit->device->tally().of("store");
    const size_t readsBefore = bufferReads(*unit);
    ASSERT_EQ(restore(*unit, r).kind, TaskOutcomeKind::Done);
    const uint64_t stores = unit->device->tally().of("store") - storesBefore;
    const size_t reads = bufferReads(*unit) - readsBefore;
    ASSERT_GT(stores, 3u);

    std::vector<std::string> faults;
    for (uint64_t n = 1; n <= stores; n += std::max<uint64_t>(1, stores / 6)) {
        faults.push_back("flip-stored:" + std::to_string(n) + "=37");
        faults.push_back("drop@store:" + std::to_string(n));
        faults.push_back("refuse@store:" + std::to_string(n));
    }
    for (size_t n = 1; n <= reads; n += std::max<size_t>(1, reads / 8))
        faults.push_back("checksum-blind@buffer-read:" + std::to_string(n) + "=30");
    for (const std::string& fault : faults) {
        SCOPED_TRACE(fault);
        Bootloader b(devsim::BootloaderSim::preset(202));
        addFile(b, "top.rbf", kImageType, pattern(3000, 7));
        addFile(b, "gps.bin", kImageType, pattern(1200, 8));
        changeUnit(b);
        b.server.setFaults(devsim::FaultPlan::parse({fault}));
        const TaskOutcome outcome = restore(b, r, true);
        b.server.setFaults({});
        Bootloader after(b.device);
        const QString difference = restoreDifference(*media(after), r);
        if (outcome.kind == TaskOutcomeKind::Done) {
            EXPECT_EQ(difference, QString());
            continue;
        }
        EXPECT_FALSE(outcome.reason.isEmpty());
        EXPECT_EQ(restore(after, r, true).kind, TaskOutcomeKind::Done);
        expectHolds(after, r);
    }
}

} // namespace
