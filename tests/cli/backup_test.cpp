// backup and restore against simulated model 202 units served from this process over TCP: a unit
// backed up, upgraded with another firmware file and restored lists every file and its settings
// exactly as before; a backup of another unit, or a damaged one, is refused before any write; an
// upload with --backup leaves a backup that restores; a backup uploaded onto another unit writes its
// images and leaves that unit its own settings.
#include "tests/cli/clifixture.h"

#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <map>

using namespace clitest;

namespace {

// A simulated device, the server that exposes it, and the address the command line is given. The
// tests drive the device through `address` but inspect it through `sim`, so what they compare does
// not depend on the commands under test.
struct Unit {
    explicit Unit(const devsim::PresetOptions& options = devsim::PresetOptions(), int model = 202)
        : sim(devsim::BootloaderSim::preset(model, options)) {
        // An empty fault plan, so this server answers normally; the tests that need a fault set up
        // a server of their own.
        server = std::make_unique<devsim::SimServer>(sim, devsim::FaultPlan());
        // Port 0 lets the system pick a free port, so several units can be served side by side in
        // one test; the number listenTcp returns completes the address.
        address = QString("tlmx://127.0.0.1:%1").arg(server->listenTcp("127.0.0.1", 0));
    }
    // Requests that change what the device stores.
    uint64_t writes() const { return sim->tally().writes; }
    // Declared before `server`: members are destroyed in reverse order, so the server goes away
    // before this reference to the simulator is released.
    std::shared_ptr<devsim::BootloaderSim> sim;
    std::unique_ptr<devsim::SimServer> server;
    QString address;
};

// Every medium's files as the device holds them: name, type and contents, in list order.
struct FileState {
    std::string name;
    int32_t type = 0;
    std::vector<uint8_t> bytes;
    // The files of a medium sit in a vector, so two states are equal only when the order matches
    // too: the same files listed in another order count as a difference.
    bool operator==(const FileState& o) const { return name == o.name && type == o.type && bytes == o.bytes; }
};
using UnitState = std::map<size_t, std::vector<FileState>>;

// Takes a snapshot straight from the simulator. A medium without files gets no key, because the
// entry is created by the first push_back; `at(m)` on such a medium throws. A file whose contents
// cannot be read is still recorded, with empty bytes.
UnitState stateOf(const devsim::BootloaderSim& sim) {
    UnitState state;
    for (size_t m = 0; m < sim.mediumCount(); ++m) {
        const devsim::SimListing listing = sim.listing(m);
        for (const devsim::SimFile& f : listing.files) {
            const devsim::SimMedium medium = sim.medium(m);
            state[m].push_back(
                {f.name, f.type, devsim::readSimFile(medium, listing, f).value_or(std::vector<uint8_t>())});
        }
    }
    return state;
}

// Text for failure messages. It prints sizes and not contents, so two states that differ just in
// the bytes of a file of equal length print the same although they compare unequal.
std::string describe(const UnitState& state) {
    std::string out;
    for (const auto& [medium, files] : state)
        for (const FileState& f : files)
            out += "medium " + std::to_string(medium) + ": " + f.name + " type " + std::to_string(f.type) +
                   " " + std::to_string(f.bytes.size()) + " bytes\n";
    return out;
}

// Options for a second unit of the same model. The MAC is what a restore compares with the one in
// the backup, and the tests expect it back in lower case, as 00:66:00:ab:cd:ef.
devsim::PresetOptions otherUnit() {
    devsim::PresetOptions o;
    o.macAddress = {0x00, 0x66, 0x00, 0xAB, 0xCD, 0xEF};
    o.fpgaFilename = "old.rbf";
    return o;
}

// Another release for model 202: a new FPGA image named in the settings, a new MCU image.
BundleWriter otherRelease() {
    // The sizes and names here are repeated in the expected output: the restore's dry run must
    // offer to remove new.rbf with 7000 bytes and to write over app.bin, and the upload must
    // announce two files. Change them together.
    BundleWriter w;
    auto fpga = bundleImage("new.rbf", "fpga", 0, pattern(7000, 11));
    fpga.invariantKey = "fpga_filename";
    fpga.invariantValue = "new.rbf";
    w.addImage(202, 0, fpga);
    w.addImage(202, 0, bundleImage("app.bin", "mcu", 1, pattern(20000, 12)));
    return w;
}

// Picks the texts out of a --json event stream, in order; phase, bytes and closing events are
// skipped.
QStringList messagesOf(const QList<QJsonObject>& events) {
    QStringList out;
    for (const QJsonObject& e : events)
        if (e["event"] == "message")
            out << e["text"].toString();
    return out;
}

} // namespace

// The order of the steps matters: snapshot, backup, upgrade, dry runs, restore, second snapshot.
// The dry runs come while the unit still differs from the backup, since otherwise there would be
// no change to report.
TEST_F(CliTest, BackupUpgradeRestoreGivesBackEveryFileAndTheSettings) {
    Unit unit;
    const UnitState before = stateOf(*unit.sim);
    const QString backup = path("unit.fw");

    const Result b = cli({"backup", unit.address, backup, "--json"});
    ASSERT_EQ(b.code, 0) << b.err.toStdString();
    // The unit is fresh, so the absolute count can be compared with zero; later checks compare
    // with a count taken just before the step.
    EXPECT_EQ(unit.writes(), 0u) << "a backup only reads";
    const QList<QJsonObject> events = jsonLines(b.out);
    ASSERT_FALSE(events.isEmpty());
    int reading = 0;
    // Starting at -1 with a total of 0 makes the later comparison of the two fail if no bytes
    // event arrives at all.
    qint64 lastDone = -1, total = 0;
    for (const QJsonObject& e : events) {
        if (e["event"] == "phase" && e["phase"] == "reading") {
            ++reading;
            // Images are numbered from 1: `reading` has already been raised, so the three phases
            // must say 1, 2 and 3 in that order.
            EXPECT_EQ(e["image"].toInt(), reading);
            EXPECT_EQ(e["images"].toInt(), 3); // invariants, mcu.bin, config.ini
        }
        if (e["event"] == "bytes") {
            // Progress may stand still between two events but must not go back.
            EXPECT_GE(static_cast<qint64>(e["done"].toDouble()), lastDone);
            lastDone = static_cast<qint64>(e["done"].toDouble());
            total = static_cast<qint64>(e["total"].toDouble());
        }
    }
    EXPECT_EQ(reading, 3);
    // After the last event everything announced has been read; the total is taken from that same
    // event.
    EXPECT_EQ(lastDone, total);
    // 48 * 1024 is 49152, and mcu.bin alone has 49452 bytes, so the total must cover at least the
    // contents of the large image.
    EXPECT_GT(total, 48 * 1024);
    EXPECT_TRUE(messagesOf(events)
                    .filter(QRegularExpression("^Backup of unit MAC 00:66:00:ca:00:01, system type "
                                               "202/0 written to .*unit\\.fw$"))
                    .size() == 1)
        << messagesOf(events).join('|').toStdString();
    EXPECT_EQ(events.back()["outcome"].toString(), "done");
    EXPECT_EQ(events.back()["exit"].toInt(), 0);

    const Result up = cli({"upload", unit.address, writeBundle(otherRelease(), "other.fw")});
    ASSERT_EQ(up.code, 0) << up.err.toStdString();
    // Without a real change here, the comparison after the restore would pass even if the restore
    // did nothing.
    ASSERT_FALSE(stateOf(*unit.sim) == before);

    // The dry run says what would happen and writes nothing.
    const uint64_t writesBefore = unit.writes();
    const Result dry = cli({"restore", unit.address, backup, "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err.toStdString();
    EXPECT_EQ(unit.writes(), writesBefore);
    // new.rbf came with the upgrade and is not in the backup, so going back means removing it and
    // not just writing the old files.
    EXPECT_TRUE(dry.out.contains("medium 0 (SFS): remove new.rbf (7000 bytes)"))
        << dry.out.join('\n').toStdString();
    // The upgrade left app.bin on CodeA where mcu.bin had been, so the restore has to replace a
    // file of another name.
    EXPECT_TRUE(dry.out.contains("medium 1 (CodeA): write mcu.bin (49452 bytes) over app.bin"))
        << dry.out.join('\n').toStdString();
    EXPECT_EQ(dry.out.last(), "The restore would go ahead; nothing was written");
    const Result dryJson = cli({"restore", unit.address, backup, "--dry-run", "--json"});
    // With --json the dry run prints one document on a single line, unlike the event stream of the
    // backup; the next line parses that one line.
    ASSERT_EQ(dryJson.out.size(), 1);
    const QJsonObject plan = QJsonDocument::fromJson(dryJson.out[0].toUtf8()).object();
    EXPECT_EQ(plan["document"].toString(), "restore_plan");
    EXPECT_EQ(plan["address"].toString(), unit.address);
    EXPECT_TRUE(plan["would_change"].toBool());
    // Checked again because the JSON form is a separate run of the command.
    EXPECT_EQ(unit.writes(), writesBefore);

    const Result r = cli({"restore", unit.address, backup});
    ASSERT_EQ(r.code, 0) << r.err.toStdString() << r.out.join('\n').toStdString();
    EXPECT_TRUE(r.out.contains("Restore verified"));
    EXPECT_EQ(r.out.last(), "Restore completed");
    const UnitState after = stateOf(*unit.sim);
    EXPECT_TRUE(after == before) << "before:\n" << describe(before) << "after:\n" << describe(after);
    // The invariants are optional, so this has to hold before the next line dereferences them.
    ASSERT_TRUE(unit.sim->invariants().has_value());
    // The upgrade had pointed this setting at new.rbf; the restore must bring back the old name
    // along with the files.
    EXPECT_EQ(unit.sim->invariants()->value("fpga_filename"), "top.rbf");
}

// Covers both sides of the identity check: the refusal names both MACs and points to --force, and
// with --force the same backup goes onto the same unit.
TEST_F(CliTest, RestoreOntoAnotherUnitIsRefusedBeforeAnyWriteUnlessForced) {
    Unit unit;
    // Two snapshots with different uses: this one is what the forced restore must produce,
    // `untouched` below is what the refused one must leave.
    const UnitState original = stateOf(*unit.sim);
    ASSERT_EQ(cli({"backup", unit.address, path("unit.fw")}).code, 0);

    Unit other(otherUnit());
    const UnitState untouched = stateOf(*other.sim);
    const Result refused = cli({"restore", other.address, path("unit.fw")});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(
        refused.err.contains("The backup is of another unit: the device has MAC 00:66:00:ab:cd:ef, the "
                             "backup's 00:66:00:ca:00:01"))
        << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("--force")) << refused.err.toStdString();
    EXPECT_EQ(other.writes(), 0u);
    EXPECT_TRUE(stateOf(*other.sim) == untouched);

    const Result forced = cli({"restore", other.address, path("unit.fw"), "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err.toStdString();
    // A forced restore makes the other unit's files equal to those of the unit backed up, with
    // nothing of its own left in the comparison. Uploading the same kind of file instead leaves a
    // unit its own settings.
    EXPECT_TRUE(stateOf(*other.sim) == original) << describe(stateOf(*other.sim));
}

TEST_F(CliTest, ADamagedBackupIsRefusedBeforeTheDeviceIsTouched) {
    Unit unit;
    ASSERT_EQ(cli({"backup", unit.address, path("unit.fw")}).code, 0);
    QFile file(path("unit.fw"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    // The unit is upgraded after the backup so that a restore which went ahead by mistake would
    // show up as a changed state.
    ASSERT_EQ(cli({"upload", unit.address, writeBundle(otherRelease(), "other.fw")}).code, 0);
    const UnitState upgraded = stateOf(*unit.sim);
    const uint64_t writes = unit.writes();
    // Has to come after the upload and before the restore: what `requests()` holds at the end is
    // then the work of the restore alone.
    unit.sim->clearRequests();

    // One flipped byte in the middle of the file: inside a member's data.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    QFile bad(path("bad.fw"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(bytes);
    bad.close();
    const Result r = cli({"restore", unit.address, path("bad.fw")});
    // A file that cannot be used gives exit code 2; the refusals that depend on the device, such
    // as another unit's MAC, give 1.
    EXPECT_EQ(r.code, 2);
    // Which member the middle byte falls in depends on the layout of the archive, so damage to an
    // image and damage to the manifest are both accepted as the reason.
    EXPECT_TRUE(r.err.contains("is damaged") || r.err.contains("no readable manifest"))
        << r.err.toStdString();
    // Stricter than counting writes: the whole file must have been checked before even a read
    // request goes out.
    EXPECT_TRUE(unit.sim->requests().empty()) << "the device was contacted";
    EXPECT_EQ(unit.writes(), writes);
    EXPECT_TRUE(stateOf(*unit.sim) == upgraded);
}

TEST_F(CliTest, UploadWithBackupLeavesABackupThatRestores) {
    Unit unit;
    const UnitState before = stateOf(*unit.sim);
    // The folder does not exist yet; the upload has to create it.
    const QString dir = path("backups");
    const Result up = cli({"upload", unit.address, writeBundle(otherRelease(), "other.fw"), "--backup", dir});
    ASSERT_EQ(up.code, 0) << up.err.toStdString();
    const QStringList made = QDir(dir).entryList({"*.fw"}, QDir::Files);
    ASSERT_EQ(made.size(), 1);
    // The name is made of the model, the MAC without colons, and the date and time, for example
    // 202-mac006600ca0001-20240131-235959.fw.
    EXPECT_TRUE(QRegularExpression("^202-mac006600ca0001-\\d{8}-\\d{6}\\.fw$").match(made[0]).hasMatch())
        << made[0].toStdString();
    // The output names the file, and the backup came before the first write.
    const int named = up.out.indexOf(QRegularExpression(".*written to " + QRegularExpression::escape(dir) +
                                                        "/" + QRegularExpression::escape(made[0]) + "$"));
    EXPECT_GE(named, 0) << up.out.join('\n').toStdString();
    // Output lines appear in the order of the steps, so a smaller index means the backup was
    // reported before the upload began. The 2 counts the images of otherRelease().
    EXPECT_LT(named, up.out.indexOf("Uploading files: 2"));
    // The backup step says what it did, in its own words.
    EXPECT_EQ(up.out.at(named + 1), "Backup written: " + QDir(dir).filePath(made[0]));
    // The upload's own success line; a backup step that reported itself with the same words would
    // make it two.
    EXPECT_EQ(up.out.filter("Successfully done").size(), 1) << up.out.join('\n').toStdString();

    ASSERT_EQ(cli({"restore", unit.address, QDir(dir).filePath(made[0])}).code, 0);
    EXPECT_TRUE(stateOf(*unit.sim) == before) << describe(stateOf(*unit.sim));
}

TEST_F(CliTest, WithSkipCurrentOnlyAUnitThatWillBeWrittenIsBackedUp) {
    Unit unit;
    const QString dir = path("backups");
    const QString fw = writeBundle(otherRelease(), "other.fw");
    // The number of backups expected after each run. The first run writes the unit and so backs it
    // up first; the second finds it current and must leave the count at 1. A second backup could
    // not hide by replacing the first, as a taken name gets a suffix.
    for (const int expected : {1, 1}) {
        const Result up = cli({"upload", unit.address, fw, "--backup", dir, "--skip-current"});
        ASSERT_EQ(up.code, 0) << up.err.toStdString();
        EXPECT_EQ(QDir(dir).entryList({"*.fw"}, QDir::Files).size(), expected)
            << up.out.join('\n').toStdString();
    }
    // The second run found the unit current and wrote nothing, so nothing needed keeping.
    const Result again = cli({"upload", unit.address, fw, "--backup", dir, "--skip-current"});
    EXPECT_TRUE(again.out.contains("The unit already holds this firmware; nothing was written"))
        << again.out.join('\n').toStdString();
}

TEST_F(CliTest, ABackupIntoAFolderTakesTheNextFreeNameAndReplacesNothing) {
    // Units without an identity, or one unit backed up twice within a second, get the same name: the
    // names of the coming half minute are taken already, by files that must stay as they are.
    Unit unit;
    const QString dir = path("backups");
    ASSERT_TRUE(QDir().mkpath(dir));
    // UTC, because the names being blocked carry UTC times.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList taken;
    // Blocks the seconds from now to now + 29: starting at 12:00:00, the names ending in 120000 to
    // 120029 are taken. The backup has to pick its name within that window for the clash to
    // happen.
    for (int s = 0; s < 30; ++s) {
        taken << QString("202-mac006600ca0001-%1.fw").arg(now.addSecs(s).toString("yyyyMMdd-HHmmss"));
        QFile f(QDir(dir).filePath(taken.last()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("an earlier backup");
    }
    const Result up = cli({"upload", unit.address, writeBundle(otherRelease(), "other.fw"), "--backup", dir});
    ASSERT_EQ(up.code, 0) << up.err.toStdString();
    QStringList made = QDir(dir).entryList({"*.fw"}, QDir::Files);
    for (const QString& name : taken) {
        // Once the prepared names are struck out, what remains is the file the upload made.
        made.removeAll(name);
        QFile f(QDir(dir).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("an earlier backup")) << name.toStdString();
    }
    ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
    // The first name tried after the plain one ends in -2, so the file already there counts as
    // number one.
    EXPECT_TRUE(QRegularExpression("^202-mac006600ca0001-\\d{8}-\\d{6}-2\\.fw$").match(made[0]).hasMatch())
        << made[0].toStdString();
    // The backup is written under a .part name first; none may be left once it has its final name.
    EXPECT_TRUE(QDir(dir).entryList({"*.part"}, QDir::Files).isEmpty());
}

TEST_F(CliTest, AFailedBackupStopsTheUpgradeBeforeAnyWrite) {
    Unit unit;
    QFile blocker(path("backups"));
    // An ordinary file of that name keeps the folder from being created, so the backup fails
    // without any fault on the device.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    const Result up =
        cli({"upload", unit.address, writeBundle(otherRelease(), "other.fw"), "--backup", path("backups")});
    EXPECT_EQ(up.code, 1);
    EXPECT_TRUE(up.err.contains("the backup failed")) << up.err.toStdString();
    EXPECT_TRUE(up.err.contains("nothing was written")) << up.err.toStdString();
    // The unit was reachable and the firmware file good, so it is the failed backup alone that
    // held back the upgrade.
    EXPECT_EQ(unit.writes(), 0u);
}

TEST_F(CliTest, ABackupUploadedOntoAnotherUnitWritesItsImagesAndKeepsThatUnitsSettings) {
    Unit golden;
    ASSERT_EQ(cli({"backup", golden.address, path("golden.fw")}).code, 0);
    const UnitState goldenState = stateOf(*golden.sim);

    Unit other(otherUnit());
    // The upload command and not restore: no --force is needed for another unit's backup, because
    // the settings in it are not applied.
    const Result up = cli({"upload", other.address, path("golden.fw")});
    ASSERT_EQ(up.code, 0) << up.err.toStdString();
    const QStringList said =
        up.out.filter(QRegularExpression("^golden\\.fw is a backup of unit MAC 00:66:00:ca:00:01, system "
                                         "type 202/0, taken \\S+: its images are "
                                         "written as an upgrade, and the unit keeps its own settings$"));
    EXPECT_EQ(said.size(), 1) << up.out.join('\n').toStdString();
    const UnitState after = stateOf(*other.sim);
    // Just medium 1 is compared, since the two units are meant to stay different elsewhere. `at`
    // throws if the medium holds no files, which fails the test as well.
    EXPECT_TRUE(after.at(1) == goldenState.at(1)) << "the MCU image is the golden unit's";
    ASSERT_TRUE(other.sim->invariants().has_value());
    // Still the MAC from otherUnit(), not the 00:66:00:ca:00:01 stored in the backup.
    EXPECT_EQ(other.sim->invariants()->value("ethernet/mac"), "00:66:00:ab:cd:ef");
}

TEST_F(CliTest, ASecureBootloaderCannotBeBackedUpOrRestored) {
    // The model is the second parameter, so the default options have to be spelled out.
    Unit secure(devsim::PresetOptions(), devsim::kSecureModel);
    const Result b = cli({"backup", secure.address, path("secure.fw")});
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(b.err.contains("A secure bootloader cannot read its files back")) << b.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("secure.fw")));

    Unit unit;
    // A sound backup of an ordinary unit, so that the refusal below comes from the target and not
    // from the file.
    ASSERT_EQ(cli({"backup", unit.address, path("unit.fw")}).code, 0);
    const Result r = cli({"restore", secure.address, path("unit.fw")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("A secure bootloader cannot read its files back")) << r.err.toStdString();
    EXPECT_EQ(secure.writes(), 0u);
}

// A unit whose CodeA medium is not described (its information refused): no backup is whole without
// it, so none is written unless --partial, and that one is never "completed" nor restored unforced.
TEST_F(CliTest, ABackupMissingAFileSystemFailsUnlessPartial) {
    auto sim = devsim::BootloaderSim::preset(202);
    // Set up without Unit, whose server takes no faults. The same server answers all three
    // commands below, so the restore meets the same undescribed medium.
    devsim::SimServer server(sim, devsim::FaultPlan::parse({"refuse@medium-info:1+"}));
    const QString address = QString("tlmx://127.0.0.1:%1").arg(server.listenTcp("127.0.0.1", 0));
    const Result whole = cli({"backup", address, path("unit.fw")});
    EXPECT_EQ(whole.code, 1);
    EXPECT_TRUE(whole.err.contains("The device did not describe medium 1: a backup without it would not hold "
                                   "the whole unit, so none was written (--partial keeps what can be read)"))
        << whole.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("unit.fw")));

    // The same path as before: the failed run left nothing there, so the file found by the restore
    // is the partial one.
    const Result partial = cli({"backup", address, path("unit.fw"), "--partial"});
    EXPECT_EQ(partial.code, 0) << partial.err.toStdString();
    // The exit code is 0 all the same, so the wording is what tells a partial backup from a whole
    // one.
    EXPECT_FALSE(partial.out.contains("Backup completed"));
    EXPECT_EQ(partial.out.last(), "Partial backup written: a file system of the unit is not in it");
    const Result restore = cli({"restore", address, path("unit.fw")});
    EXPECT_EQ(restore.code, 1);
    EXPECT_TRUE(restore.err.contains("The backup is partial: a file system of the unit is not in it, so a "
                                     "restore would leave a mixed unit (--force restores it anyway); nothing "
                                     "was written"))
        << restore.err.toStdString();
    // Counts over all three commands, including the refused restore.
    EXPECT_EQ(sim->tally().writes, 0u);
}

TEST_F(CliTest, ABackupThatCannotReadABlockLeavesNoFile) {
    auto sim = devsim::BootloaderSim::preset(202);
    // The device answers the first reads and refuses a later one, so the failure comes when part
    // of mcu.bin has already been read.
    devsim::SimServer server(sim, devsim::FaultPlan::parse({"refuse@buffer-read:20"}));
    const QString address = QString("tlmx://127.0.0.1:%1").arg(server.listenTcp("127.0.0.1", 0));
    const Result b = cli({"backup", address, path("unit.fw")});
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(b.err.contains(
        "the backup failed: Unable to read mcu.bin on medium 1: CodeAFS: Unable to read block"))
        << b.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("unit.fw")));
    // The unfinished file must be removed too, not just kept from getting its final name.
    EXPECT_FALSE(QFile::exists(path("unit.fw.part")));
    EXPECT_EQ(sim->tally().writes, 0u);
}

// A device that stops answering in the middle of a backup or a restore: each names its own operation,
// and neither speaks of uploading an image (nothing of a firmware file was being uploaded).
TEST_F(CliTest, ABackupOrARestoreWhoseDeviceStopsAnsweringNamesItsOwnOperation) {
    Unit unit;
    // Made through the unit's own server, which has no faults; the restore case needs a whole
    // backup to start from.
    ASSERT_EQ(cli({"backup", unit.address, path("unit.fw")}).code, 0);
    struct Case {
        const char* name;
        const char* fault;
        QStringList args;
        QString says;
    };
    // The empty second argument is a place for the address, which is not known until the server of
    // that case listens.
    const Case cases[] = {
        {"backup",
         "drop@buffer-read:20",
         {"backup", "", path("again.fw")},
         "the backup failed: Unable to read file mcu.bin on medium 1 for the backup: "},
        {"restore", "drop@store:2", {"restore", "", path("unit.fw")}, "the restore failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second server over the same simulator, new for each case, so that a connection dropped
        // in one case does not affect the next.
        devsim::SimServer stopping(unit.sim, devsim::FaultPlan::parse({c.fault}));
        QStringList args = c.args;
        args[1] = QString("tlmx://127.0.0.1:%1").arg(stopping.listenTcp("127.0.0.1", 0));
        const Result r = cli(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("Unable to upload image")) << r.err.toStdString();
        // This is the backup case's target; the restore case does not write to it, so there the
        // check holds anyway.
        EXPECT_FALSE(QFile::exists(path("again.fw")));
    }
}
