#pragma once
// One standard bootloader upgrade, worked out before anything is written: each image's step (the
// file system it goes to and the placement that file system made for it), the settings file as it
// will be rewritten, and the first reason the upgrade cannot go ahead. Task carries the steps out
// and reads them back; the dry run describes them. Both build them here, so they cannot differ.
//
// Building reads the device (the settings file, the tables the file systems place by) and the
// bundle's images; it never writes. Placements are made on planning copies of the file systems,
// each counting the steps before it as written.

#include "bundle/bytesource.h"
#include "bundle/filedescriptor.h"
#include "bundle/genericbundle.h"
#include "device/systemtype.h"
#include "settings/devicesettings.h"
#include "storage/bytesink.h"
#include "storage/filesystemmanager.h"
#include "storage/placement.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

struct ImageStep {
    FileDescriptor file;
    ByteSource bytes;               // the image, streamed from the bundle when written and when read back
    int32_t position = -1;          // the manifest's media number: a place in the file system list
    std::shared_ptr<Filesystem> fs; // the file system there (the one to write); empty when none
    int32_t code = -1;              // the file type code of the manifest's type; -1 when unknown
    Placement placement;            // made by `fs` (a planning copy of it) after the steps before
    QString problem;                // why it cannot be written, for the operator; empty when it can

    bool writable() const { return problem.isEmpty(); }
    // Whether this step writes the file an `earlier` step wrote: the same medium, and the same type
    // where the medium holds many files.
    bool overwrites(const ImageStep& earlier) const;
};

struct SettingsStep {
    bool found = false;                      // the device has a settings file
    bool parsed = false;                     // ... and it could be read
    int32_t position = -1;                   // ... on the file system at this position
    std::shared_ptr<Filesystem> fs;          // ... this one
    FileEntry entry;                         // ... listed as this
    std::vector<uint8_t> original;           // its bytes as read
    QSharedPointer<DeviceSettings> settings; // parsed, then with the changes below
    QString unit;                            // the unit as read: "id<device id>", "mac<hex>" or "unknown"
    quint32 deviceId = 0;                    // ... its device id as read (0: none)
    QByteArray mac;                          // ... and its MAC address (empty: none)
    QList<QPair<QString, QString>> changes;  // values the bundle sets that the model keeps (name, new value)
    QStringList notKept;                     // values the bundle sets that the model's settings cannot hold
    QStringList carriedOver;                 // values kept as the device has them
    int unknownChunks = 0;                   // chunks of kinds the tool does not know, kept byte for byte
    bool macMadeUp = false;                  // the unit has no MAC address and gets one
    bool rewritten = false;                  // found, and an image sets a value
    // Rewriting would change nothing the unit keeps: every value the bundle sets already has that
    // value and no MAC address is made up (true when the file is not rewritten at all).
    bool alreadySet = true;
    std::vector<uint8_t> bytes; // with `rewritten`: what is written
    Placement placement;        // ... and where
    QString problem;            // why it cannot be rewritten; empty when it can
};

struct StandardUpgrade {
    SystemType systemType;
    bool settingsRead = false; // the build got as far as the settings file (found or not)
    bool mediaRead = false;    // ... and as far as the images' places
    QList<ImageStep> images;
    SettingsStep settings;
    // The first reason, in the order the upgrade meets them, why it cannot go ahead; empty when it can.
    QString reason;

    bool canGoAhead() const { return reason.isEmpty(); }
};

// Builds the upgrade of the device whose file systems `manager` has scanned, with `bundle`, for a
// device of `systemType`. Transport errors, time-outs and refused reads of the device propagate; a
// bundle for another device, unreadable images, images without a place and a damaged settings file
// end up in `reason`.
StandardUpgrade buildStandardUpgrade(FilesystemManager& manager, GenericBundle& bundle,
                                     const SystemType& systemType);

// The steps whose files the device keeps once the upgrade is done: a later step into the same file
// takes the place of an earlier one. In the order of the first step into each file.
QList<const ImageStep*> keptFiles(const QList<ImageStep>& steps);

// Why the file `fs` holds where `placement` writes (see Filesystem::readStored) is not `image`
// stored as the placement stores it: a header that does not hold, no file, another name, size or
// bytes. Empty when it is. The file is compared with the image as it is read, a block at a time. A
// block the medium does not deliver throws UnreadableBlockException; a damaged image member throws
// ByteSourceError; transport errors and time-outs propagate. `tap`, when given, is handed the bytes
// read back too, as they arrive.
QString readBackDifference(Filesystem& fs, const Placement& placement, const ByteSource& image,
                           ByteSink* tap = nullptr);

// Whether the device already holds what `upgrade` would write: for each kept image, the file the
// upgrade would write now (its file system's placement) holds it under the name the upgrade gives
// it, with a header that holds; and the settings values the model keeps hold what the bundle sets.
// False for an upgrade that got no further than its images' places, or with an image without one
// or that cannot be written. Reads only; `difference` (when given) says what differs first. A
// read that fails is no difference: UnreadableBlockException, transport errors and time-outs
// propagate.
bool deviceHoldsUpgrade(FilesystemManager& manager, const StandardUpgrade& upgrade,
                        QString* difference = nullptr);
