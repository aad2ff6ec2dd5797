#include "tasks/backuptask.h"

#include "device/blockdeviceregistry.h"
#include "log/log.h"
#include "settings/devicesettings.h"
#include "signing/filesigner.h"
#include "tasks/taskcommon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// Forwards every operation to the medium and reports the bytes each block read delivered.
class CountingBlockDevice : public BlockDevice {
public:
    CountingBlockDevice(std::shared_ptr<BlockDevice> device, std::function<void(size_t)> onRead)
        : m_device(std::move(device)), m_onRead(std::move(onRead)) {}
    uint32_t blockSize() override { return m_device->blockSize(); }
    uint32_t blockCount() override { return m_device->blockCount(); }
    bool writeBlock(uint32_t block, const std::vector<uint8_t>& bytes) override {
        return m_device->writeBlock(block, bytes);
    }
    std::vector<uint8_t> readBlock(uint32_t block) override {
        std::vector<uint8_t> bytes = m_device->readBlock(block);
        // Calling an empty std::function would throw std::bad_function_call, so a missing listener
        // is skipped. The size is that of the answer, not of the block asked for: a short read
        // counts only what arrived.
        if (m_onRead)
            m_onRead(bytes.size());
        return bytes;
    }
    bool erase() override { return m_device->erase(); }
    uint32_t mediumType() override { return m_device->mediumType(); }
    void setMediumInfo(const std::vector<uint8_t>& info) override { m_device->setMediumInfo(info); }
    std::vector<uint8_t> mediumInfo() override { return m_device->mediumInfo(); }
    std::string mediumLabel() override { return m_device->mediumLabel(); }

private:
    std::shared_ptr<BlockDevice> m_device;
    std::function<void(size_t)> m_onRead;
};

// The extension of a stored name, as a format: "rbf" for top.rbf; empty without one.
QString formatOf(const std::string& storedName) {
    const QString name = QString::fromUtf8(storedName.data(), static_cast<int>(storedName.size()));
    const int dot = name.lastIndexOf('.');
    // lastIndexOf() gives -1 without a dot. A dot in first place (".rbf") or last place ("top.")
    // gives no format either, while "Top.RBF" gives "rbf".
    if (dot <= 0 || dot == name.size() - 1)
        return QString();
    return name.mid(dot + 1).toLower();
}

// The bytes readChecked() reads of `entry` when every read agrees: twice the contents unless they
// carry a CRC-32 or are read once.
int64_t bytesToRead(const FileEntry& entry, bool singleRead) {
    return static_cast<int64_t>(entry.size) * (singleRead || entry.crc32 ? 1 : 2);
}

// One read of a file kept on disk beside the backup, so that a file read again to confirm it is
// never held in memory: its bytes as they arrive, and their CRC-32.
class SpooledRead : public ByteSink {
public:
    explicit SpooledRead(const QString& folder) : m_file(QDir(folder).filePath(".backup-read-XXXXXX")) {
        if (!m_file.open())
            throw FilesystemException(QString("Unable to keep a read on disk in %1: %2")
                                          .arg(folder, m_file.errorString())
                                          .toStdString());
    }
    void take(const uint8_t* data, size_t size) override {
        crc = static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
        count += size;
        if (m_file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) !=
            static_cast<qint64>(size))
            throw FilesystemException(
                QString("Unable to keep a read on disk: %1").arg(m_file.errorString()).toStdString());
    }
    // Whether the two reads hold the same bytes.
    bool sameAs(SpooledRead& other) {
        if (count != other.count || crc != other.crc)
            return false;
        std::vector<char> mine(kChunkBytes), theirs(kChunkBytes);
        rewind();
        other.rewind();
        while (true) {
            const qint64 a = m_file.read(mine.data(), static_cast<qint64>(mine.size()));
            const qint64 b = other.m_file.read(theirs.data(), static_cast<qint64>(theirs.size()));
            if (a != b || a < 0)
                return false;
            if (a == 0)
                return true;
            if (std::memcmp(mine.data(), theirs.data(), static_cast<size_t>(a)) != 0)
                return false;
        }
    }
    // Hands the read on, a chunk at a time.
    void copyTo(ByteSink& sink) {
        std::vector<char> chunk(kChunkBytes);
        rewind();
        qint64 got = 0;
        while ((got = m_file.read(chunk.data(), static_cast<qint64>(chunk.size()))) > 0)
            sink.take(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(got));
        if (got < 0)
            throw FilesystemException(QString("Unable to read back a read kept on disk: %1")
                                          .arg(m_file.errorString())
                                          .toStdString());
    }
    uint64_t count = 0;
    uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));

private:
    static constexpr size_t kChunkBytes = size_t(64) << 10;
    void rewind() {
        if (!m_file.flush() || !m_file.seek(0))
            throw FilesystemException(QString("Unable to read back a read kept on disk: %1")
                                          .arg(m_file.errorString())
                                          .toStdString());
    }
    QTemporaryFile m_file;
};

// Passes a file's bytes on, counting them.
struct CountingSink : ByteSink {
    explicit CountingSink(ByteSink& next) : next(next) {}
    void take(const uint8_t* data, size_t size) override {
        count += size;
        next.take(data, size);
    }
    ByteSink& next;
    uint64_t count = 0;
};

// The size check of checkedListedSize for bytes that were passed on rather than kept.
void checkListedCount(const FileEntry& entry, uint64_t count) {
    if (count != entry.size)
        throw FilesystemException(QString("%1 is listed with %2 bytes, but %3 were read")
                                      .arg(QString::fromStdString(entry.name))
                                      .arg(entry.size)
                                      .arg(count)
                                      .toStdString());
}

// Reads `entry` whole into a read kept on disk in `folder`.
std::unique_ptr<SpooledRead> spooledRead(Filesystem& fs, const FileEntry& entry, const QString& folder) {
    auto read = std::make_unique<SpooledRead>(folder);
    fs.readFileTo(entry.numId, *read);
    checkListedCount(entry, read->count);
    return read;
}

// readFileConfirmed into `sink`: block by block where the kind confirms blocks, else the whole file
// read until two reads agree, the reads kept on disk in `folder` (as many reads as readFileConfirmed).
void readConfirmedTo(Filesystem& fs, const FileEntry& entry, const QString& folder, ByteSink& sink) {
    CountingSink counted(sink);
    if (fs.readFileConfirmedTo(entry.numId, counted)) {
        checkListedCount(entry, counted.count);
        return;
    }
    std::vector<std::unique_ptr<SpooledRead>> reads;
    for (int i = 0; i < kMaxConfirmingFileReads; ++i) {
        auto read = std::make_unique<SpooledRead>(folder);
        fs.readFileTo(entry.numId, *read);
        for (const auto& earlier : reads) {
            if (read->sameAs(*earlier)) {
                checkListedCount(entry, read->count);
                read->copyTo(sink);
                return;
            }
        }
        reads.push_back(std::move(read));
    }
    throw UnreadableBlockException(std::string(fs.kindName()) + ": File " + std::to_string(entry.numId) +
                                   " reads differently each time (" +
                                   std::to_string(kMaxConfirmingFileReads) + " reads)");
}

// Reads a listed file (as long as it is listed) into `sink` so that a damaged answer the packet
// checksum cannot see never reaches the backup: contents the file system records a CRC-32 for are
// checked against it, and read until two reads agree when they differ from it; the rest is read
// until two reads agree, or once with `singleRead`. Whatever is read again is kept on disk in
// `folder` until it is confirmed, never in memory. `notice` gets what the operator should know of
// contents that read the same each time and still differ from their CRC-32 (the medium holds them
// so).
void readCheckedTo(Filesystem& fs, const FileEntry& entry, bool singleRead, const QString& folder,
                   ByteSink& sink, QString* notice) {
    if (entry.size == 0)
        return;
    if (entry.crc32) {
        const std::unique_ptr<SpooledRead> first = spooledRead(fs, entry, folder);
        if (first->crc == *entry.crc32) {
            first->copyTo(sink);
            return;
        }
        struct Crc : ByteSink {
            explicit Crc(ByteSink& next) : next(next) {}
            void take(const uint8_t* data, size_t size) override {
                crc = static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
                next.take(data, size);
            }
            ByteSink& next;
            uint32_t crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
        } crc(sink);
        readConfirmedTo(fs, entry, folder, crc);
        if (crc.crc != *entry.crc32)
            *notice = QObject::tr("%1 does not match the CRC-32 its medium records for it, the same on every "
                                  "read: it is backed up as the medium holds it")
                          .arg(QString::fromStdString(entry.name));
        return;
    }
    if (!singleRead) {
        readConfirmedTo(fs, entry, folder, sink);
        return;
    }
    CountingSink counted(sink);
    fs.readFileTo(entry.numId, counted);
    checkListedCount(entry, counted.count);
}

// The backup file took no more: the writer says why.
struct MemberNotWritten {};

// The bytes of a file for the backup file's member, a chunk at a time.
class MemberSink : public ByteSink {
public:
    explicit MemberSink(const BackupChunkWriter& write) : m_write(write) {}
    void take(const uint8_t* data, size_t size) override {
        if (!m_write(reinterpret_cast<const char*>(data), size))
            throw MemberNotWritten();
    }

private:
    const BackupChunkWriter& m_write;
};

} // namespace

std::shared_ptr<BlockDeviceRegistry> countingRegistry(const BlockDeviceRegistry& registry,
                                                      std::function<void(size_t)> onRead) {
    auto counting = std::make_shared<BlockDeviceRegistry>();
    // The indexes are kept, so a scan over the new registry meets the media under the same
    // numbers. Each wrapper gets its own copy of `onRead` and shares the device, so whatever the
    // callback refers to must outlive the returned registry.
    for (const auto& [index, device] : registry.entries())
        counting->addDevice(index, std::make_shared<CountingBlockDevice>(device, onRead));
    return counting;
}

// The time is turned to UTC, so the name does not depend on the time zone of the computer. Unit
// and time go into one arg() call, which fills both places in a single pass: a "%3" inside the
// unit text stays as it is.
QString backupFileName(const SystemType& systemType, const QString& unit, const QDateTime& when) {
    return QString("%1-%2-%3.fw").arg(systemType.type).arg(unit, when.toUTC().toString("yyyyMMdd-HHmmss"));
}

BackupTask::BackupTask(std::shared_ptr<ConnectedUnit> unit, QString path, QObject* parent)
    : UpgradeTask(parent), m_unit(std::move(unit)), m_driver(m_unit->bootloader()), m_path(std::move(path)) {}

BackupTask::BackupTask(QSharedPointer<L2blDriver> driver, QString path, QObject* parent)
    : BackupTask(std::make_shared<ConnectedUnit>(std::move(driver)), std::move(path), parent) {}

QString BackupTask::description() const {
    return m_intoFolder ? tr("Back the unit up into a file of its own in %1").arg(path())
                        : tr("Back the unit up into %1").arg(path());
}

QList<OperationPlan> BackupTask::plan() {
    OperationPlan plan;
    plan.kind = OperationKind::Backup;
    plan.description = description();
    const Capability backUp = m_unit->canBackUp();
    if (!backUp) {
        plan.goesAhead = false;
        plan.reason = backUp.why;
        return {plan};
    }
    if (!m_intoFolder && QFileInfo::exists(path()))
        plan.reason = tr("%1 already exists; a backup never replaces a file").arg(path());
    const std::shared_ptr<FilesystemManager> manager = m_unit->fileSystems();
    for (int32_t i = 0; i < manager->fileSystemCount(); ++i) {
        const std::shared_ptr<Filesystem> fs = manager->fileSystemAt(i);
        const QString where = tr("medium %1 (%2)").arg(i).arg(fs->kindName());
        if (!fs->isOpen()) {
            const QString why = fs->isDescribed()
                                    ? tr("The %1 on medium %2 did not open").arg(fs->kindName()).arg(i)
                                    : tr("The device did not describe medium %1").arg(i);
            plan.lines << tr("%1: not read: %2").arg(where, why);
            if (!m_reading.partial && plan.reason.isEmpty())
                plan.reason = tr("%1: a backup without it would not hold the whole unit, so none would be "
                                 "written (--partial keeps what can be read)")
                                  .arg(why);
            continue;
        }
        for (const FileEntry& entry : fs->listFiles())
            plan.lines << tr("%1: read %2 (%3 bytes)")
                              .arg(where, QString::fromStdString(entry.name))
                              .arg(entry.size);
    }
    plan.goesAhead = plan.reason.isEmpty();
    return {plan};
}

QString BackupTask::path() const {
    std::lock_guard<std::mutex> guard(m_pathLock);
    return m_path;
}

QString BackupTask::failureText(const QString& error) const {
    if (!m_readingFile.isEmpty())
        return tr("Unable to read file %1 for the backup: %2").arg(m_readingFile, error);
    return tr("Unable to back the unit up: %1").arg(error);
}

void BackupTask::flow() {
    BackupRecord record;
    record.systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", record.systemType.type, record.systemType.subtype);
    const Capability backUp = m_unit->canBackUp();
    if (!backUp) {
        fail(backUp.why);
        return;
    }
    if (!m_intoFolder && QFileInfo::exists(path())) {
        fail(tr("%1 already exists; a backup never replaces a file").arg(path()));
        return;
    }
    if (m_intoFolder && !QDir().mkpath(path())) {
        fail(tr("Unable to make the backup folder %1").arg(path()));
        return;
    }
    const auto registry = countingRegistry(*m_driver->blockDeviceRegistry(), [this](size_t bytes) {
        m_fileBytesRead += static_cast<int64_t>(bytes);
        // A read again to confirm (beyond the reads counted) moves the bar no further.
        imageProgress(std::min(m_fileBytesRead, m_fileBytesToRead), m_fileBytesToRead);
    });
    FilesystemManager manager(registry);
    manager.scan();

    struct Listed {
        int32_t position;
        int32_t index;
        FileEntry entry;
    };
    QList<Listed> files;
    QList<int64_t> sizes;
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        BackupFileSystem kept{i, fs->kindName(), fs->isOpen()};
        record.fileSystems << kept;
        if (!kept.readable) {
            const QString why = fs->isDescribed()
                                    ? tr("The %1 on medium %2 did not open").arg(kept.kind).arg(i)
                                    : tr("The device did not describe medium %1").arg(i);
            if (!m_reading.partial) {
                fail(tr("%1: a backup without it would not hold the whole unit, so none was written "
                        "(--partial keeps what can be read)")
                         .arg(why));
                return;
            }
            record.partial = true;
            emit message(tr("%1: it is not in the backup, which is marked partial").arg(why));
            continue;
        }
        int32_t index = 0;
        for (const FileEntry& entry : fs->listFiles()) {
            files << Listed{i, index++, entry};
            sizes << bytesToRead(entry, m_reading.singleRead);
        }
    }
    emit message(tr("Reading files: %1").arg(files.size()));
    beginReading(sizes);
    // What each file is, known from its listing; its bytes go from the unit into the backup file as
    // they are read. Only the settings file (small, and parsed for the unit's identity) is held.
    SettingsFile settingsFile; // read with the other files, parsed by the one reader's rule
    int settingsIndex = -1;
    for (int i = 0; i < files.size(); ++i) {
        const Listed& listed = files[i];
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(listed.position);
        BackupMember m;
        m.position = listed.position;
        m.listed = listed.index;
        m.storedName = listed.entry.name;
        m.typeCode = listed.entry.type;
        if (settingsIndex < 0 && isSettingsFile(listed.entry) && fs->keepsManyTypedFiles()) {
            settingsIndex = i;
            m.role = BackupMember::Role::Settings;
        } else if (standardFileTypeName(m.typeCode, m.type) &&
                   (!fs->keepsManyTypedFiles() || m.typeCode != kSettingsFileType)) {
            m.role = BackupMember::Role::Image;
            m.format = formatOf(m.storedName);
        } else {
            m.role = BackupMember::Role::Kept;
        }
        record.members << m;
    }

    record.created = QDateTime::currentDateTimeUtc();
    record.created.setTime(
        QTime(record.created.time().hour(), record.created.time().minute(), record.created.time().second()));
    // Reads kept on disk until confirmed go beside the backup: the folder it is written to.
    const QString folder = m_intoFolder ? path() : QFileInfo(path()).absolutePath();
    QString readFailure;
    bool stopped = false;
    std::exception_ptr thrown;
    const BackupContents contents = [&](int i, const BackupChunkWriter& write, QString* why) {
        if (stopRequested()) {
            stopped = true;
            return false;
        }
        const Listed& listed = files[i];
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(listed.position);
        m_fileBytesRead = 0;
        m_fileBytesToRead = bytesToRead(listed.entry, m_reading.singleRead);
        startImage(i, UpgradePhase::Reading);
        m_readingFile =
            tr("%1 on medium %2").arg(QString::fromStdString(listed.entry.name)).arg(listed.position);
        QString notice;
        MemberSink member(write);
        try {
            if (i != settingsIndex) {
                readCheckedTo(*fs, listed.entry, m_reading.singleRead, folder, member, &notice);
            } else {
                VectorSink kept;
                readCheckedTo(*fs, listed.entry, m_reading.singleRead, folder, kept, &notice);
                settingsFile.found = true;
                settingsFile.bytes = std::move(kept.bytes);
                settingsFile.settings = modelSettings(record.systemType.type);
                parseSettingsFile(settingsFile);
                // Its chunks carry checksums: contents read once that fail them are read until two
                // reads agree, and kept as the medium holds them.
                if (!settingsFile.parsed && m_reading.singleRead) {
                    settingsFile.bytes =
                        checkedListedSize(listed.entry, fs->readFileConfirmed(listed.entry.numId));
                    settingsFile.settings = modelSettings(record.systemType.type);
                    settingsFile.problem.clear();
                    parseSettingsFile(settingsFile);
                }
                member.take(settingsFile.bytes.data(), settingsFile.bytes.size());
            }
        } catch (const MemberNotWritten&) {
            return false;
        } catch (const FilesystemException& e) {
            readFailure = tr("Unable to read %1 on medium %2: %3")
                              .arg(QString::fromStdString(listed.entry.name))
                              .arg(listed.position)
                              .arg(QString::fromLatin1(e.what()));
            *why = readFailure;
            return false;
        } catch (...) {
            // A line error or time-out ends the run as it would have without the file being written.
            thrown = std::current_exception();
            *why = tr("the unit could not be read");
            return false;
        }
        if (!notice.isEmpty())
            emit message(notice);
        if (i == settingsIndex) {
            if (!settingsFile.parsed)
                emit message(
                    tr("The settings file on medium %1 is damaged (%2): it is backed up as the medium "
                       "holds it")
                        .arg(listed.position)
                        .arg(settingsFile.problem));
            const UnitIdentity unit = settingsFile.identity(record.systemType);
            record.deviceId = unit.deviceId;
            record.mac = unit.mac;
        }
        m_readingFile.clear();
        emit message(tr("File %1/%2 read").arg(i + 1).arg(files.size()));
        return true;
    };
    // An image the settings name (fpga_filename = top.rbf) is named again when the backup is uploaded.
    const auto nameImages = [&]() {
        imagesWritten();
        // Taken when the unit has been read, as the file's members are.
        record.created = QDateTime::currentDateTimeUtc();
        record.created.setTime(QTime(record.created.time().hour(), record.created.time().minute(),
                                     record.created.time().second()));
        if (!settingsFile.found)
            return;
        for (BackupMember& m : record.members) {
            if (m.role != BackupMember::Role::Image)
                continue;
            for (const QString& key : settingsFile.settings->keys()) {
                const QString value = settingText(settingsFile.settings->value(key));
                if (key.endsWith("filename") && value.toStdString() == m.storedName) {
                    m.invariantKey = key;
                    m.invariantValue = value;
                }
            }
        }
    };

    // Units without an identity, or one unit backed up twice within a second, get the same name, and
    // fleet's processes back up into one folder at once: the file claims the next free "-N" as a whole.
    // In a folder the name needs the unit, known once the settings file is read: it is settled when
    // the file is complete.
    QString error, written;
    const bool ok =
        m_intoFolder ? writeStreamedBackupFile(QDir(path()).filePath("backup.fw"), record, contents, &error,
                                               station::TakenName::NextFree, &written, nameImages,
                                               [&] {
                                                   return QDir(path()).filePath(backupFileName(
                                                       record.systemType, record.unitName(), record.created));
                                               })
                     : writeStreamedBackupFile(path(), record, contents, &error, station::TakenName::Refuse,
                                               &written, nameImages);
    // failureText() names the file whose read the error stopped.
    if (thrown)
        std::rethrow_exception(thrown);
    m_readingFile.clear();
    if (stopped)
        return;
    if (!readFailure.isEmpty()) {
        fail(readFailure);
        return;
    }
    if (!ok) {
        fail(tr("Unable to write the backup: %1").arg(error));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_pathLock);
        m_path = written;
    }
    if (!m_reading.signingKey.isEmpty()) {
        // A signature left by a backup of the same name that is gone belongs to nothing: replaced.
        signing::Signer signer;
        if (!signing::signFile(written, m_reading.signingKey, QString(), signing::signaturePath(written),
                               &error, signing::PassPhrase::Refuse, station::TakenName::Replace, &signer)) {
            fail(tr("The backup %1 was written but cannot be signed: %2").arg(written, error));
            return;
        }
        emit message(
            tr("Backup signed by %1 (SHA-256 fingerprint %2)").arg(signer.subject, signer.fingerprintText()));
    }
    m_record = record;
    emit message(tr("Backup of %1 written to %2").arg(record.unitText(), path()));
    succeed(tr("Backup written: %1").arg(path()), record.partial);
}
