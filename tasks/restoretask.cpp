#include "tasks/restoretask.h"

#include "log/log.h"
#include "storage/filesystem.h"
#include "tasks/bytestream.h"
#include "tasks/connectedunit.h"

#include <QObject>

#include <map>

namespace {

QString nameOf(const std::string& stored) {
    return QString::fromUtf8(stored.data(), static_cast<int>(stored.size()));
}

QString macText(const QByteArray& mac) {
    return mac.isEmpty() ? QObject::tr("none") : QString::fromLatin1(mac.toHex(':'));
}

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

QString placementText(const Placement& p) {
    return QString::fromStdString(p.why);
}

} // namespace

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
    if (!identityProblem.isEmpty())
        lines << (forced ? QObject::tr("%1 (overridden with --force)").arg(identityProblem)
                         : identityProblem);
    for (const RestoreStep& step : steps) {
        const QString where = QObject::tr("medium %1 (%2)")
                                  .arg(step.position)
                                  .arg(step.fs ? step.fs->kindName() : "none");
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
        std::unique_ptr<Filesystem> view = fs->planningCopy();
        const bool manyFiles = fs->keepsManyTypedFiles();
        std::vector<FileEntry> listed = view->listFiles();
        std::vector<bool> claimed(listed.size(), false);
        const QList<BackupMember> members = record.membersAt(kept.position);

        // Each file of the backup goes over the listed file of its name and type, else over an unclaimed
        // one of its type that has room (its reservation is kept), else into a new entry.
        std::vector<int> over(static_cast<size_t>(members.size()), -1);
        for (int m = 0; m < members.size() && manyFiles; ++m) {
            for (size_t l = 0; l < listed.size(); ++l) {
                if (!claimed[l] && listed[l].name == members[m].storedName &&
                    listed[l].type == members[m].typeCode) {
                    claimed[l] = true;
                    over[static_cast<size_t>(m)] = static_cast<int>(l);
                    break;
                }
            }
        }
        for (int m = 0; m < members.size() && manyFiles; ++m) {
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
            step.position = kept.position;
            step.fs = fs;
            step.listed = listed[l];
            step.placement = view->placeRemoval(listed[l]);
            if (step.placement.writable())
                view->assume(step.placement);
            else
                step.problem = placementText(step.placement);
            removals << step;
        }
        for (int m = 0; m < members.size(); ++m) {
            RestoreStep step;
            step.position = kept.position;
            step.fs = fs;
            step.member = members[m];
            const uint64_t size = static_cast<uint64_t>(members[m].bytes.size());
            const int l = over[static_cast<size_t>(m)];
            step.placement =
                l >= 0 ? view->placeOver(listed[static_cast<size_t>(l)], members[m].storedName, size)
                       : view->placeAs(members[m].storedName, members[m].typeCode, size);
            if (step.placement.writable())
                view->assume(step.placement);
            else
                step.problem = placementText(step.placement);
            (members[m].role == BackupMember::Role::Settings ? settings : writes) << step;
        }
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
    FilesystemManager manager(driver->blockDeviceRegistry());
    manager.scan();
    return buildRestorePlan(manager, driver->systemType(), record, force);
}

RestoreTask::RestoreTask(QSharedPointer<L2blDriver> driver, BackupRecord record, bool force, QObject* parent)
    : UpgradeTask(parent), m_driver(std::move(driver)), m_record(std::move(record)), m_force(force) {}

void RestoreTask::onProgress(int32_t done, int32_t total) {
    imageProgress(done, total);
}

QString RestoreTask::failureText(const QString& error) const {
    return tr("Unable to restore the backup: %1").arg(error);
}

void RestoreTask::flow() {
    const SystemType systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", systemType.type, systemType.subtype);
    const Capability restore = ConnectedUnit(m_driver).canRestore();
    if (!restore) {
        fail(restore.why);
        return;
    }
    FilesystemManager manager(m_driver->blockDeviceRegistry());
    manager.scan();
    const RestorePlan plan = buildRestorePlan(manager, systemType, m_record, m_force);
    if (!plan.canGoAhead()) {
        fail(plan.reason);
        return;
    }
    if (!plan.identityProblem.isEmpty())
        emit message(tr("%1; restoring anyway, as asked").arg(plan.identityProblem));

    QList<QByteArray> images;
    for (const RestoreStep& step : plan.steps)
        if (step.kind == RestoreStep::Kind::Write)
            images << step.member.bytes;
    beginImages(images);
    emit message(tr("Restoring files: %1").arg(images.size()));
    for (int i = 0; i < manager.fileSystemCount(); ++i)
        manager.fileSystemAt(i)->setProgressListener(this);
    int written = 0;
    for (const RestoreStep& step : plan.steps) {
        if (stopRequested())
            return;
        if (step.kind == RestoreStep::Kind::Remove) {
            ByteStream nothing;
            try {
                step.fs->write(step.placement, nothing);
            } catch (const FilesystemException& e) {
                fail(tr("Unable to remove %1 from medium %2: %3")
                         .arg(step.name())
                         .arg(step.position)
                         .arg(QString::fromLatin1(e.what())));
                return;
            }
            emit message(tr("%1 removed from medium %2").arg(step.name()).arg(step.position));
            continue;
        }
        startImage(written);
        ByteStream bytes(step.member.bytes);
        try {
            step.fs->write(step.placement, bytes);
        } catch (const FilesystemException& e) {
            fail(tr("Unable to restore %1 on medium %2: %3")
                     .arg(step.name())
                     .arg(step.position)
                     .arg(QString::fromLatin1(e.what())));
            return;
        }
        ++written;
        emit message(tr("File %1/%2 restored").arg(written).arg(images.size()));
    }
    imagesWritten();
    for (int i = 0; i < manager.fileSystemCount(); ++i)
        manager.fileSystemAt(i)->setProgressListener(nullptr);
    if (!verify())
        return;
    succeed();
}

bool RestoreTask::verify() {
    enterPhase(UpgradePhase::Verifying);
    emit message(tr("Verifying files: %1").arg(m_record.members.size()));
    // The media as the device has them now: file systems built anew read every table again.
    FilesystemManager manager(m_driver->blockDeviceRegistry());
    manager.scan();
    for (const BackupFileSystem& kept : m_record.fileSystems) {
        if (!kept.readable)
            continue;
        const std::shared_ptr<Filesystem> fs = manager.fileSystemAt(kept.position);
        const QList<BackupMember> members = m_record.membersAt(kept.position);
        std::vector<FileEntry> listed = fs ? fs->listFiles() : std::vector<FileEntry>();
        if (listed.size() != static_cast<size_t>(members.size())) {
            fail(tr("Verification failed: medium %1 lists %2 files, the backup %3")
                     .arg(kept.position)
                     .arg(listed.size())
                     .arg(members.size()));
            return false;
        }
        std::vector<bool> matched(listed.size(), false);
        for (const BackupMember& m : members) {
            bool found = false;
            for (size_t l = 0; l < listed.size() && !found; ++l) {
                const bool sameName = listed[l].name == m.storedName;
                const bool sameType = !fs->keepsManyTypedFiles() || listed[l].type == m.typeCode;
                if (matched[l] || !sameName || !sameType ||
                    listed[l].size != static_cast<uint32_t>(m.bytes.size()))
                    continue;
                const std::vector<uint8_t> bytes = readListedFile(*fs, listed[l]);
                if (QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())) ==
                    m.bytes)
                    found = matched[l] = true;
            }
            if (!found) {
                fail(tr("Verification failed: %1 on medium %2").arg(nameOf(m.storedName)).arg(kept.position));
                return false;
            }
        }
    }
    emit message(tr("Restore verified"));
    return true;
}
