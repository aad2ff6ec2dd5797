#pragma once
// A whole-unit backup: every file of every file system a standard bootloader lists (images, the
// settings file, whatever else) read into a .fw file (bundle/backupfile.h) that an upload opens like
// any firmware file and a restore (tasks/restoretask.h) writes back. Runs as an upgrade task does,
// with the same typed events: the phase Reading for each file, and bytesRead for the files read. Its
// failures are its own ("Unable to read file ... for the backup"): it uploads nothing.

#include "bundle/backupfile.h"
#include "l2bl/l2bldriver.h"
#include "storage/filesystem.h"
#include "storage/filesystemmanager.h"
#include "tasks/connectedunit.h"
#include "tasks/upgradetask.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// A registry over the same media whose block reads call `onRead` with the bytes each delivered, for
// the progress of a read that the file systems do not report.
std::shared_ptr<BlockDeviceRegistry> countingRegistry(const BlockDeviceRegistry& registry,
                                                      std::function<void(size_t)> onRead);

// "<system type>-<unit>-<time>.fw": the name a backup taken before an upgrade gets in its folder.
QString backupFileName(const SystemType& systemType, const QString& unit, const QDateTime& when);

// How a backup reads the unit.
struct BackupReading {
    // A file system the unit has but the backup cannot read (it did not open, or the device did not
    // describe its medium) fails the backup; with `partial` the rest is kept, and the record says it
    // is partial (a restore then needs --force).
    bool partial = false;
    // Contents whose format carries no check of its own are read twice and compared, so that a
    // damaged answer the packet checksum cannot see never reaches the backup; `singleRead` reads
    // them once, for speed.
    bool singleRead = false;
    // The station's backup key (a PEM file with the private key and its certificate): the backup is
    // signed with it (BACKUP.fw.sig beside it), so that a restore can tell it is the station's own.
    // Empty: not signed.
    QString signingKey;
};

class BackupTask : public UpgradeTask {
    Q_OBJECT
public:
    // Sends nothing; the run reads the device. `path` must not exist yet.
    BackupTask(std::shared_ptr<ConnectedUnit> unit, QString path, QObject* parent = nullptr);
    // The same over a unit of its own, on `driver`.
    BackupTask(QSharedPointer<L2blDriver> driver, QString path, QObject* parent = nullptr);

    // "Back the unit up into PATH" (or into a file of its own in the folder PATH).
    QString description() const override;
    // The files the run would read, from the unit's file systems, and what would stop it (a file
    // system it cannot read, without `partial`; a file that exists). Writes nothing anywhere.
    QList<OperationPlan> plan() override;

    // The backup goes into a file of its own in the folder `path` (made when missing), named
    // backupFileName() once the unit is known. Set before start().
    void setIntoFolder(bool intoFolder) { m_intoFolder = intoFolder; }
    // Set before start().
    void setReading(BackupReading reading) { m_reading = reading; }

    // The backup file (in folder mode, known once the run has read the unit).
    QString path() const;
    // The record written by a run that ended done (its members' bytes included).
    BackupRecord record() const { return m_record; }

    OperationKind operationKind() const override { return OperationKind::Backup; }

protected:
    void flow() override;
    // "Unable to read file NAME on medium N for the backup: %1" while a file is read, else "Unable
    // to back the unit up: %1": a backup uploads nothing.
    QString failureText(const QString& error) const override;

private:
    std::shared_ptr<ConnectedUnit> m_unit;
    QSharedPointer<L2blDriver> m_driver;
    QString m_readingFile; // the file being read and its medium, for failureText(); empty between files
    BackupReading m_reading;
    mutable std::mutex m_pathLock; // path() may be asked from another thread
    QString m_path;
    bool m_intoFolder = false;
    BackupRecord m_record;
    int64_t m_fileBytesRead = 0;   // of the current file, as the blocks arrive
    int64_t m_fileBytesToRead = 0; // ... of about this many
};
