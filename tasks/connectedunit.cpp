/*
 * Reads a unit's settings file into named values and answers what the unit can do. A ConnectedUnit
 * holds one of two drivers, and canReadBack() is the gate that the backup, restore and file system
 * calls pass through. Control runs from identity() through settingsFile() and fileSystems() to the
 * scan, then back through readSettingsFile() and parseSettingsFile(). The scan is shared by later
 * calls until a rescan is asked for or mediaWritten() marks it stale. A transport or size error
 * leaves as an exception, while a parse error stays in the SettingsFile as text.
 */
#include "tasks/connectedunit.h"

#include "bundle/backupfile.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "settings/devicesettingsexception.h"
#include "storage/filesystemexception.h"
#include "tasks/taskcommon.h"
#include "tolvekio/bytereader.h"

#include <QObject>
#include <QStringList>

UnitIdentity SettingsFile::identity(const SystemType& systemType) const {
    UnitIdentity unit;
    unit.systemType = systemType.type;
    unit.subtype = systemType.subtype;
    unit.settingsFound = found;
    if (!found)
        return unit;
    // An id that is missing or no number converts to 0, which describeIdentity() takes as no id.
    unit.deviceId = settings->value("device_id").toUInt();
    unit.mac = settings->value("ethernet/mac").toByteArray();
    return unit;
}

std::vector<uint8_t> readListedFile(Filesystem& fs, const FileEntry& entry) {
    // The device is not asked at all for an empty entry.
    if (entry.size == 0)
        return {};
    return checkedListedSize(entry, fs.readFile(entry.numId));
}

std::vector<uint8_t> checkedListedSize(const FileEntry& entry, std::vector<uint8_t> bytes) {
    // Shorter and longer reads both fail: an entry listed with 100 bytes throws at 96 and at 128.
    if (bytes.size() != entry.size)
        throw FilesystemException(QString("%1 is listed with %2 bytes, but %3 were read")
                                      .arg(QString::fromStdString(entry.name))
                                      .arg(entry.size)
                                      .arg(bytes.size())
                                      .toStdString());
    return bytes;
}

// Both must match: a file of the same name with another type is passed over.
bool isSettingsFile(const FileEntry& entry) {
    return entry.name == kSettingsFileName && entry.type == kSettingsFileType;
}

QSharedPointer<DeviceSettings> modelSettings(int32_t systemType) {
    auto settings = QSharedPointer<DeviceSettings>::create();
    // The model's chunk kinds give the values names; without them every chunk stays raw.
    if (const auto context = DeviceContextFactory().create(systemType))
        context->configurator()->registerChunks(settings);
    return settings;
}

void parseSettingsFile(SettingsFile& file) {
    // Made here when missing, so that callers may read the settings without a null check.
    if (!file.settings)
        file.settings = QSharedPointer<DeviceSettings>::create();
    // A damaged file is for the operator to learn of; what was parsed before the damage is kept.
    const auto unreadable = [&](const char* why) {
        return QObject::tr("Settings file %1 on medium %2 is unreadable: %3")
            .arg(QString::fromStdString(file.entry.name))
            .arg(file.position)
            .arg(QString::fromLatin1(why));
    };
    // Only these two exceptions count as damage; anything else propagates. The flag is set after
    // parse() returns, so a throw skips it.
    try {
        file.settings->parse(file.bytes);
        file.parsed = true;
    } catch (const DeviceSettingsException& e) {
        file.problem = unreadable(e.what());
    } catch (const tolvekio::StreamEndException& e) {
        file.problem = unreadable(e.what());
    }
    if (!file.parsed)
        logMessage(LOG_WARNING, "Settings file not understood: %s", file.problem.toLocal8Bit().constData());
}

SettingsFile readSettingsFile(FilesystemManager& manager, const QSharedPointer<DeviceSettings>& settings) {
    SettingsFile file;
    file.settings = settings ? settings : QSharedPointer<DeviceSettings>::create();
    // The break leaves just the inner loop; the test on `found` ends the outer one. With a match
    // on file systems 0 and 2, position 0 is kept and 2 is never listed.
    for (int32_t i = 0; i < manager.fileSystemCount() && !file.found; ++i) {
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        for (const FileEntry& listed : fs->listFiles()) {
            if (isSettingsFile(listed)) {
                file.found = true;
                file.position = i;
                file.fs = fs;
                file.entry = listed;
                break;
            }
        }
    }
    // Here the position is still -1 and the settings hold whatever the caller passed in.
    if (!file.found)
        return file;
    // Read until two reads agree: the file is written back as read, with a few values changed, and an
    // error the packet checksum cannot see must not become the unit's settings.
    file.bytes = file.entry.size == 0 ? std::vector<uint8_t>() : file.fs->readFileConfirmed(file.entry.numId);
    // Checked before parsing, so a wrong length ends the read with an exception instead of showing
    // up as a parse problem.
    if (file.bytes.size() != file.entry.size)
        throw FilesystemException(QString("%1 is listed with %2 bytes, but %3 were read")
                                      .arg(QString::fromStdString(file.entry.name))
                                      .arg(file.entry.size)
                                      .arg(file.bytes.size())
                                      .toStdString());
    parseSettingsFile(file);
    return file;
}

SettingsFile readSettingsFile(FilesystemManager& manager, int32_t systemType) {
    // The chunk kinds have to be registered before the parse, which is when they are used.
    return readSettingsFile(manager, modelSettings(systemType));
}

QString settingText(const QVariant& value) {
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        QStringList pairs;
        // The cast keeps a byte such as 0xFE at 254, printed as "fe", where a signed char would be
        // negative. The width of 2 turns 0x0A into "0a".
        for (const char byte : bytes)
            pairs << QString("%1").arg(static_cast<uint8_t>(byte), 2, 16, QChar('0'));
        return pairs.join(':');
    }
    QString text = value.toString();
    // Only zeros at the end go: "ab" followed by two zeros becomes "ab", a zero between letters
    // stays, and a text of nothing but zeros becomes empty.
    while (text.endsWith(QChar('\0')))
        text.chop(1);
    return text;
}

// Goes through a BackupRecord so that the name follows the same rule as a backup's own.
QString unitName(const UnitIdentity& unit) {
    BackupRecord named;
    named.deviceId = unit.deviceId;
    named.mac = unit.mac;
    return named.unitName();
}

QString describeIdentity(const UnitIdentity& unit) {
    QStringList words;
    // Every part needs `known`, so a unit without it is described as unknown even if other fields
    // are filled.
    if (unit.known && unit.systemType >= 0)
        words << QObject::tr("system type %1/%2").arg(unit.systemType).arg(unit.subtype);
    if (unit.known && unit.deviceId != 0)
        words << QObject::tr("device id %1").arg(unit.deviceId);
    // At most the first six bytes are shown: an eight-byte value 02 00 00 00 12 67 00 00 reads
    // 02:00:00:00:12:67.
    if (unit.known && !unit.mac.isEmpty())
        words << QObject::tr("MAC %1").arg(QString::fromLatin1(unit.mac.left(6).toHex(':')));
    return words.isEmpty() ? QObject::tr("an unknown unit") : words.join(", ");
}

// Each constructor leaves the other driver null, and that null is how the methods tell the two
// kinds of unit apart.
ConnectedUnit::ConnectedUnit(QSharedPointer<L2blDriver> bootloader) : m_bootloader(std::move(bootloader)) {}

ConnectedUnit::ConnectedUnit(std::shared_ptr<RpuDriver> remote) : m_remote(std::move(remote)) {}

SystemType ConnectedUnit::systemType() const {
    if (m_bootloader)
        return m_bootloader->systemType();
    return m_remote ? m_remote->systemType() : SystemType();
}

QString ConnectedUnit::describe() const {
    const SystemType type = systemType();
    if (m_remote)
        return QObject::tr("running device, system type %1/%2").arg(type.type).arg(type.subtype);
    return QObject::tr("system type %1/%2, %3 bootloader")
        .arg(type.type)
        .arg(type.subtype)
        .arg(m_bootloader && m_bootloader->isSecureBootloader() ? QObject::tr("secure")
                                                                : QObject::tr("standard"));
}

// The null test must come before the question to the bootloader. A yes therefore also means that
// m_bootloader is set, which fileSystems() relies on.
Capability ConnectedUnit::canReadBack() const {
    if (m_remote)
        return Capability::no(
            QObject::tr("A running device cannot read its files back: connect to its bootloader"));
    if (!m_bootloader)
        return Capability::no(QObject::tr("Unknown mode"));
    if (m_bootloader->isSecureBootloader())
        return Capability::no(QObject::tr("A secure bootloader cannot read its files back"));
    return Capability::yes();
}

Capability ConnectedUnit::canBackUp() const {
    const Capability readBack = canReadBack();
    // The ending is added for a bootloader only, as in "A secure bootloader cannot read its files
    // back: it cannot be backed up". The running device's sentence already ends in advice after a
    // colon and is passed on unchanged.
    if (!readBack && m_bootloader)
        return Capability::no(readBack.why + QObject::tr(": it cannot be backed up"));
    return readBack;
}

Capability ConnectedUnit::canRestore() const {
    const Capability readBack = canReadBack();
    if (!readBack && m_bootloader)
        return Capability::no(readBack.why + QObject::tr(": a backup cannot be restored onto it"));
    return readBack;
}

// Shares ownership of the file systems, so the destructor can still reach them after a rescan has
// replaced the manager. File systems from such a later scan do not get the listener.
ListeningToWrites::ListeningToWrites(const FilesystemManager& manager, ProgressListener* listener) {
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
        if (const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i)) {
            fs->setProgressListener(listener);
            m_fileSystems.push_back(fs);
        }
    }
}

// Sets null and does not put back an earlier listener, so two of these over the same file systems
// must not overlap. The listener has to outlive this object.
ListeningToWrites::~ListeningToWrites() {
    for (const std::shared_ptr<Filesystem>& fs : m_fileSystems)
        fs->setProgressListener(nullptr);
}

std::shared_ptr<FilesystemManager> ConnectedUnit::fileSystems(bool rescan) {
    if (!canReadBack())
        return nullptr;
    if (!m_fileSystems || rescan || m_stale) {
        // Kept only once it is whole: a scan that a time-out ended is tried again by the next caller.
        auto scanned = std::make_shared<FilesystemManager>(m_bootloader->blockDeviceRegistry());
        scanned->scan();
        // Reached only if scan() did not throw; otherwise the previous scan and the stale mark
        // both stay as they were. Callers still holding the old manager keep it alive.
        m_fileSystems = std::move(scanned);
        m_stale = false;
    }
    return m_fileSystems;
}

SettingsFile ConnectedUnit::settingsFile(bool rescan) {
    const std::shared_ptr<FilesystemManager> manager = fileSystems(rescan);
    // The empty container lets callers walk the keys as they would for a real file.
    if (!manager) {
        SettingsFile none;
        none.settings = QSharedPointer<DeviceSettings>::create();
        return none;
    }
    return readSettingsFile(*manager, systemType().type);
}

UnitIdentity ConnectedUnit::identity(bool rescan) {
    UnitIdentity unit = settingsFile(rescan).identity(systemType());
    // Set even when no settings file was found; the identity then rests on the system type alone.
    unit.known = true;
    return unit;
}
