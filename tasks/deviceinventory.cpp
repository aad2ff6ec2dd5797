/*
 * Takes a snapshot of a connected unit and turns it into text lines. readDeviceInventory() fills
 * in what the driver knows, then, if the unit can be read back, the file systems of a fresh scan
 * and on request the settings. describe() works from the filled structure alone and sends nothing
 * to the device. The flags for running, secure and settings read tell it how far the reading went.
 */
#include "tasks/deviceinventory.h"

#include "device/blockdeviceregistry.h"
#include "storage/filesystemmanager.h"
#include "tasks/connectedunit.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QVariant>

DeviceInventory readDeviceInventory(ConnectedUnit& unit, InventoryDepth depth) {
    // A unit without a bootloader must have a remote driver, since it is dereferenced here.
    if (!unit.isBootloader())
        return runningDeviceInventory(*unit.remote());
    const QSharedPointer<L2blDriver> driver = unit.bootloader();
    DeviceInventory inventory;
    inventory.systemType = driver->systemType();
    inventory.secure = driver->isSecureBootloader();
    // Taken from the registry and not from a scan, so a secure bootloader's media are listed too.
    for (const auto& [index, device] : driver->blockDeviceRegistry()->entries())
        inventory.media.append({index, device->mediumType(), device->blockSize(), device->blockCount()});
    // What the tool cannot read back it does not read at all.
    if (!unit.canReadBack())
        return inventory;
    // Read anew: what an operation wrote since is what the inventory shows.
    const std::shared_ptr<FilesystemManager> manager = unit.fileSystems(true);
    for (int32_t i = 0; i < manager->fileSystemCount(); ++i) {
        std::shared_ptr<Filesystem> fs = manager->fileSystemAt(i);
        DeviceInventory::FileSystem entry;
        entry.position = i;
        entry.kind = fs->kindName();
        entry.readable = fs->isOpen();
        // A file system that did not open is not asked for its files, but it keeps its place in
        // the list.
        if (entry.readable)
            entry.files = fs->listFiles();
        inventory.fileSystems.append(entry);
    }
    if (depth == InventoryDepth::WithSettings) {
        inventory.settingsRead = true;
        // Called without a rescan, so it uses the scan made above and the media are not scanned
        // twice.
        const SettingsFile file = unit.settingsFile();
        inventory.settingsFound = file.found;
        inventory.settingsProblem = file.problem;
        // A damaged file yields both its problem and the values parsed before the damage; with no
        // file the loop runs zero times.
        for (const QString& key : file.settings->keys())
            inventory.settings.append({key, settingText(file.settings->value(key))});
    }
    return inventory;
}

// The unit lives for this call only, so its scan is not kept for a later one.
DeviceInventory readDeviceInventory(const QSharedPointer<L2blDriver>& driver, InventoryDepth depth) {
    ConnectedUnit unit(driver);
    return readDeviceInventory(unit, depth);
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
    // The type is padded to eight hexadecimal digits: 26 prints as 0x0000001a.
    for (const Medium& medium : media)
        lines << QString("medium %1: type 0x%2, block size %3, blocks %4")
                     .arg(medium.index)
                     .arg(medium.type, 8, 16, QChar('0'))
                     .arg(medium.blockSize)
                     .arg(medium.blockCount);
    for (const FileSystem& fs : fileSystems) {
        // Said outright, so that an unreadable file system is not mistaken for an empty one.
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
    // Settings that were not asked for, or could not be, add no line at all; a search that found
    // no file is reported below.
    if (!settingsRead)
        return lines;
    if (!settingsFound) {
        lines << "settings: no settings file on the device";
        return lines;
    }
    lines << "settings:";
    for (const Setting& setting : settings)
        lines << QString("  %1 = %2").arg(setting.name, setting.value);
    // Comes after the values, which may be just the part before the damage.
    if (!settingsProblem.isEmpty())
        lines << "  not understood: " + settingsProblem;
    return lines;
}
