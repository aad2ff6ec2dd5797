#include "tasks/backuptask.h"

#include "device/blockdeviceregistry.h"
#include "log/log.h"
#include "settings/devicesettings.h"
#include "signing/filesigner.h"
#include "tasks/taskcommon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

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
    if (dot <= 0 || dot == name.size() - 1)
        return QString();
    return name.mid(dot + 1).toLower();
}

uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    return backupCrc32(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
}

// The bytes readChecked() reads of `entry` when every read agrees: twice the contents unless they
// carry a CRC-32 or are read once.
int64_t bytesToRead(const FileEntry& entry, bool singleRead) {
    return static_cast<int64_t>(entry.size) * (singleRead || entry.crc32 ? 1 : 2);
}

// Reads a listed file (as long as it is listed) so that a damaged answer the packet checksum cannot
// see never reaches the backup: contents the file system records a CRC-32 for are checked against
// it, and read until two reads agree when they differ from it; the rest is read until two reads
// agree, or once with `singleRead`. `notice` gets what the operator should know of contents that
// read the same each time and still differ from their CRC-32 (the medium holds them so).
std::vector<uint8_t> readChecked(Filesystem& fs, const FileEntry& entry, bool singleRead, QString* notice) {
    if (entry.size == 0)
        return {};
    if (entry.crc32) {
        std::vector<uint8_t> bytes = checkedListedSize(entry, fs.readFile(entry.numId));
        if (crcOf(bytes) == *entry.crc32)
            return bytes;
        bytes = checkedListedSize(entry, fs.readFileConfirmed(entry.numId));
        if (crcOf(bytes) != *entry.crc32)
            *notice = QObject::tr("%1 does not match the CRC-32 its medium records for it, the same on every "
                                  "read: it is backed up as the medium holds it")
                          .arg(QString::fromStdString(entry.name));
        return bytes;
    }
    return checkedListedSize(entry,
                             singleRead ? fs.readFile(entry.numId) : fs.readFileConfirmed(entry.numId));
}

} // namespace

std::shared_ptr<BlockDeviceRegistry> countingRegistry(const BlockDeviceRegistry& registry,
                                                      std::function<void(size_t)> onRead) {
    auto counting = std::make_shared<BlockDeviceRegistry>();
    for (const auto& [index, device] : registry.entries())
        counting->addDevice(index, std::make_shared<CountingBlockDevice>(device, onRead));
    return counting;
}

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
    SettingsFile settingsFile; // read with the other files, parsed by the one reader's rule
    for (int i = 0; i < files.size(); ++i) {
        if (stopRequested())
            return;
        const Listed& listed = files[i];
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(listed.position);
        m_fileBytesRead = 0;
        m_fileBytesToRead = bytesToRead(listed.entry, m_reading.singleRead);
        startImage(i, UpgradePhase::Reading);
        std::vector<uint8_t> bytes;
        m_readingFile =
            tr("%1 on medium %2").arg(QString::fromStdString(listed.entry.name)).arg(listed.position);
        QString notice;
        try {
            bytes = readChecked(*fs, listed.entry, m_reading.singleRead, &notice);
        } catch (const FilesystemException& e) {
            fail(tr("Unable to read %1 on medium %2: %3")
                     .arg(QString::fromStdString(listed.entry.name))
                     .arg(listed.position)
                     .arg(QString::fromLatin1(e.what())));
            return;
        }

        BackupMember m;
        m.position = listed.position;
        m.listed = listed.index;
        m.storedName = listed.entry.name;
        m.typeCode = listed.entry.type;
        m.bytes = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        const bool settings =
            !settingsFile.found && isSettingsFile(listed.entry) && fs->keepsManyTypedFiles();
        if (!notice.isEmpty())
            emit message(notice);
        if (settings) {
            settingsFile.found = true;
            settingsFile.bytes = bytes;
            settingsFile.settings = modelSettings(record.systemType.type);
            parseSettingsFile(settingsFile);
            // Its chunks carry checksums: contents read once that fail them are read until two reads
            // agree, and kept as the medium holds them.
            if (!settingsFile.parsed && m_reading.singleRead) {
                bytes = checkedListedSize(listed.entry, fs->readFileConfirmed(listed.entry.numId));
                m.bytes =
                    QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
                settingsFile.bytes = bytes;
                settingsFile.settings = modelSettings(record.systemType.type);
                settingsFile.problem.clear();
                parseSettingsFile(settingsFile);
            }
            if (!settingsFile.parsed)
                emit message(
                    tr("The settings file on medium %1 is damaged (%2): it is backed up as the medium "
                       "holds it")
                        .arg(listed.position)
                        .arg(settingsFile.problem));
            m.role = BackupMember::Role::Settings;
            const UnitIdentity unit = settingsFile.identity(record.systemType);
            record.deviceId = unit.deviceId;
            record.mac = unit.mac;
        } else if (standardFileTypeName(m.typeCode, m.type) &&
                   (!fs->keepsManyTypedFiles() || m.typeCode != kSettingsFileType)) {
            m.role = BackupMember::Role::Image;
            m.format = formatOf(m.storedName);
        } else {
            m.role = BackupMember::Role::Kept;
        }
        m_readingFile.clear();
        record.members << m;
        emit message(tr("File %1/%2 read").arg(i + 1).arg(files.size()));
    }
    imagesWritten();

    // An image the settings name (fpga_filename = top.rbf) is named again when the backup is uploaded.
    if (settingsFile.found) {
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
    }

    record.created = QDateTime::currentDateTimeUtc();
    record.created.setTime(
        QTime(record.created.time().hour(), record.created.time().minute(), record.created.time().second()));
    // Units without an identity, or one unit backed up twice within a second, get the same name, and
    // fleet's processes back up into one folder at once: the file claims the next free "-N" as a whole.
    const QString target =
        m_intoFolder
            ? QDir(path()).filePath(backupFileName(record.systemType, record.unitName(), record.created))
            : path();
    QString error, written;
    if (!writeBackupFile(target, record, &error,
                         m_intoFolder ? station::TakenName::NextFree : station::TakenName::Refuse,
                         &written)) {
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
