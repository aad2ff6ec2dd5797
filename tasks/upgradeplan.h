#pragma once
// What an upgrade of a connected bootloader with a firmware bundle would do, worked out before
// anything is written: for each image the file system it goes to, the file it replaces or that it
// is new, and its size against the room there; whether the settings file is rewritten and what it
// keeps; and the first reason the upgrade would fail. The upgrades' own plan() gives it (the dry run
// both front ends show).
//
// Planning reads the device (media list, file system headers and tables, the settings file) and
// the bundle; it sends no write, store or erase request.

#include "bundle/genericbundle.h"
#include "device/systemtype.h"
#include "l2bl/l2bldriver.h"
#include "storage/filesystemmanager.h"
#include "tasks/unitversions.h"
#include "tasks/upgradetask.h"

#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <cstdint>

struct ImagePlan {
    enum class Action {
        None,    // it cannot be written at all (see `problem`)
        Add,     // a new file
        Replace, // takes the place of `replacedName`
        Stream,  // sent to a secure bootloader, which stores it itself
    };

    QString name; // the bundle's file name
    QString type; // the manifest's type
    qint64 sizeBytes = 0;
    int32_t medium = -1; // the manifest's media number: a position in the device's file system list
    QString fileSystem;  // "SFS", "CodeA", "Onefile"; empty when there is none
    Action action = Action::None;
    QString storedName;   // the name it gets on the device
    QString replacedName; // with Replace: the file it replaces
    qint64 replacedSizeBytes = 0;
    qint64 roomBytes = -1;  // room for it there; -1 when the device does not say (secure)
    qint64 neededBytes = 0; // what the file system takes for it (reservations, whole blocks)
    QString problem;        // why writing it would fail; empty when it fits
    VersionChange version;  // the version its medium has and gets (setPlanVersions)

    bool fits() const { return problem.isEmpty(); }
};

struct SettingsPlan {
    bool found = false;  // the device has a settings file the upgrade can read
    int32_t medium = -1; // ... on the file system at this position
    bool rewritten = false;
    QList<QPair<QString, QString>> changes; // values the bundle sets that the model keeps (name, new value)
    QStringList notKept;                    // values the bundle sets that the model's settings cannot hold
    QStringList carriedOver;                // values kept as the device has them
    int unknownChunks = 0;                  // chunks of kinds the tool does not know, kept byte for byte
    bool macMadeUp = false;                 // the unit has no MAC address and gets one
    QString problem;                        // why the rewritten file cannot be written; empty when it can
};

struct UpgradePlan {
    SystemType systemType;
    bool secure = false;
    QList<ImagePlan> images;
    SettingsPlan settings;
    bool mediaRead = false; // the plan got as far as the device's file systems
    // Asked for (`compare`): the device already holds what the upgrade would write, so an upgrade
    // that skips a current unit would write nothing.
    bool current = false;
    // The images' versions were set (setPlanVersions) and one of them is known: describe() says them.
    bool versionsSet = false;
    // An image would take its medium back to an older version than the station history records.
    bool older = false;
    // The first reason, in the order the upgrade meets them, why it would fail; empty when it
    // would go ahead.
    QString reason;

    bool wouldSucceed() const { return reason.isEmpty(); }
    // "The upgrade would fail: " and the reason.
    QString failureLine() const;
    // The plan in operator lines, one per image and one for the settings, without the verdict.
    QStringList describe() const;
};

const char* imageActionName(ImagePlan::Action action);

// Gives each image of `plan` its version change from `changes` (DeviceSession::versionChanges). An
// older version than the history records makes the plan fail first (the upgrade refuses it before
// anything else), unless `allowOlder`.
void setPlanVersions(UpgradePlan& plan, const QList<VersionChange>& changes, bool allowOlder);
// The same for an upgrade's operation plan (its lines too): an older version makes it not go ahead.
void setPlanVersions(OperationPlan& plan, const QList<VersionChange>& changes, bool allowOlder);

// Plans the upgrade that DeviceSession::createTask would start on `driver` with `bundle`: for a
// standard bootloader the very steps Task builds (buildStandardUpgrade), in the plan's words.
// Transport errors and time-outs of the device propagate; problems of the bundle, the device's
// file systems or its settings file end up in the plan. With `compare`, a standard bootloader's
// files are read back to tell whether the unit already holds the bundle (`current`).
UpgradePlan planUpgrade(const QSharedPointer<L2blDriver>& driver, GenericBundle& bundle,
                        bool compare = false);
// The same for a standard bootloader of `systemType` whose file systems `manager` has scanned (a
// connected unit's: the scan every operation of the connection shares), and for a secure one, which
// is planned from the bundle alone.
UpgradePlan planStandardUpgrade(FilesystemManager& manager, GenericBundle& bundle,
                                const SystemType& systemType, bool compare = false);
UpgradePlan planSecureUpgrade(GenericBundle& bundle, const SystemType& systemType);

// `plan` as an operation's plan (tasks/upgradetask.h), described as `description`: it goes ahead
// when it would succeed or the unit already holds the firmware, and writes only in the first case.
OperationPlan upgradeOperationPlan(UpgradePlan plan, const QString& description);
