#include "tasks/deviceinventory.h"

#include "device/blockdeviceregistry.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "settings/devicesettings.h"
#include "settings/devicesettingsexception.h"
#include "storage/filesystemmanager.h"
#include "tasks/taskcommon.h"
#include "tolvekio/bytereader.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QVariant>

namespace {

QString settingText(const QVariant& value) {
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        QStringList pairs;
        for (const char byte : bytes)
            pairs << QString("%1").arg(static_cast<uint8_t>(byte), 2, 16, QChar('0'));
        return pairs.join(':');
    }
    // Text chunks keep their terminating zeros; the operator reads the text.
    QString text = value.toString();
    while (text.endsWith(QChar('\0')))
        text.chop(1);
    return text;
}

void readSettings(DeviceInventory& inventory, FilesystemManager& manager) {
    for (const DeviceInventory::FileSystem& fs : inventory.fileSystems) {
        for (const FileEntry& entry : fs.files) {
            if (entry.name != kSettingsFileName || entry.type != kSettingsFileType)
                continue;
            inventory.settingsFound = true;
            const std::vector<uint8_t> bytes = manager.fileSystemAt(fs.position)->readFile(entry.numId);
            auto settings = QSharedPointer<DeviceSettings>::create();
            // The model's chunk kinds give the values names; without them every chunk stays raw.
            if (const auto context = DeviceContextFactory().create(inventory.systemType.type))
                context->configurator()->registerChunks(settings);
            // A damaged file is what the operator should learn about, not the end of the listing.
            try {
                settings->parse(bytes);
            } catch (const DeviceSettingsException& e) {
                inventory.settingsProblem = QString::fromLocal8Bit(e.what());
            } catch (const tolvekio::StreamEndException& e) {
                inventory.settingsProblem = QString::fromLocal8Bit(e.what());
            }
            if (!inventory.settingsProblem.isEmpty())
                logMessage(LOG_WARNING, "Settings file not understood: %s",
                           inventory.settingsProblem.toLocal8Bit().constData());
            for (const QString& key : settings->keys())
                inventory.settings.append({key, settingText(settings->value(key))});
            return;
        }
    }
}

} // namespace

DeviceInventory readDeviceInventory(const QSharedPointer<L2blDriver>& driver, InventoryDepth depth) {
    DeviceInventory inventory;
    inventory.systemType = driver->systemType();
    inventory.secure = driver->isSecureBootloader();
    std::shared_ptr<BlockDeviceRegistry> registry = driver->blockDeviceRegistry();
    for (const auto& [index, device] : registry->entries())
        inventory.media.append({index, device->mediumType(), device->blockSize(), device->blockCount()});
    if (inventory.secure)
        return inventory;
    FilesystemManager manager(registry);
    manager.scan();
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
        std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        DeviceInventory::FileSystem entry;
        entry.position = i;
        entry.kind = filesystemKindName(fs->filesystemType());
        entry.readable = fs->isOpen();
        if (entry.readable)
            entry.files = fs->listFiles();
        inventory.fileSystems.append(entry);
    }
    if (depth == InventoryDepth::WithSettings) {
        inventory.settingsRead = true;
        readSettings(inventory, manager);
    }
    return inventory;
}

DeviceInventory runningDeviceInventory(const RpuDriver& driver) {
    DeviceInventory inventory;
    inventory.systemType = driver.systemType();
    inventory.running = true;
    return inventory;
}

QStringList DeviceInventory::describe() const {
    QStringList lines;
    lines << QString("system type: %1/%2").arg(systemType.type).arg(systemType.subtype);
    if (running) {
        // The remote-programming service shows no media: what it runs is replaced as a whole.
        lines << "running device: remote-programming service";
        return lines;
    }
    lines << QString("secure bootloader: %1").arg(secure ? "yes" : "no");
    for (const Medium& medium : media)
        lines << QString("medium %1: type 0x%2, block size %3, blocks %4")
                     .arg(medium.index)
                     .arg(medium.type, 8, 16, QChar('0'))
                     .arg(medium.blockSize)
                     .arg(medium.blockCount);
    for (const FileSystem& fs : fileSystems) {
        if (!fs.readable) {
            lines << QString("file system %1: %2, not readable").arg(fs.position).arg(fs.kind);
            continue;
        }
        lines << QString("file system %1: %2").arg(fs.position).arg(fs.kind);
        for (const FileEntry& entry : fs.files)
            lines << QString("  %1  type=%2 size=%3 capacity=%4")
                         .arg(QString::fromStdString(entry.name))
                         .arg(entry.type)
                         .arg(entry.size)
                         .arg(entry.capacity);
    }
    if (!settingsRead)
        return lines;
    if (!settingsFound) {
        lines << "settings: no settings file on the device";
        return lines;
    }
    lines << "settings:";
    for (const Setting& setting : settings)
        lines << QString("  %1 = %2").arg(setting.name, setting.value);
    if (!settingsProblem.isEmpty())
        lines << "  not understood: " + settingsProblem;
    return lines;
}
