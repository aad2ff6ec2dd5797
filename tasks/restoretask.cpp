#include "tasks/restoretask.h"

#include "log/log.h"
#include "storage/filesystem.h"
#include "tasks/bytestream.h"
#include "tasks/connectedunit.h"
#include "tasks/imagecompare.h"

#include <QObject>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// For display only: files are matched by their stored bytes, not by this decoded text.
QString nameOf(const std::string& stored) {
    return QString::fromUtf8(stored.data(), static_cast<int>(stored.size()));
}

// The bytes 0a 1b 2c read "0a:1b:2c".
QString macText(const QByteArray& mac) {
    return mac.isEmpty() ? QObject::tr("none") : QString::fromLatin1(mac.toHex(':'));
}

// Borrows a BackupRecord so that unitText() words the device and the backup alike and their two
// lines can be compared directly.
QString deviceText(const SystemType& type, const UnitIdentity& unit) {
    BackupRecord r;
    r.systemType = type;
    r.deviceId = unit.deviceId;
    r.mac = unit.mac;
    return r.unitText();
}

// Why the device is not the unit the backup was taken of; empty when nothing says it is another.
QString identityProblem(const SystemType& deviceType, const UnitIdentity& device,
                        const BackupRecord& record) {
    QStringList differences;
    if (deviceType != record.systemType)
        differences << QObject::tr("system type %1/%2, the backup's %3/%4")
                           .arg(deviceType.type)
                           .arg(deviceType.subtype)
                           .arg(record.systemType.type)
                           .arg(record.systemType.subtype);
    // A backup with device id 0 or an empty MAC does not state that value, so it is not compared.
    // The reverse does count: a device without a MAC differs from a backup that has one.
    if (record.deviceId != 0 && device.deviceId != record.deviceId)
        differences << QObject::tr("device id %1, the backup's %2").arg(device.deviceId).arg(record.deviceId);
    if (!record.mac.isEmpty() && device.mac != record.mac)
        differences << QObject::tr("MAC %1, the backup's %2").arg(macText(device.mac), macText(record.mac));
    if (differences.isEmpty())
        return QString();
    return QObject::tr("The backup is of another unit: the device has %1; restoring it would give this unit "
                       "the other's settings")
        .arg(differences.join(", "));
}

QString olderBackupNotice() {
    return QObject::tr(
        "The backup is of an older kind without a SHA-256 of its record: its files are checked by "
        "their CRC-32 only");
}

QString placementText(const Placement& p) {
    return QString::fromStdString(p.why);
}

// Why the backup's files of one file system do not fit the kind that the device has there (and the
// backup says it had): a single-file kind holds one file, and only an SFS keeps the settings file;
// empty when they fit. Sizes and names are the placements' to judge.
QString recordMisfit(Filesystem& fs, const BackupFileSystem& kept, const QList<BackupMember>& members) {
    const bool manyFiles = fs.keepsManyTypedFiles();
    if (!manyFiles && members.size() > 1)
        return QObject::tr(
                   "The backup does not fit the unit: it holds %1 files for the %2 on medium %3, which "
                   "keeps one")
            .arg(members.size())
            .arg(kept.kind)
            .arg(kept.position);
    for (const BackupMember& m : members) {
        if (m.role != BackupMember::Role::Settings)
            continue;
        FileEntry entry;
        entry.name = m.storedName;
        entry.type = m.typeCode;
        if (!manyFiles || !isSettingsFile(entry))
            return QObject::tr(
                       "The backup does not fit the unit: its settings file %1 is recorded on the %2 on "
                       "medium %3, where no settings file is kept")
                .arg(nameOf(m.storedName), kept.kind)
                .arg(kept.position);
    }
    return QString();
}

// The steps of one file system, placed on a planning copy in the order the run takes them: its
// removals, then its files in the backup's order, the settings file last (it is written last, so a
// unit stopped part-way keeps the settings it had as long as possible).
struct FileSystemSteps {
    QList<RestoreStep> removals, writes, settings;
    std::unique_ptr<Filesystem> view; // the file system as it would be after them

    bool feasible() const {
        for (const QList<RestoreStep>* list : {&removals, &writes, &settings})
            for (const RestoreStep& step : *list)
                if (!step.problem.isEmpty())
                    return false;
        return true;
    }
};

// How the files of the backup meet those the file system lists.
enum class Rewrite {
    None,         // over the listed files where they match (name and type, else type and room)
    KeepSettings, // every file but the settings file removed and written anew, in order
    All,          // every file removed and written anew, the settings file last
};

FileSystemSteps planFileSystem(const std::shared_ptr<Filesystem>& fs, int32_t position,
                               const QList<BackupMember>& members, Rewrite rewrite) {
    FileSystemSteps out;
    out.view = fs->planningCopy();
    Filesystem& view = *out.view;
    const bool manyFiles = fs->keepsManyTypedFiles();
    const std::vector<FileEntry> listed = view.listFiles();
    std::vector<bool> claimed(listed.size(), false);
    std::vector<int> over(static_cast<size_t>(members.size()), -1);

    // Each file of the backup goes over the listed file of its name and type, else over an unclaimed
    // one of its type that has room (its reservation is kept), else into a new entry.
    for (int m = 0; m < members.size() && manyFiles && rewrite != Rewrite::All; ++m) {
        if (rewrite == Rewrite::KeepSettings && members[m].role != BackupMember::Role::Settings)
            continue;
        for (size_t l = 0; l < listed.size(); ++l) {
            if (!claimed[l] && listed[l].name == members[m].storedName &&
                listed[l].type == members[m].typeCode) {
                claimed[l] = true;
                over[static_cast<size_t>(m)] = static_cast<int>(l);
                break;
            }
        }
    }
    for (int m = 0; m < members.size() && manyFiles && rewrite == Rewrite::None; ++m) {
        for (size_t l = 0; l < listed.size() && over[static_cast<size_t>(m)] < 0; ++l) {
            if (!claimed[l] && listed[l].type == members[m].typeCode &&
                listed[l].capacity >= static_cast<uint32_t>(members[m].bytes.size())) {
                claimed[l] = true;
                over[static_cast<size_t>(m)] = static_cast<int>(l);
            }
        }
    }
    // A single-file medium holds what is written last: its file is written over, or removed when
    // the backup holds none.
    if (!manyFiles && !members.isEmpty())
        std::fill(claimed.begin(), claimed.end(), true);

    for (size_t l = 0; l < listed.size(); ++l) {
        if (claimed[l])
            continue;
        RestoreStep step;
        step.kind = RestoreStep::Kind::Remove;
        step.position = position;
        step.fs = fs;
        step.listed = listed[l];
        step.placement = view.placeRemoval(listed[l]);
        if (step.placement.writable())
            view.assume(step.placement);
        else
            step.problem = placementText(step.placement);
        out.removals << step;
    }
    for (const bool settingsPass : {false, true}) {
        for (int m = 0; m < members.size(); ++m) {
            if ((members[m].role == BackupMember::Role::Settings) != settingsPass)
                continue;
            RestoreStep step;
            step.position = position;
            step.fs = fs;
            step.member = members[m];
            const uint64_t size = static_cast<uint64_t>(members[m].bytes.size());
            const int l = over[static_cast<size_t>(m)];
            step.placement = l >= 0
                                 ? view.placeOver(listed[static_cast<size_t>(l)], members[m].storedName, size)
                                 : view.placeAs(members[m].storedName, members[m].typeCode, size);
            if (manyFiles && step.placement.writable() && step.placement.storedName != members[m].storedName)
                step.problem = QObject::tr("the %1 keeps no such name (it would list it as %2)")
                                   .arg(fs->kindName(), nameOf(step.placement.storedName));
            else if (step.placement.writable())
                view.assume(step.placement);
            else
                step.problem = placementText(step.placement);
            (settingsPass ? out.settings : out.writes) << step;
        }
    }
    return out;
}

// Whether `fs` lists the files of `members` other than the settings file in their order (a file
// system that keeps many typed files; the settings file has a type of its own and goes last).
bool keepsOrder(Filesystem& fs, const QList<BackupMember>& members) {
    std::vector<std::pair<std::string, int32_t>> want, have;
    for (const BackupMember& m : members)
        if (m.role != BackupMember::Role::Settings)
            want.emplace_back(m.storedName, m.typeCode);
    for (const FileEntry& e : fs.listFiles())
        if (!isSettingsFile(e))
            have.emplace_back(e.name, e.type);
    return want == have;
}

} // namespace

// Planning fills `member` for a write and `listed` for a removal, so the kind decides which of
// them holds the name.
QString RestoreStep::name() const {
    return nameOf(kind == Kind::Write ? member.storedName : listed.name);
}

int RestorePlan::writes() const {
    int n = 0;
    for (const RestoreStep& step : steps)
        n += step.kind == RestoreStep::Kind::Write ? 1 : 0;
    return n;
}

QStringList RestorePlan::describe() const {
    QStringList lines;
    lines << QObject::tr("device: %1").arg(deviceText(deviceType, device));
    lines << QObject::tr("backup: %1, taken %2").arg(record.unitText(), record.created.toString(Qt::ISODate));
    if (!record.hashed)
        lines << olderBackupNotice();
    if (record.partial)
        lines << (forced ? QObject::tr("the backup is partial (restored anyway with --force)")
                         : QObject::tr("the backup is partial"));
    if (!identityProblem.isEmpty())
        lines << (forced ? QObject::tr("%1 (overridden with --force)").arg(identityProblem)
                         : identityProblem);
    for (const RestoreStep& step : steps) {
        const QString where =
            QObject::tr("medium %1 (%2)").arg(step.position).arg(step.fs ? step.fs->kindName() : "none");
        QString line;
        if (step.kind == RestoreStep::Kind::Remove) {
            line = QObject::tr("%1: remove %2 (%3 bytes)").arg(where, step.name()).arg(step.listed.size);
        } else {
            line =
                QObject::tr("%1: write %2 (%3 bytes)").arg(where, step.name()).arg(step.member.bytes.size());
            if (step.placement.action == Placement::Action::Replace)
                line += QObject::tr(" over %1").arg(nameOf(step.placement.replaced.name));
            else if (step.placement.action == Placement::Action::Add)
                line += QObject::tr(" as a new file");
        }
        if (!step.problem.isEmpty())
            line += ": " + step.problem;
        lines << line;
    }
    return lines;
}

RestorePlan buildRestorePlan(FilesystemManager& manager, const SystemType& deviceType,
                             const BackupRecord& record, bool force) {
    RestorePlan plan;
    plan.deviceType = deviceType;
    plan.record = record;
    plan.forced = force;
    plan.device = readSettingsFile(manager, deviceType.type).identity(deviceType);
    plan.identityProblem = identityProblem(deviceType, plan.device, record);
    if (!plan.identityProblem.isEmpty() && !force) {
        plan.reason = plan.identityProblem;
        return plan;
    }
    if (record.partial && !force) {
        plan.reason =
            QObject::tr("The backup is partial: a file system of the unit is not in it, so a restore "
                        "would leave a mixed unit");
        return plan;
    }

    QList<RestoreStep> removals, writes, settings;
    for (const BackupFileSystem& kept : record.fileSystems) {
        if (!kept.readable)
            continue;
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(kept.position);
        const QString kind = fs ? QString(fs->kindName()) : QString();
        if (!fs || kind != kept.kind || !fs->isOpen()) {
            const QString problem =
                fs ? QObject::tr(
                         "The backup's %1 on medium %2 cannot be restored: the device has a %3 there%4")
                         .arg(kept.kind)
                         .arg(kept.position)
                         .arg(kind, fs->isOpen() ? QString() : QObject::tr(" that did not open"))
                   : QObject::tr(
                         "The backup's %1 on medium %2 cannot be restored: the device has no medium %2")
                         .arg(kept.kind)
                         .arg(kept.position);
            if (plan.reason.isEmpty())
                plan.reason = problem;
            continue;
        }
        const QList<BackupMember> members = record.membersAt(kept.position);
        const QString misfit = recordMisfit(*fs, kept, members);
        if (!misfit.isEmpty()) {
            if (plan.reason.isEmpty())
                plan.reason = misfit;
            continue;
        }
        FileSystemSteps planned = planFileSystem(fs, kept.position, members, Rewrite::None);
        // The first file of a type is the one an upgrade replaces and a verification reads, so a
        // restore that would list the files in another order rewrites them in the backup's order:
        // around the settings file where they fit, else all of them (the settings file last).
        if (fs->keepsManyTypedFiles() && !keepsOrder(*planned.view, members)) {
            planned = planFileSystem(fs, kept.position, members, Rewrite::KeepSettings);
            if (!planned.feasible())
                planned = planFileSystem(fs, kept.position, members, Rewrite::All);
        }
        removals += planned.removals;
        writes += planned.writes;
        settings += planned.settings;
    }
    plan.steps = removals + writes + settings;
    for (const RestoreStep& step : plan.steps) {
        if (!step.problem.isEmpty() && plan.reason.isEmpty())
            plan.reason = QObject::tr("%1 on medium %2 cannot be restored: %3")
                              .arg(step.name())
                              .arg(step.position)
                              .arg(step.problem);
    }
    return plan;
}

RestorePlan planRestore(const QSharedPointer<L2blDriver>& driver, const BackupRecord& record, bool force) {
    ConnectedUnit unit(driver);
    const std::shared_ptr<FilesystemManager> manager = unit.fileSystems();
    if (!manager)
        throw std::runtime_error(unit.canRestore().why.toStdString());
    return buildRestorePlan(*manager, driver->systemType(), record, force);
}

RestoreTask::RestoreTask(std::shared_ptr<ConnectedUnit> unit, BackupRecord record, bool force,
                         QObject* parent)
    : UpgradeTask(parent), m_unit(std::move(unit)), m_driver(m_unit->bootloader()),
      m_record(std::move(record)), m_force(force) {}

RestoreTask::RestoreTask(QSharedPointer<L2blDriver> driver, BackupRecord record, bool force, QObject* parent)
    : RestoreTask(std::make_shared<ConnectedUnit>(std::move(driver)), std::move(record), force, parent) {}

QString RestoreTask::description() const {
    return sourceName().isEmpty() ? tr("Restore a backup of %1 onto the unit").arg(m_record.unitText())
                                  : tr("Restore the backup %1 onto the unit").arg(sourceName());
}

QList<OperationPlan> RestoreTask::plan() {
    OperationPlan out;
    out.kind = OperationKind::Restore;
    out.description = description();
    SystemType systemType;
    std::shared_ptr<FilesystemManager> manager;
    const Capability restore = openForRestore(*m_unit, manager, systemType);
    if (!restore) {
        out.goesAhead = false;
        out.reason = restore.why;
        return {out};
    }
    auto plan = std::make_shared<RestorePlan>(buildRestorePlan(*manager, systemType, m_record, m_force));
    out.lines = plan->describe();
    out.goesAhead = plan->canGoAhead();
    out.writes = out.goesAhead && !plan->steps.isEmpty();
    out.reason = plan->reason;
    out.identityProblem = plan->identityProblem;
    out.restore = plan;
    return {out};
}

// Called by the file systems during a write, for which flow() registers this task as their
// listener; the numbers belong to the image last started.
void RestoreTask::onProgress(int32_t done, int32_t total) {
    imageProgress(done, total);
}

QString RestoreTask::failureText(const QString& error) const {
    return unfinished(tr("Unable to restore the backup: %1").arg(error));
}

QString RestoreTask::unfinished(const QString& text) const {
    if (!m_begunWriting)
        return text;
    return tr("%1; the unit is restored only in part: run restore again to finish it").arg(text);
}

Capability openForRestore(ConnectedUnit& unit, std::shared_ptr<FilesystemManager>& manager,
                          SystemType& systemType) {
    systemType = unit.systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", systemType.type, systemType.subtype);
    const Capability restore = unit.canRestore();
    if (restore)
        manager = unit.fileSystems();
    return restore;
}

QString restoringAnywayText(const QString& identityProblem) {
    return QObject::tr("%1; restoring anyway, as asked").arg(identityProblem);
}

void RestoreTask::flow() {
    SystemType systemType;
    std::shared_ptr<FilesystemManager> manager;
    const Capability restore = openForRestore(*m_unit, manager, systemType);
    if (!restore) {
        fail(restore.why);
        return;
    }
    const RestorePlan plan = buildRestorePlan(*manager, systemType, m_record, m_force);
    setUnitIdentity(plan.device, UnitIdentity());
    if (!plan.canGoAhead()) {
        fail(plan.reason);
        return;
    }
    if (!plan.identityProblem.isEmpty())
        emit message(restoringAnywayText(plan.identityProblem));
    if (!m_record.hashed)
        emit message(olderBackupNotice());

    QList<int64_t> images;
    for (const RestoreStep& step : plan.steps)
        if (step.kind == RestoreStep::Kind::Write)
            images << step.member.bytes.size();
    beginImagesOfSizes(images);
    emit message(tr("Restoring files: %1").arg(images.size()));
    int written = 0;
    // The file systems are the connection's: they report this run's writes only while it writes,
    // and the next operation reads the media afresh.
    const ListeningToWrites listening(*manager, this);
    m_unit->mediaWritten();
    for (const RestoreStep& step : plan.steps) {
        if (stopRequested())
            return;
        m_begunWriting = true;
        if (step.kind == RestoreStep::Kind::Remove) {
            ByteStream nothing;
            try {
                step.fs->write(step.placement, nothing);
            } catch (const FilesystemException& e) {
                fail(unfinished(tr("Unable to remove %1 from medium %2: %3")
                                    .arg(step.name())
                                    .arg(step.position)
                                    .arg(QString::fromLatin1(e.what()))));
                return;
            }
            emit message(tr("%1 removed from medium %2").arg(step.name()).arg(step.position));
            continue;
        }
        startImage(written);
        // Streamed from the backup file; a member damaged since it was checked throws before its end.
        const std::unique_ptr<std::istream> bytes = step.member.bytes.open();
        try {
            step.fs->write(step.placement, *bytes);
        } catch (const FilesystemException& e) {
            fail(unfinished(tr("Unable to restore %1 on medium %2: %3")
                                .arg(step.name())
                                .arg(step.position)
                                .arg(QString::fromLatin1(e.what()))));
            return;
        } catch (const ByteSourceError& e) {
            // The backup file changed since it was checked: the unit has part of what it was sent.
            fail(unfinished(tr("Unable to restore %1 on medium %2: %3")
                                .arg(step.name())
                                .arg(step.position)
                                .arg(QString::fromLocal8Bit(e.what()))));
            return;
        }
        ++written;
        emit message(tr("File %1/%2 restored").arg(written).arg(images.size()));
    }
    imagesWritten();
    if (!verify())
        return;
    // The unit is now who the backup says, settings and all.
    UnitIdentity after;
    after.known = true;
    after.systemType = m_record.systemType.type;
    after.subtype = m_record.systemType.subtype;
    after.deviceId = m_record.deviceId;
    after.mac = m_record.mac;
    after.settingsFound = plan.device.settingsFound;
    setUnitIdentity(plan.device, after);
    succeed(tr("Restore verified"));
}

bool RestoreTask::verify() {
    enterPhase(UpgradePhase::Verifying);
    emit message(tr("Verifying files: %1").arg(m_record.members.size()));
    // The media as the device has them now: file systems built anew read every table again.
    const QString problem = restoreDifference(*m_unit->fileSystems(true), m_record);
    if (!problem.isEmpty()) {
        fail(unfinished(problem));
        return false;
    }
    return true;
}

QString restoreDifference(FilesystemManager& manager, const BackupRecord& record) {
    for (const BackupFileSystem& kept : record.fileSystems) {
        if (!kept.readable)
            continue;
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(kept.position);
        const QList<BackupMember> members = record.membersAt(kept.position);
        std::vector<FileEntry> listed = fs ? fs->listFiles() : std::vector<FileEntry>();
        if (listed.size() != static_cast<size_t>(members.size()))
            return QObject::tr("Verification failed: medium %1 lists %2 files, the backup %3")
                .arg(kept.position)
                .arg(listed.size())
                .arg(members.size());
        std::vector<bool> matched(listed.size(), false);
        for (const BackupMember& m : members) {
            bool found = false;
            for (size_t l = 0; l < listed.size() && !found; ++l) {
                const bool sameName = listed[l].name == m.storedName;
                const bool sameType = !fs->keepsManyTypedFiles() || listed[l].type == m.typeCode;
                if (matched[l] || !sameName || !sameType ||
                    listed[l].size != static_cast<uint32_t>(m.bytes.size()))
                    continue;
                // Compared as it is read, a block at a time.
                ImageComparison comparison(m.bytes);
                readListedFileTo(*fs, listed[l], comparison);
                if (comparison.same())
                    found = matched[l] = true;
            }
            if (!found)
                return QObject::tr("Verification failed: %1 on medium %2")
                    .arg(nameOf(m.storedName))
                    .arg(kept.position);
        }
        if (fs->keepsManyTypedFiles() && !keepsOrder(*fs, members))
            return QObject::tr(
                       "Verification failed: medium %1 lists its files in another order than the backup")
                .arg(kept.position);
    }
    return QString();
}
