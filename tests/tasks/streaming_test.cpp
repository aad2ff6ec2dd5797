// Images stream through upload, verify, backup and restore a chunk at a time. At sizes around the
// chunk, what the device stores, what the backup holds and what a restore puts back agree byte for
// byte with the image; and a member that turns out damaged while it streams never reaches the device
// whole, nor lets an operation end done.
#include "tests/tasks/taskfixture.h"

#include "bundle/backupfile.h"
#include "bundle/bytesource.h"
#include "bundle/ziparchive.h"
#include "storage/filesystemmanager.h"
#include "tasks/backuptask.h"
#include "tasks/operationrunner.h"
#include "tasks/restoretask.h"
#include "tasks/standardupgrade.h"
#include "tasks/task.h"
#include "tasks/verifyoperation.h"

#include <QFile>

#include <unzip.h>

#include <string>
#include <vector>

namespace {

constexpr int32_t kSfs = 0, kCodeA = 1, kOnefile = 2; // the media of a model 202
constexpr size_t kChunk = ByteSource::kChunkBytes;
const size_t kSizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 17};

std::shared_ptr<FilesystemManager> media(Bootloader& b) {
    auto manager = std::make_shared<FilesystemManager>(b.driver->blockDeviceRegistry());
    manager->scan();
    return manager;
}

std::vector<uint8_t> readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    return std::vector<uint8_t>(all.begin(), all.end());
}

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())),
              static_cast<qint64>(bytes.size()));
}

// Where the data of the member `name` starts in the archive at `path`, and how long it is there.
std::pair<size_t, size_t> memberData(const std::string& path, const std::string& name) {
    unzFile zip = unzOpen64(path.c_str());
    EXPECT_TRUE(zip);
    EXPECT_EQ(unzLocateFile(zip, name.c_str(), 0), UNZ_OK);
    unz_file_info64 info{};
    EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
    const size_t entry = static_cast<size_t>(unzGetOffset64(zip)); // its central directory entry
    unzClose(zip);
    const std::vector<uint8_t> bytes = readAll(path);
    const size_t at = bytes.at(entry + 42) | size_t(bytes.at(entry + 43)) << 8 |
                      size_t(bytes.at(entry + 44)) << 16 | size_t(bytes.at(entry + 45)) << 24;
    const size_t nameLength = bytes.at(at + 26) | size_t(bytes.at(at + 27)) << 8;
    const size_t extraLength = bytes.at(at + 28) | size_t(bytes.at(at + 29)) << 8;
    return {at + 30 + nameLength + extraLength, static_cast<size_t>(info.compressed_size)};
}

// Flips one byte of the member's data where it lies in the archive.
void damageMember(const std::string& path, const std::string& name, double where) {
    const auto [at, length] = memberData(path, name);
    ASSERT_GT(length, 0u);
    std::vector<uint8_t> bytes = readAll(path);
    bytes.at(at + std::min(length - 1, static_cast<size_t>(where * static_cast<double>(length)))) ^= 0x5a;
    writeAll(path, bytes);
}

} // namespace

// Upload with verify, backup, and a restore after the unit changed, at each size: the simulator's
// own reading of what it stores, and the backup's members, are the image byte for byte.
TEST(Streaming, UploadVerifyBackupAndRestoreAgreeByteForByteAroundTheChunkSize) {
    for (const size_t size : kSizes) {
        SCOPED_TRACE(size);
        TempDir dir;
        Bootloader unit(devsim::BootloaderSim::preset(202));
        const std::vector<uint8_t> fpga = pattern(size, 31);
        const std::vector<uint8_t> mcu = pattern(size + 5, 32);
        const auto connected = std::make_shared<ConnectedUnit>(unit.driver);
        const QSharedPointer<GenericBundle> firmware = writeBundle(usualBundle(fpga, mcu), dir);
        auto written = std::make_shared<Task>(connected, firmware);
        written->setVerifiedAfterwards(true);
        OperationRunner upgrade(QList<std::shared_ptr<UpgradeTask>>{
            written, std::make_shared<VerifyOperation>(connected, firmware, written)});
        runToOutcome(upgrade);
        ASSERT_EQ(upgrade.outcome().kind, TaskOutcomeKind::Done) << upgrade.outcome().reason.toStdString();
        EXPECT_EQ(unit.device->readFile(kSfs, "top.rbf").value_or(std::vector<uint8_t>()), fpga);
        EXPECT_EQ(unit.device->readFile(kCodeA, "app.bin"), mcu);

        BackupTask backup(unit.driver, QString::fromStdString(dir.file("unit.fw")));
        runToOutcome(backup);
        ASSERT_EQ(backup.outcome().kind, TaskOutcomeKind::Done) << backup.outcome().reason.toStdString();
        // The reads kept on disk to confirm files are gone with the run.
        for (const auto& entry : fs::directory_iterator(dir.path))
            EXPECT_NE(entry.path().filename().string().rfind(".backup-read-", 0), 0u) << entry.path();
        BackupRecord record;
        QString error;
        ASSERT_TRUE(readBackupFile(backup.path(), record, &error)) << error.toStdString();
        std::map<std::string, QByteArray> held;
        for (const BackupMember& m : record.members)
            held[m.storedName] = m.bytes.readAll();
        EXPECT_EQ(held["top.rbf"], QByteArray(reinterpret_cast<const char*>(fpga.data()), int(fpga.size())));
        EXPECT_EQ(held["app.bin"], QByteArray(reinterpret_cast<const char*>(mcu.data()), int(mcu.size())));
        const std::vector<uint8_t> onefile =
            unit.device->readFile(kOnefile, record.membersAt(kOnefile)[0].storedName).value();

        // Changed since (other images of other sizes), then restored: every file is back as backed up.
        Task other(unit.driver, writeBundle(usualBundle(pattern(size, 41), pattern(size + 900, 42)), dir));
        runToOutcome(other);
        ASSERT_EQ(other.outcome().kind, TaskOutcomeKind::Done) << other.outcome().reason.toStdString();
        RestoreTask restore(unit.driver, record, false);
        runToOutcome(restore);
        ASSERT_EQ(restore.outcome().kind, TaskOutcomeKind::Done) << restore.outcome().reason.toStdString();
        EXPECT_EQ(unit.device->readFile(kSfs, "top.rbf"), fpga);
        EXPECT_EQ(unit.device->readFile(kCodeA, "app.bin"), mcu);
        EXPECT_EQ(unit.device->readFile(kOnefile, record.membersAt(kOnefile)[0].storedName), onefile);
    }
}

// The read-back comparison at each size and kind: the image as written matches; the image with one
// byte changed on either side of a chunk boundary, or one byte longer or shorter, does not.
TEST(Streaming, TheReadBackComparisonFindsAChangedByteOnEitherSideOfAChunkBoundary) {
    for (const size_t size : kSizes) {
        for (const int32_t position : {kSfs, kCodeA, kOnefile}) {
            SCOPED_TRACE(std::to_string(size) + " bytes on medium " + std::to_string(position));
            TempDir dir;
            Bootloader unit(devsim::BootloaderSim::preset(202));
            const std::vector<uint8_t> image = pattern(size, 51);
            const QByteArray bytes(reinterpret_cast<const char*>(image.data()),
                                   static_cast<int>(image.size()));
            const std::shared_ptr<Filesystem> fs = media(unit)->fileSystemAt(position);
            const Placement p = fs->placeAs("img.bin", 1, image.size());
            // The Onefile medium holds less than the largest sizes.
            if (p.problem == Placement::Problem::NoRoom && position == kOnefile && size > kChunk)
                continue;
            ASSERT_TRUE(p.writable()) << p.why;
            const std::unique_ptr<std::istream> stream = ByteSource(bytes).open();
            fs->write(p, *stream);
            EXPECT_EQ(unit.device->readFile(static_cast<size_t>(position), "img.bin")
                          .value_or(std::vector<uint8_t>()),
                      image);

            const std::shared_ptr<Filesystem> fresh = media(unit)->fileSystemAt(position);
            EXPECT_EQ(readBackDifference(*fresh, p, ByteSource(bytes)).toStdString(), "");
            std::vector<QByteArray> others = {bytes + 'x'};
            if (size > 0)
                others.push_back(bytes.left(bytes.size() - 1));
            for (const size_t at : {size_t(0), kChunk - 1, kChunk, size - 1}) {
                if (size == 0 || at >= size)
                    continue;
                QByteArray changed = bytes;
                changed[static_cast<int>(at)] = static_cast<char>(changed[static_cast<int>(at)] ^ 1);
                others.push_back(changed);
            }
            for (const QByteArray& other : others)
                EXPECT_NE(readBackDifference(*fresh, p, ByteSource(other)), QString()) << other.size();
        }
    }
}

// A member that fails its CRC-32 only at its end: written straight from the archive, the write stops
// before the member's last bytes reach the device, on every kind of file system, so the device never
// holds the damaged image whole (a CodeA, whose header goes last, does not claim it at all).
TEST(Streaming, AMemberDamagedUnderTheStreamNeverReachesTheDeviceWhole) {
    for (const int32_t position : {kSfs, kCodeA, kOnefile}) {
        SCOPED_TRACE(position);
        TempDir dir;
        Bootloader unit(devsim::BootloaderSim::preset(202));
        const std::shared_ptr<Filesystem> fs = media(unit)->fileSystemAt(position);
        // Several chunks, or as much as the medium holds.
        const size_t size = static_cast<size_t>(
            std::min<uint64_t>(3 * kChunk + 17, fs->placeAs("img.bin", 1, 3 * kChunk + 17).roomBytes));
        ASSERT_GT(size, 2 * 4096u);
        const std::vector<uint8_t> image = pattern(size, 61);
        devsim::BundleWriter w;
        w.setCompression(devsim::BundleWriter::Compression::Store);
        w.addImage(202, 0, devsim::bundleImage("img.bin", "fpga", 0, image));
        const std::string path = dir.file("damaged.fw");
        std::string error;
        ASSERT_TRUE(w.write(path, &error)) << error;
        ASSERT_EQ(memberData(path, "img.bin").second, image.size());
        damageMember(path, "img.bin", 0.5);
        std::vector<uint8_t> damaged = image;
        damaged[size / 2] ^= 0x5a;

        ZipArchive archive;
        ASSERT_TRUE(archive.open(QString::fromStdString(path)));
        const ByteSource source = archive.source("img.bin", "img.bin is damaged");
        ASSERT_FALSE(source.isNull()) << "its directory holds: only its data fails";
        const Placement p = fs->placeAs("img.bin", 1, image.size());
        ASSERT_TRUE(p.writable()) << p.why;
        const std::unique_ptr<std::istream> stream = source.open();
        EXPECT_THROW(fs->write(p, *stream), ByteSourceError);
        const std::optional<std::vector<uint8_t>> stored =
            unit.device->readFile(static_cast<size_t>(position), "img.bin");
        EXPECT_NE(stored, damaged);
        EXPECT_NE(stored, image);
        if (position == kCodeA) {
            EXPECT_FALSE(stored.has_value()) << "the header never names it";
        }
    }
}

// The operations on damaged members: an upload never starts writing, and a restore from a backup
// damaged after it was read stops with the damage, never done.
TEST(Streaming, ADamagedMemberNeverEndsAnOperationDone) {
    // Anywhere in the data, short of the last byte (whose spare bits a deflated member may not use).
    for (const double where : {0.0, 0.5, 0.9}) {
        SCOPED_TRACE(where);
        TempDir dir;
        Bootloader unit(devsim::BootloaderSim::preset(202));
        const std::vector<uint8_t> fpga = pattern(3 * kChunk + 17, 71);
        devsim::BundleWriter w = usualBundle(fpga, pattern(kChunk + 1, 72));
        w.setCompression(devsim::BundleWriter::Compression::Store);
        const std::string path = dir.file("firmware.fw");
        std::string error;
        ASSERT_TRUE(w.write(path, &error)) << error;
        damageMember(path, "top.rbf", where);
        Task upgrade(unit.driver, openBundle(path));
        runToOutcome(upgrade);
        EXPECT_EQ(upgrade.outcome().kind, TaskOutcomeKind::Failed);
        EXPECT_EQ(upgrade.outcome().reason,
                  "File top.rbf is missing from the firmware file or cannot be read");
        EXPECT_EQ(unit.writesSeen(), 0u);

        BackupTask backup(unit.driver, QString::fromStdString(dir.file("unit.fw")));
        runToOutcome(backup);
        ASSERT_EQ(backup.outcome().kind, TaskOutcomeKind::Done) << backup.outcome().reason.toStdString();
        BackupRecord record;
        QString why;
        ASSERT_TRUE(readBackupFile(backup.path(), record, &why)) << why.toStdString();
        std::string name;
        for (const BackupMember& m : record.members)
            if (m.bytes.size() > 1000)
                name = m.member.toStdString();
        ASSERT_FALSE(name.empty());
        damageMember(backup.path().toStdString(), name, where);
        // Changed since, so that the restore has every image to write again.
        Task other(unit.driver, writeBundle(usualBundle(pattern(5000, 73), pattern(6000, 74)), dir));
        runToOutcome(other);
        ASSERT_EQ(other.outcome().kind, TaskOutcomeKind::Done) << other.outcome().reason.toStdString();
        RestoreTask restore(unit.driver, record, false);
        runToOutcome(restore);
        EXPECT_EQ(restore.outcome().kind, TaskOutcomeKind::Failed);
        EXPECT_TRUE(restore.outcome().reason.contains("is damaged"))
            << restore.outcome().reason.toStdString();
        EXPECT_TRUE(restore.outcome().reason.contains("restored only in part"))
            << restore.outcome().reason.toStdString();
    }
}
