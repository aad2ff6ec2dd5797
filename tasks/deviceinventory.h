#pragma once
// What a connected bootloader holds, read without writing anything: its identity, its media, the file
// systems on them with their files, and (when asked for) the unit's settings. The command line's info
// and the window's device dialog show it in the same words (describe()).

#include "device/systemtype.h"
#include "l2bl/l2bldriver.h"
#include "rpu/rpudriver.h"
#include "storage/filesystem.h"
#include "tasks/connectedunit.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

struct DeviceInventory {
    struct Medium {
        uint32_t index = 0; // the device's own number of the medium
        uint32_t type = 0;  // the type word of the media list
        uint32_t blockSize = 0;
        uint32_t blockCount = 0;
    };
    struct FileSystem {
        int32_t position = 0;  // in the list of file systems: what a manifest's media number names
        QString kind;          // "SFS", "CodeA", "Onefile", ...
        bool readable = false; // it opened; `files` is empty otherwise
        std::vector<FileEntry> files;
    };
    struct Setting {
        QString name;
        QString value; // text without its terminating zeros; bytes (a MAC address) as hexadecimal pairs
                       // joined by ':'
    };

    SystemType systemType;
    bool secure = false;
    bool running = false;          // a running device's service: its identity only
    QList<Medium> media;           // in the order the device listed them
    QList<FileSystem> fileSystems; // none for a secure bootloader: the tool reads nothing there
    // The unit's settings file, when it was asked for: found (and parsed) or not, its values sorted by
    // name, and why it could not be read when it was found but not understood.
    bool settingsRead = false; // they were asked for
    bool settingsFound = false;
    QList<Setting> settings;
    QString settingsProblem;

    // The inventory in operator lines: identity, media, file systems with their files, and the
    // settings when they were read.
    QStringList describe() const;
};

enum class InventoryDepth {
    WithoutSettings, // identity, media and file systems: directory reads only
    WithSettings,    // ... and the unit's settings file, read and parsed
};

// Reads the inventory of `unit`: a bootloader's as below (over the unit's file systems, scanned
// anew), a running device's identity. What both front ends show.
DeviceInventory readDeviceInventory(ConnectedUnit& unit, InventoryDepth depth);

// Reads the inventory of the bootloader behind `driver` (initialized). Sends only reads: the file
// systems' headers and tables and, with InventoryDepth::WithSettings, the settings file's blocks.
// Transport errors, time-outs and errors of a file system's contents propagate; a settings file that
// cannot be parsed is reported in `settingsProblem`.
DeviceInventory readDeviceInventory(const QSharedPointer<L2blDriver>& driver, InventoryDepth depth);

// What a running device's service told about itself on connecting (its identity). No device traffic.
DeviceInventory runningDeviceInventory(const RpuDriver& driver);
