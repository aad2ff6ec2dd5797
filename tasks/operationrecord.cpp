/*
 * Builds one history record in steps. The constructor starts the clock and fills in the names,
 * then the firmware, the session and the finished task each overwrite or complete their part of
 * m_record, and finish() returns a stamped copy. The order matters: takeSession() can list the
 * images only if setFirmware() came before it, and setOutcome() or setReason() must follow
 * takeTask() to have the last word.
 */
#include "tasks/operationrecord.h"

#include "bundle/genericbundle.h"
#include "tasks/backuptask.h"
#include "tasks/devicesession.h"
#include "tasks/operationrunner.h"
#include "tasks/task.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

// The operations a task stands for: itself, or a runner's list.
QList<const UpgradeTask*> operationsOf(const UpgradeTask& task) {
    // The pointers are borrowed from the task or its runner, so the list must not outlive it. A
    // runner inside a runner would be listed as one operation, not unfolded.
    QList<const UpgradeTask*> ops;
    if (const auto* runner = dynamic_cast<const OperationRunner*>(&task)) {
        for (const std::shared_ptr<UpgradeTask>& op : runner->operations())
            ops << op.get();
    } else {
        ops << &task;
    }
    return ops;
}

} // namespace

OperationRecord::OperationRecord(const QString& operation, const QString& station, const QString& address) {
    m_clock.start();
    m_record.operation = operation;
    m_record.station = station;
    m_record.address = address;
    // A record finished before takeTask() or setOutcome() was called then reads as a failure, not
    // as a success.
    m_record.outcome = outcomeName(TaskOutcomeKind::Failed);
}

QString OperationRecord::operationName(OperationKind kind) {
    switch (kind) {
    case OperationKind::Upgrade:
    case OperationKind::Verify: // a verification is recorded with its upgrade, among its options
        break;
    case OperationKind::Backup:
        return "backup";
    case OperationKind::Restore:
        return "restore";
    case OperationKind::RestoreSettings:
        return "restore-settings";
    }
    return "upgrade";
}

history::UnitId OperationRecord::unitId(const UnitIdentity& unit) {
    history::UnitId id;
    if (!unit.known)
        return id;
    // Each part the unit does not give stays empty: a negative system type, a device id of 0, an
    // empty MAC. Type 202 with subtype 0 becomes "202/0".
    if (unit.systemType >= 0)
        id.systemType = QString("%1/%2").arg(unit.systemType).arg(unit.subtype);
    if (unit.deviceId != 0)
        id.deviceId = QString::number(unit.deviceId);
    // At most the first six bytes count as the address, written as hex pairs with colons.
    if (!unit.mac.isEmpty())
        id.mac = QString::fromLatin1(unit.mac.left(6).toHex(':'));
    return id;
}

void OperationRecord::setFirmware(const QString& path, const QSharedPointer<GenericBundle>& bundle) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A file that cannot be opened or read to its end leaves the hash as it was, but the bundle is
    // still kept for its image list.
    if (file.open(QIODevice::ReadOnly) && hash.addData(&file))
        m_record.bundleSha256 = QString::fromLatin1(hash.result().toHex());
    m_bundle = bundle;
}

void OperationRecord::takeSession(const DeviceSession& session) {
    m_record.lineRate = session.lineRate();
    m_record.retries = session.retries();
    const std::shared_ptr<ConnectedUnit> unit = session.unit();
    // Line rate and retries are already recorded here, so a session that never got a unit still
    // contributes those.
    if (!unit)
        return;
    // An upgrade is named by what it upgraded: a secure bootloader, a running device's service.
    if (m_record.operation == "upgrade") {
        // Only a plain "upgrade" is renamed, so a second call finds the new name and leaves it
        // alone.
        if (!unit->isBootloader())
            m_record.operation = "remote-upgrade";
        else if (unit->bootloader()->isSecureBootloader())
            m_record.operation = "secure-upgrade";
    }
    const SystemType type = unit->systemType();
    // Fills a gap only; takeTask() later replaces the whole identity if the task knows the unit.
    if (m_record.before.systemType.isEmpty())
        m_record.before.systemType = QString("%1/%2").arg(type.type).arg(type.subtype);
    // The flag keeps a second takeSession() from appending the images twice. It is set only once
    // there is a bundle, so a call made before setFirmware() does not use up the chance.
    if (m_bundle && !m_imagesTaken) {
        m_imagesTaken = true;
        for (const FileDescriptor& f : m_bundle->files(type))
            m_record.images.append({f.name, f.type, static_cast<int>(f.media_num), f.version_id,
                                    m_bundle->source(f.name, QString()).sha256Hex()});
    }
}

void OperationRecord::takeTask(const UpgradeTask& task) {
    const TaskOutcome outcome = task.outcome();
    m_record.outcome = outcomeName(outcome.kind);
    // The reason is kept for a failure only; for other outcomes it is cleared.
    m_record.reason = outcome.kind == TaskOutcomeKind::Failed ? outcome.reason : QString();
    m_record.changed = task.beganWriting();
    m_record.bytes = task.bytesMoved();
    // An unknown identity must not wipe what the session gave, while the one after the operation
    // is set regardless and is empty when unknown.
    if (task.unitBefore().known)
        m_record.before = unitId(task.unitBefore());
    m_record.after = unitId(task.unitAfter());
    for (const UpgradeTask* op : operationsOf(task)) {
        if (const auto* backup = dynamic_cast<const BackupTask*>(op)) {
            if (backup->outcome().kind == TaskOutcomeKind::Done && QFile::exists(backup->path())) {
                m_record.backup = QFileInfo(backup->path()).absoluteFilePath();
                // A backup names the unit it read in its record.
                const BackupRecord read = backup->record();
                // A system type alone, as the session gives it, does not tell units apart, so the
                // backup's identity is used when both device id and MAC are missing.
                if (m_record.before.deviceId.isEmpty() && m_record.before.mac.isEmpty()) {
                    UnitIdentity unit;
                    unit.known = true;
                    unit.systemType = read.systemType.type;
                    unit.subtype = read.systemType.subtype;
                    unit.deviceId = read.deviceId;
                    unit.mac = read.mac;
                    m_record.before = unitId(unit);
                }
            }
        } else if (const auto* upgrade = dynamic_cast<const Task*>(op)) {
            // In a "back up, then upgrade" list the full backup comes first and keeps its place;
            // the upgrade's settings copy is named only when there is none.
            if (m_record.backup.isEmpty() && !upgrade->settingsCopyPath().isEmpty())
                m_record.backup = QFileInfo(upgrade->settingsCopyPath()).absoluteFilePath();
        }
    }
}

void OperationRecord::setOutcome(const QString& outcome, const QString& reason) {
    m_record.outcome = outcome;
    m_record.reason = reason;
}

history::Record OperationRecord::finish() {
    history::Record r = m_record;
    r.time = QDateTime::currentDateTimeUtc();
    r.durationMs = m_clock.elapsed();
    return r;
}
