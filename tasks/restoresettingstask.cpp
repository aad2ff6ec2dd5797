/*
 * Puts a saved settings file back on a unit. buildSettingsRestorePlan() compares the copy's
 * identity with the unit's, finds the place for the file and collects the first reason not to go
 * ahead; both the preview in plan() and the real run in flow() go through it, so they follow the
 * same rules. flow() then writes the file and verifies it twice, first as stored bytes on the
 * medium and then through a fresh read of the file systems. The unit's old settings may be
 * unreadable, since replacing such a file is one purpose of the restore.
 */
#include "tasks/restoresettingstask.h"

#include "bundle/backupfile.h"
#include "log/log.h"
#include "tasks/bytestream.h"
#include "tasks/connectedunit.h"
#include "tasks/restoretask.h"
#include "tasks/taskcommon.h"

#include <QFileInfo>
#include <QObject>

#include <stdexcept>

namespace {

QString macText(const QByteArray& mac) {
    return mac.isEmpty() ? QObject::tr("none") : QString::fromLatin1(mac.toHex(':'));
}

// "unit MAC 00:66:..., system type 202/0", as a backup names its unit.
QString unitText(int32_t type, int32_t subtype, const UnitIdentity& unit) {
    // A BackupRecord is filled just for its wording, so that units are named the same way here as
    // in backups.
    BackupRecord r;
    r.systemType = SystemType(type, subtype);
    r.deviceId = unit.deviceId;
    r.mac = unit.mac;
    return r.unitText();
}

QString copyText(const SettingsRestorePlan& plan) {
    const QString name = QFileInfo(plan.copy.path).fileName();
    QStringList parts;
    // A device id of 0 or an empty MAC is left out, while the system type is always mentioned,
    // because a copy that does not name one counts as a difference in the plan.
    if (plan.copied.deviceId != 0)
        parts << QObject::tr("device id %1").arg(plan.copied.deviceId);
    if (!plan.copied.mac.isEmpty())
        parts << QObject::tr("MAC %1").arg(macText(plan.copied.mac));
    parts << (plan.copy.systemType >= 0 ? QObject::tr("system type %1").arg(plan.copy.systemType)
                                        : QObject::tr("system type not named"));
    return QObject::tr("%1 (%2 bytes): unit %3").arg(name).arg(plan.copy.bytes.size()).arg(parts.join(", "));
}

// The unit's settings file as the one reader finds it; a file system error while reading it (an entry
// that runs past its medium, a block refused) leaves it unread, with the reason, since the copy is
// how such a file is mended.
SettingsFile currentSettings(FilesystemManager& manager, int32_t systemType, QString& problem) {
    try {
        // A file that was found but did not parse is still returned: the plan needs its position,
        // file system and entry to write over it, and may use the values it gave.
        SettingsFile file = readSettingsFile(manager, systemType);
        if (!file.found)
            problem = QObject::tr("the unit has no settings file");
        else if (!file.parsed)
            problem = file.problem;
        return file;
    } catch (const FilesystemException& e) {
        problem = QObject::tr("its settings file cannot be read: %1").arg(QString::fromLatin1(e.what()));
    }
    // Where the unreadable file is listed, so that the copy goes over it.
    SettingsFile listed;
    // The result is asked for its identity just like a file that was read, so it carries a
    // settings object, here an empty one.
    listed.settings = QSharedPointer<DeviceSettings>::create();
    for (int32_t i = 0; i < manager.fileSystemCount() && !listed.found; ++i) {
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        std::vector<FileEntry> files;
        try {
            // A medium that cannot be listed is skipped, so that it does not hide a settings file
            // on a later one.
            files = fs->listFiles();
        } catch (const FilesystemException&) {
            continue;
        }
        for (const FileEntry& entry : files) {
            if (isSettingsFile(entry)) {
                listed.found = true;
                listed.position = i;
                listed.fs = fs;
                listed.entry = entry;
                break;
            }
        }
    }
    // If nothing was listed, found stays as it was and the plan looks for a place for a new file;
    // the read error is kept in problem either way.
    return listed;
}

} // namespace

// Works on unfinished plans too: a plan that ended before a file system was chosen has no medium
// line.
QStringList SettingsRestorePlan::describe() const {
    QStringList lines;
    if (deviceSettingsRead)
        lines << QObject::tr("device: %1").arg(unitText(deviceType.type, deviceType.subtype, device));
    else
        lines << QObject::tr("device: system type %1/%2; %3")
                     .arg(deviceType.type)
                     .arg(deviceType.subtype)
                     .arg(deviceSettingsProblem);
    lines << QObject::tr("copy: %1").arg(copyText(*this));
    if (!identityProblem.isEmpty())
        lines << (forced ? QObject::tr("%1 (overridden with --force)").arg(identityProblem)
                         : identityProblem);
    if (!identityNote.isEmpty())
        lines << identityNote;
    if (fs) {
        QString line = QObject::tr("medium %1 (%2): write %3 (%4 bytes)")
                           .arg(position)
                           .arg(fs->kindName())
                           .arg(kSettingsFileName)
                           .arg(copy.bytes.size());
        if (replaces())
            line += QObject::tr(" over %1").arg(QString::fromStdString(placement.replaced.name));
        else if (placement.action == Placement::Action::Add)
            line += QObject::tr(" as a new file");
        // The refusal is added to the medium line itself, so it shows even when an earlier problem
        // took the plan's reason.
        if (!placement.writable())
            line += ": " + QString::fromStdString(placement.why);
        lines << line;
    }
    return lines;
}

// Only reads from the unit. The reason is set by the first obstacle and not replaced by later
// ones, in the order unreadable copy, foreign identity without force, no file system, no room for
// the file. After an identity problem the placement is still worked out, so the plan can show
// where the file would go.
SettingsRestorePlan buildSettingsRestorePlan(FilesystemManager& manager, const SystemType& deviceType,
                                             const SettingsCopy& copy, bool force) {
    SettingsRestorePlan plan;
    plan.deviceType = deviceType;
    plan.copy = copy;
    plan.forced = force;

    const SettingsFile current = currentSettings(manager, deviceType.type, plan.deviceSettingsProblem);
    // Both are needed: a file can be found and fail to parse, and then the unit's identity is only
    // partly known.
    plan.deviceSettingsRead = current.found && current.parsed;
    plan.device = current.identity(deviceType);

    // The copy as the unit's model reads it: what the unit will take from it.
    SettingsFile copied;
    // The copy is wrapped as if it were a file found on the unit, so identity() derives both sides
    // of the comparison in the same way.
    copied.found = true;
    copied.settings = modelSettings(deviceType.type);
    const QString damage = parseSettingsBytes(copy.bytes, *copied.settings);
    plan.copied = copied.identity(deviceType);
    if (!damage.isEmpty()) {
        // force does not help here: damage ends the plan before a file system is chosen.
        plan.reason = QObject::tr("The copy cannot be read as the settings of a system type %1 unit: %2")
                          .arg(deviceType.type)
                          .arg(damage);
        return plan;
    }

    // Who the copy is of, against who the unit is, as far as the unit's own settings still say it.
    QStringList differences;
    // A copy whose name does not give a system type counts as a difference, so it needs force as
    // well. For a unit of type 202 and a copy named for 203 the entry reads "system type 202, the
    // copy's 203".
    if (copy.systemType < 0)
        differences << QObject::tr("system type %1, the copy's name does not say its system type")
                           .arg(deviceType.type);
    else if (copy.systemType != deviceType.type)
        differences << QObject::tr("system type %1, the copy's %2").arg(deviceType.type).arg(copy.systemType);
    // A damaged file may still give the values parsed before the damage.
    const bool macKnown = plan.deviceSettingsRead || !plan.device.mac.isEmpty();
    // If the settings parsed, an id of 0 is a known value and differs from a copy with id 57. If
    // they did not, 0 means unknown and the ids are not compared.
    const bool idKnown = plan.deviceSettingsRead || plan.device.deviceId != 0;
    if (idKnown && plan.copied.deviceId != 0 && plan.device.deviceId != plan.copied.deviceId)
        differences
            << QObject::tr("device id %1, the copy's %2").arg(plan.device.deviceId).arg(plan.copied.deviceId);
    // A copy without a MAC is not held against the unit; a unit whose settings parsed but hold no
    // MAC does differ from a copy that has one, and is shown as "none".
    if (macKnown && !plan.copied.mac.isEmpty() && plan.device.mac != plan.copied.mac)
        differences
            << QObject::tr("MAC %1, the copy's %2").arg(macText(plan.device.mac), macText(plan.copied.mac));
    if (!differences.isEmpty())
        plan.identityProblem =
            QObject::tr("The settings copy is of another unit: the device has %1; restoring it "
                        "would give this unit the other's settings")
                .arg(differences.join(", "));
    // A note, not an obstacle: the reason stays untouched, so a unit with damaged settings can be
    // restored without force if nothing else differs.
    if (!macKnown && !plan.copied.mac.isEmpty())
        plan.identityNote =
            QObject::tr("The unit's own MAC address cannot be read (%1): only its system type "
                        "was compared with the copy's")
                .arg(plan.deviceSettingsProblem);
    // With force the reason stays empty but identityProblem remains set, so describe() and flow()
    // can still report what was overridden.
    if (!plan.identityProblem.isEmpty() && !force)
        plan.reason = plan.identityProblem;

    // Over the file the unit lists, whatever it holds; else a new one, where the first file system
    // that keeps typed files would put it.
    const uint64_t size = copy.bytes.size();
    // The placement is worked out on planningCopy(), not on the file system that flow() will write
    // to. The listed entry's own name is passed on, so the new content goes in under the name the
    // unit already uses.
    if (current.found) {
        plan.position = current.position;
        plan.fs = current.fs;
        plan.placement = current.fs->planningCopy()->placeOver(current.entry, current.entry.name, size);
    } else {
        // The loop condition on plan.fs ends the search at the first match.
        for (int32_t i = 0; i < manager.fileSystemCount() && !plan.fs; ++i) {
            const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
            if (fs && fs->keepsManyTypedFiles()) {
                plan.position = i;
                plan.fs = fs;
            }
        }
        // An identity reason found earlier stands; the plan still ends here, because there is
        // nothing to place the file on.
        if (!plan.fs) {
            if (plan.reason.isEmpty())
                plan.reason = QObject::tr("The unit has no file system that keeps a settings file");
            return plan;
        }
        plan.placement = plan.fs->planningCopy()->placeAs(kSettingsFileName, kSettingsFileType, size);
    }
    if (!plan.placement.writable() && plan.reason.isEmpty())
        plan.reason = QObject::tr("%1 cannot be written to the %2 on medium %3: %4")
                          .arg(kSettingsFileName)
                          .arg(plan.fs->kindName())
                          .arg(plan.position)
                          .arg(QString::fromStdString(plan.placement.why));
    return plan;
}

// Plans straight from a driver, without a task. Where the task's plan() reports a unit that cannot
// be restored as a reason, this throws std::runtime_error with it.
SettingsRestorePlan planSettingsRestore(const QSharedPointer<L2blDriver>& driver, const SettingsCopy& copy,
                                        bool force) {
    ConnectedUnit unit(driver);
    const std::shared_ptr<FilesystemManager> manager = unit.fileSystems();
    if (!manager)
        throw std::runtime_error(unit.canRestore().why.toStdString());
    return buildSettingsRestorePlan(*manager, driver->systemType(), copy, force);
}

// m_driver is taken from m_unit and not from the parameter, which has been moved from by then.
// This depends on m_unit being declared before m_driver, since members are initialized in
// declaration order.
RestoreSettingsTask::RestoreSettingsTask(std::shared_ptr<ConnectedUnit> unit, SettingsCopy copy, bool force,
                                         QObject* parent)
    : UpgradeTask(parent), m_unit(std::move(unit)), m_driver(m_unit->bootloader()), m_copy(std::move(copy)),
      m_force(force) {}

// Wraps the driver in a ConnectedUnit of its own and hands over to the constructor above.
RestoreSettingsTask::RestoreSettingsTask(QSharedPointer<L2blDriver> driver, SettingsCopy copy, bool force,
                                         QObject* parent)
    : RestoreSettingsTask(std::make_shared<ConnectedUnit>(std::move(driver)), std::move(copy), force,
                          parent) {}

QString RestoreSettingsTask::description() const {
    return tr("Restore the settings of the unit from %1").arg(m_copy.path);
}

// Gives one plan in all cases; a unit that cannot be opened for a restore yields one that does not
// go ahead and carries the reason, without settings details.
QList<OperationPlan> RestoreSettingsTask::plan() {
    OperationPlan out;
    out.kind = OperationKind::RestoreSettings;
    out.description = description();
    SystemType systemType;
    std::shared_ptr<FilesystemManager> manager;
    const Capability restore = openForRestore(*m_unit, manager, systemType);
    if (!restore) {
        out.goesAhead = false;
        out.reason = restore.why;
        return {out};
    }
    auto plan = std::make_shared<SettingsRestorePlan>(
        buildSettingsRestorePlan(*manager, systemType, m_copy, m_force));
    out.lines = plan->describe();
    out.goesAhead = plan->canGoAhead();
    // A refused plan writes nothing, so both flags have the same value.
    out.writes = out.goesAhead;
    out.reason = plan->reason;
    out.identityProblem = plan->identityProblem;
    out.settingsRestore = plan;
    return {out};
}

void RestoreSettingsTask::onProgress(int32_t done, int32_t total) {
    imageProgress(done, total);
}

QString RestoreSettingsTask::failureText(const QString& error) const {
    return tr("Unable to restore the settings: %1").arg(error);
}

// The early returns before beginImages() leave the unit as it was. Past the write, success needs
// both verifications; until then the identity after the restore stays unknown in the outcome.
void RestoreSettingsTask::flow() {
    SystemType systemType;
    std::shared_ptr<FilesystemManager> manager;
    const Capability restore = openForRestore(*m_unit, manager, systemType);
    if (!restore) {
        fail(restore.why);
        return;
    }
    // Built anew rather than taken from an earlier plan(), so the checks and the placement fit the
    // media as they are for this run.
    const SettingsRestorePlan plan = buildSettingsRestorePlan(*manager, systemType, m_copy, m_force);
    if (!plan.canGoAhead()) {
        fail(plan.reason);
        return;
    }
    if (!plan.identityProblem.isEmpty())
        emit message(restoringAnywayText(plan.identityProblem));
    if (!plan.identityNote.isEmpty())
        emit message(plan.identityNote);
    // Published before the write, so that a run that fails later still tells which unit it worked
    // on. It is marked known even if the old settings were unreadable, as the system type comes
    // from the connection.
    UnitIdentity before = plan.device;
    before.known = true;
    setUnitIdentity(before, UnitIdentity());

    // This constructor copies the bytes, and the array has to outlive the stream that reads from
    // it below.
    const QByteArray bytes(reinterpret_cast<const char*>(m_copy.bytes.data()),
                           static_cast<int>(m_copy.bytes.size()));
    beginImages({bytes});
    emit message(tr("Restoring the settings file %1 on medium %2 from %3")
                     .arg(kSettingsFileName)
                     .arg(plan.position)
                     .arg(m_copy.path));
    {
        // The file system is the connection's: it reports this run's write only while it writes,
        // and the next operation reads the media afresh.
        const ListeningToWrites listening(*manager, this);
        // Called before the write rather than after it, so it has also taken effect if the write
        // throws partway.
        m_unit->mediaWritten();
        startImage(0, UpgradePhase::Settings);
        ByteStream stream(bytes);
        plan.fs->write(plan.placement, stream);
    }
    imagesWritten();

    enterPhase(UpgradePhase::Verifying);
    // First check, on the same file system object and by the entry the placement chose: it shows
    // whether the medium holds the copy's bytes, not whether the unit would find them.
    const QString difference = storedDifference(*plan.fs, plan.placement.numId, m_copy.bytes);
    if (!difference.isEmpty()) {
        fail(storedWrongText(kSettingsFileName, plan.position, difference) +
             tr("; the copy %1 is unchanged, restore it again").arg(m_copy.path));
        return;
    }
    // As the unit reads it: its file systems read anew, the one reader finds the file and parses it.
    const SettingsFile restored = readSettingsFile(*m_unit->fileSystems(true), systemType.type);
    // All three conditions matter: the reader must find a settings file, it must hold exactly the
    // copy's bytes, which rules out a different file being found in its place, and it must parse.
    if (!restored.found || restored.bytes != m_copy.bytes || !restored.parsed) {
        fail(tr("Verification failed: %1 on medium %2").arg(kSettingsFileName).arg(plan.position));
        return;
    }
    emit message(tr("Settings verified"));
    // The new identity comes from the settings read back, so the record shows what the unit now
    // says of itself.
    UnitIdentity after = restored.identity(systemType);
    after.known = true;
    setUnitIdentity(before, after);
    succeed();
}
