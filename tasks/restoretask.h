#pragma once
// Writing a backup (bundle/backupfile.h) back onto a unit through its standard bootloader: every file
// where it was (same file system, same stored name and type), the settings file byte for byte, the
// files added since removed, so that every file system the backup holds lists exactly its files.
// The steps are worked out before the first write, on planning copies of the file systems (as the
// standard upgrade's are): the dry run describes them and the task carries out exactly them, then
// reads every file back. A backup of another unit is refused before any write unless forced.

#include "bundle/backupfile.h"
#include "l2bl/l2bldriver.h"
#include "storage/filesystemmanager.h"
#include "storage/placement.h"
#include "storage/progresslistener.h"
#include "tasks/backuptask.h"
#include "tasks/connectedunit.h"
#include "tasks/upgradetask.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

struct RestoreStep {
    enum class Kind {
        Remove, // a file the backup does not hold
        Write,  // a file of the backup
    };
    Kind kind = Kind::Write;
    int32_t position = 0;
    std::shared_ptr<Filesystem> fs; // the file system to write (not the planning copy)
    BackupMember member;            // Write: the file
    FileEntry listed;               // Remove: the file as listed
    Placement placement;            // made by the planning copy, in the order of the steps
    QString problem;                // why it cannot be done; empty when it can

    QString name() const; // the file's stored name, for the operator
};

struct RestorePlan {
    SystemType deviceType;
    UnitIdentity device;      // the unit as its settings say now
    BackupRecord record;      // the backup (with its files' bytes)
    QString identityProblem;  // why the device is not the unit of the backup; empty when it is
    bool forced = false;      // the identity problem was overridden
    QList<RestoreStep> steps; // removals first, the settings file last
    QString reason;           // the first reason the restore cannot go ahead; empty when it can

    bool canGoAhead() const { return reason.isEmpty(); }
    int writes() const;
    // One line for each step, and the identities, for the dry run.
    QStringList describe() const;
};

// Works the restore of `record` out on the device whose file systems `manager` has scanned, of
// `deviceType`. Reads the device (listings, the settings file); never writes. Errors of the
// transport and of the file systems' reads propagate.
RestorePlan buildRestorePlan(FilesystemManager& manager, const SystemType& deviceType,
                             const BackupRecord& record, bool force);

// The same for the bootloader behind `driver` (initialized, standard), as a unit of its own: scans its
// media first.
RestorePlan planRestore(const QSharedPointer<L2blDriver>& driver, const BackupRecord& record, bool force);

// Where the file systems `manager` has scanned differ from `record` after a restore: a medium that
// lists another number of files, a file missing or with other bytes, files of an SFS in another order
// ("Verification failed: ..."); empty when every file system of the backup is as the backup holds
// it. Reads every file. Transport and file system errors propagate.
QString restoreDifference(FilesystemManager& manager, const BackupRecord& record);

// The opening every restoring run shares: logs the system type of `unit` into `systemType` and
// answers whether it can be restored; only when it can, gives its file systems in `manager` (the
// scan the connection's operations share). Transport errors propagate.
Capability openForRestore(ConnectedUnit& unit, std::shared_ptr<FilesystemManager>& manager,
                          SystemType& systemType);
// "%1; restoring anyway, as asked": what a restore onto another unit says once the operator forced it.
QString restoringAnywayText(const QString& identityProblem);

class RestoreTask : public UpgradeTask, public ProgressListener {
    Q_OBJECT
public:
    // Sends nothing; the run reads and writes the device.
    RestoreTask(std::shared_ptr<ConnectedUnit> unit, BackupRecord record, bool force,
                QObject* parent = nullptr);
    // The same over a unit of its own, on `driver`.
    RestoreTask(QSharedPointer<L2blDriver> driver, BackupRecord record, bool force,
                QObject* parent = nullptr);

    void onProgress(int32_t done, int32_t total) override;
    OperationKind operationKind() const override { return OperationKind::Restore; }
    // "Restore the backup NAME onto the unit".
    QString description() const override;
    // The steps the run would take (buildRestorePlan on the unit's file systems).
    QList<OperationPlan> plan() override;

protected:
    void flow() override;
    // "Unable to restore the backup: %1": a restore uploads no image of a firmware file. Once it has
    // begun to write, every failure adds how to finish it: "run restore again".
    QString failureText(const QString& error) const override;

private:
    // Reads every file system of the backup back and compares it with the backup; false (after
    // fail()) at the first difference.
    bool verify();

    std::shared_ptr<ConnectedUnit> m_unit;
    QSharedPointer<L2blDriver> m_driver;
    BackupRecord m_record;
    bool m_force = false;
    std::atomic<bool> m_begunWriting{false}; // failureText() may be asked from another thread

    QString unfinished(const QString& text) const;
};
