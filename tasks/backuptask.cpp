#include "tasks/backuptask.h"

#include "device/blockdeviceregistry.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "settings/devicesettings.h"
#include "settings/devicesettingsexception.h"
#include "tasks/taskcommon.h"
#include "tolvekio/bytereader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

QString textOf(const QVariant& value) {
    QString text = value.toString();
    while (text.endsWith(QChar('\0')))
        text.chop(1);
    return text;
}

} // namespace

UnitIdentity identityFromSettings(const std::vector<uint8_t>& bytes, int32_t systemType) {
    UnitIdentity unit;
    unit.settingsFound = true;
    auto settings = QSharedPointer<DeviceSettings>::create();
    if (const auto context = DeviceContextFactory().create(systemType))
        context->configurator()->registerChunks(settings);
    try {
        settings->parse(bytes);
    } catch (const DeviceSettingsException& e) {
        logMessage(LOG_WARNING, "Settings file not understood: %s", e.what());
    } catch (const tolvekio::StreamEndException& e) {
        logMessage(LOG_WARNING, "Settings file not understood: %s", e.what());
    }
    unit.deviceId = settings->value("device_id").toUInt();
    unit.mac = settings->value("ethernet/mac").toByteArray();
    return unit;
}

UnitIdentity readUnitIdentity(FilesystemManager& manager, int32_t systemType) {
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        if (!fs->isOpen())
            continue;
        for (const FileEntry& entry : fs->listFiles())
            if (entry.name == kSettingsFileName && entry.type == kSettingsFileType)
                return identityFromSettings(readListedFile(*fs, entry), systemType);
    }
    return UnitIdentity();
}

std::vector<uint8_t> readListedFile(Filesystem& fs, const FileEntry& entry) {
    if (entry.size == 0)
        return {};
    std::vector<uint8_t> bytes = fs.readFile(entry.numId);
    if (bytes.size() != entry.size)
        throw FilesystemException(QString("%1 is listed with %2 bytes, but %3 were read")
                                      .arg(QString::fromStdString(entry.name))
                                      .arg(entry.size)
                                      .arg(bytes.size())
                                      .toStdString());
    return bytes;
}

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

BackupTask::BackupTask(QSharedPointer<L2blDriver> driver, QString path, QObject* parent)
    : UpgradeTask(parent), m_driver(std::move(driver)), m_path(std::move(path)) {}

QString BackupTask::path() const {
    std::lock_guard<std::mutex> guard(m_pathLock);
    return m_path;
}

void BackupTask::flow() {
    BackupRecord record;
    record.systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", record.systemType.type, record.systemType.subtype);
    if (m_driver->isSecureBootloader()) {
        fail(tr("A secure bootloader cannot read its files back: it cannot be backed up"));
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
        imageProgress(m_fileBytesRead, m_fileBytesToRead);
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
        BackupFileSystem kept{i, filesystemKindName(fs->filesystemType()), fs->isOpen()};
        record.fileSystems << kept;
        if (!kept.readable) {
            emit message(
                tr("The %1 on medium %2 did not open: it is not in the backup").arg(kept.kind).arg(i));
            continue;
        }
        int32_t index = 0;
        for (const FileEntry& entry : fs->listFiles()) {
            files << Listed{i, index++, entry};
            sizes << entry.size;
        }
    }
    emit message(tr("Reading files: %1").arg(files.size()));
    beginImageSizes(sizes);
    bool settingsFound = false;
    for (int i = 0; i < files.size(); ++i) {
        if (stopRequested())
            return;
        const Listed& listed = files[i];
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(listed.position);
        m_fileBytesRead = 0;
        m_fileBytesToRead = listed.entry.size;
        startImage(i, UpgradePhase::Reading);
        std::vector<uint8_t> bytes;
        try {
            bytes = readListedFile(*fs, listed.entry);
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
        const bool settings = !settingsFound && listed.entry.name == kSettingsFileName &&
                              listed.entry.type == kSettingsFileType &&
                              fs->filesystemType() == kFilesystemSfs;
        if (settings) {
            settingsFound = true;
            m.role = BackupMember::Role::Settings;
            const UnitIdentity unit = identityFromSettings(bytes, record.systemType.type);
            record.deviceId = unit.deviceId;
            record.mac = unit.mac;
        } else if (standardFileTypeName(m.typeCode, m.type) &&
                   (fs->filesystemType() != kFilesystemSfs || m.typeCode != kSettingsFileType)) {
            m.role = BackupMember::Role::Image;
            m.format = formatOf(m.storedName);
        } else {
            m.role = BackupMember::Role::Kept;
        }
        record.members << m;
        emit message(tr("File %1/%2 read").arg(i + 1).arg(files.size()));
    }
    imagesWritten();

    // An image the settings name (fpga_filename = top.rbf) is named again when the backup is uploaded.
    for (const BackupMember& s : record.members) {
        if (s.role != BackupMember::Role::Settings)
            continue;
        auto settings = QSharedPointer<DeviceSettings>::create();
        if (const auto context = DeviceContextFactory().create(record.systemType.type))
            context->configurator()->registerChunks(settings);
        try {
            settings->parse(std::vector<uint8_t>(s.bytes.begin(), s.bytes.end()));
        } catch (const std::exception&) {
            // Logged when the identity was read; the names are then simply not known.
        }
        for (BackupMember& m : record.members) {
            if (m.role != BackupMember::Role::Image)
                continue;
            for (const QString& key : settings->keys()) {
                if (key.endsWith("filename") && textOf(settings->value(key)).toStdString() == m.storedName) {
                    m.invariantKey = key;
                    m.invariantValue = textOf(settings->value(key));
                }
            }
        }
    }

    record.created = QDateTime::currentDateTimeUtc();
    record.created.setTime(
        QTime(record.created.time().hour(), record.created.time().minute(), record.created.time().second()));
    if (m_intoFolder) {
        // Units without an identity, or one unit backed up twice within a second, would get the same
        // name, and fleet's processes back up into one folder at once: each claims its name by
        // creating the name's ".part" file exclusively, and takes the next free "-N" when it is taken.
        const QString base = backupFileName(record.systemType, record.unitName(), record.created).chopped(3);
        QString chosen;
        for (int n = 1; n <= 999 && chosen.isEmpty(); ++n) {
            const QString candidate =
                QDir(path()).filePath(n == 1 ? base + ".fw" : QString("%1-%2.fw").arg(base).arg(n));
            QFile claim(candidate + ".part");
            if (QFileInfo::exists(candidate) || !claim.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                continue;
            // Another process may have finished this name between the two looks: its ".part" is
            // renamed to the name in one step, so once the claim holds, the name's absence is sure.
            if (QFileInfo::exists(candidate))
                claim.remove();
            else
                chosen = candidate;
        }
        if (chosen.isEmpty()) {
            fail(tr("Unable to write the backup: no free name for %1 in %2").arg(base + ".fw", path()));
            return;
        }
        std::lock_guard<std::mutex> guard(m_pathLock);
        m_path = chosen;
    }
    QString error;
    if (!writeBackupFile(path(), record, &error)) {
        fail(tr("Unable to write the backup: %1").arg(error));
        return;
    }
    m_record = record;
    emit message(tr("Backup of %1 written to %2").arg(record.unitText(), path()));
    succeed();
}
