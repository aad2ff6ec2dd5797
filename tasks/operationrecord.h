#pragma once
// What the station history keeps of one operation on a unit, gathered from the parts that know it:
// the firmware file, the session (line rate, retries, the unit), the operation once it ended. The
// window, the command line and every fleet child build their records here, so a record says the same
// whichever of them ran the operation.

#include "history/historyrecord.h"
#include "tasks/upgradetask.h"

#include <QElapsedTimer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class DeviceSession;
class GenericBundle;

class OperationRecord {
public:
    // Starts the operation's clock. `operation` is one of history::operationNames().
    OperationRecord(const QString& operation, const QString& station, const QString& address);

    void setOperation(const QString& operation) { m_record.operation = operation; }
    const QString& operation() const { return m_record.operation; }
    void setOptions(const QStringList& options) { m_record.options = options; }
    void setLog(const QString& path) { m_record.log = path; }
    // The firmware file at `path`, opened as `bundle`: its SHA-256 and, once the unit's system type is
    // known (takeSession), the images it holds for it with theirs. Reads the file.
    void setFirmware(const QString& path, const QSharedPointer<GenericBundle>& bundle);
    // The session's line rate and retries, and the unit's system type; an "upgrade" of a secure
    // bootloader becomes "secure-upgrade", of a running device "remote-upgrade". Sends nothing.
    void takeSession(const DeviceSession& session);
    // How `task` ended (after its thread finished, or its commit question was answered): outcome,
    // reason, whether it wrote, the unit before and after, the bytes, the backup or settings copy.
    void takeTask(const UpgradeTask& task);
    // The outcome of an operation that did not get as far as a task (refused, not connected).
    void setOutcome(const QString& outcome, const QString& reason = QString());
    // An outcome the front end knows better (a stopped command, a failure it worded).
    void setReason(const QString& reason) { m_record.reason = reason; }
    void setBackup(const QString& path) { m_record.backup = path; }

    // The record, stamped with the time and duration now.
    history::Record finish();

    // The history's name of an operation of `kind` ("upgrade", "backup", "restore", "restore-settings").
    static QString operationName(OperationKind kind);
    // A unit's identity as the history holds it.
    static history::UnitId unitId(const UnitIdentity& unit);

private:
    history::Record m_record;
    QElapsedTimer m_clock;
    QSharedPointer<GenericBundle> m_bundle;
    bool m_imagesTaken = false;
};
