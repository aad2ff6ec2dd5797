#include "tasks/upgradeplan.h"

#include "log/log.h"
#include "storage/filesystemmanager.h"
#include "tasks/connectedunit.h"
#include "tasks/secureupgrade.h"
#include "tasks/standardupgrade.h"
#include "tasks/taskcommon.h"

namespace {

// The secure upgrade's files, as SecureBootloaderTask streams them, in the plan's words.
void planSecure(UpgradePlan& plan, GenericBundle& bundle) {
    const SecureUpgrade upgrade = buildSecureUpgrade(bundle, plan.systemType);
    plan.reason = upgrade.reason;
    for (const SecureStep& step : upgrade.files) {
        ImagePlan image;
        image.name = step.file.name;
        image.type = step.file.type;
        image.sizeBytes = step.bytes.size();
        image.medium = static_cast<int32_t>(step.file.media_num);
        image.action = ImagePlan::Action::Stream;
        // The secure bootloader gets a file number rather than a name, so describe() prints this
        // text where a stored name would stand.
        image.storedName = QString("file number %1").arg(step.file.file_number);
        // No file system overhead is added here, and roomBytes keeps its -1, which makes
        // describe() leave out the room.
        image.neededBytes = image.sizeBytes;
        image.problem = step.problem;
        plan.images.append(image);
    }
}

// The standard upgrade's steps, as Task will take them, in the plan's words.
void planStandard(UpgradePlan& plan, FilesystemManager& manager, GenericBundle& bundle, bool compare) {
    const StandardUpgrade upgrade = buildStandardUpgrade(manager, bundle, plan.systemType);
    plan.reason = upgrade.reason;
    plan.mediaRead = upgrade.mediaRead;
    plan.current = compare && deviceHoldsUpgrade(manager, upgrade);
    for (const ImageStep& step : upgrade.images) {
        ImagePlan image;
        image.name = step.file.name;
        image.type = step.file.type;
        image.sizeBytes = step.bytes.size();
        image.medium = step.position;
        image.problem = step.problem;
        if (step.fs)
            image.fileSystem = step.fs->kindName();
        const Placement& p = step.placement;
        if (step.code >= 0 && step.fs && step.fs->isDescribed()) {
            image.action = p.action == Placement::Action::Replace ? ImagePlan::Action::Replace
                           : p.action == Placement::Action::Add   ? ImagePlan::Action::Add
                                                                  : ImagePlan::Action::None;
            image.storedName = QString::fromStdString(p.storedName);
            image.replacedName = QString::fromStdString(p.replaced.name);
            image.replacedSizeBytes = p.replaced.size;
            image.roomBytes = static_cast<qint64>(p.roomBytes);
            image.neededBytes = static_cast<qint64>(p.neededBytes);
        }
        plan.images.append(image);
    }
    const SettingsStep& s = upgrade.settings;
    SettingsPlan& out = plan.settings;
    out.found = s.found;
    out.medium = s.position;
    out.rewritten = s.rewritten;
    out.changes = s.changes;
    out.notKept = s.notKept;
    out.carriedOver = s.carriedOver;
    out.unknownChunks = s.unknownChunks;
    out.macMadeUp = s.macMadeUp;
    out.problem = s.rewritten ? s.problem : QString();
}

} // namespace

const char* imageActionName(ImagePlan::Action action) {
    switch (action) {
    case ImagePlan::Action::None:
        return "none";
    case ImagePlan::Action::Add:
        return "add";
    case ImagePlan::Action::Replace:
        return "replace";
    case ImagePlan::Action::Stream:
        return "stream";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new action lacks a name.
    return "none";
}

UpgradePlan planUpgrade(const QSharedPointer<L2blDriver>& driver, GenericBundle& bundle, bool compare) {
    if (driver->isSecureBootloader())
        return planSecureUpgrade(bundle, driver->systemType());
    ConnectedUnit unit(driver);
    return planStandardUpgrade(*unit.fileSystems(), bundle, driver->systemType(), compare);
}

UpgradePlan planStandardUpgrade(FilesystemManager& manager, GenericBundle& bundle,
                                const SystemType& systemType, bool compare) {
    UpgradePlan plan;
    plan.systemType = systemType;
    logMessage(LOG_DEBUG, "Planning for system type %d/%d", plan.systemType.type, plan.systemType.subtype);
    planStandard(plan, manager, bundle, compare);
    return plan;
}

void setPlanVersions(UpgradePlan& plan, const QList<VersionChange>& changes, bool allowOlder) {
    for (ImagePlan& image : plan.images) {
        image.version = VersionChange();
        image.version.image = image.name;
        image.version.medium = image.medium;
        for (const VersionChange& change : changes)
            if (change.image.compare(image.name, Qt::CaseInsensitive) == 0 && change.medium == image.medium)
                image.version = change;
    }
    plan.versionsSet = versionsKnown(changes);
    const QString older = olderRefusal(changes);
    plan.older = !older.isEmpty() && !allowOlder;
    if (plan.older)
        plan.reason = older;
}

UpgradePlan planSecureUpgrade(GenericBundle& bundle, const SystemType& systemType) {
    UpgradePlan plan;
    plan.systemType = systemType;
    plan.secure = true;
    logMessage(LOG_DEBUG, "Planning for system type %d/%d", plan.systemType.type, plan.systemType.subtype);
    planSecure(plan, bundle);
    return plan;
}

OperationPlan upgradeOperationPlan(UpgradePlan plan, const QString& description) {
    OperationPlan out;
    out.kind = OperationKind::Upgrade;
    out.description = description;
    out.lines = plan.describe();
    // A current unit is left alone, so whatever a rewrite would meet does not matter.
    out.goesAhead = plan.current || plan.wouldSucceed();
    out.writes = out.goesAhead && !plan.current;
    out.reason = out.goesAhead ? QString() : plan.reason;
    out.upgrade = std::make_shared<const UpgradePlan>(std::move(plan));
    return out;
}

void setPlanVersions(OperationPlan& plan, const QList<VersionChange>& changes, bool allowOlder) {
    if (!plan.upgrade)
        return;
    UpgradePlan upgrade = *plan.upgrade;
    setPlanVersions(upgrade, changes, allowOlder);
    plan.lines = upgrade.describe();
    if (upgrade.older) {
        plan.goesAhead = false;
        plan.writes = false;
        plan.reason = upgrade.reason;
    }
    plan.upgrade = std::make_shared<const UpgradePlan>(std::move(upgrade));
}

QString UpgradePlan::failureLine() const {
    return "The upgrade would fail: " + reason;
}

QStringList UpgradePlan::describe() const {
    QStringList lines;
    lines << QString("device: system type %1/%2, %3 bootloader")
                 .arg(systemType.type)
                 .arg(systemType.subtype)
                 .arg(secure ? "secure" : "standard");
    for (const ImagePlan& image : images) {
        QString where;
        switch (image.action) {
        case ImagePlan::Action::Stream:
            where = QString("streamed to the secure bootloader as %1").arg(image.storedName);
            break;
        case ImagePlan::Action::Replace:
            where = QString("medium %1 (%2): replaces %3 (%4 bytes) as %5")
                        .arg(image.medium)
                        .arg(image.fileSystem, image.replacedName)
                        .arg(image.replacedSizeBytes)
                        .arg(image.storedName);
            break;
        case ImagePlan::Action::Add:
            where = QString("medium %1 (%2): new file %3")
                        .arg(image.medium)
                        .arg(image.fileSystem, image.storedName);
            break;
        case ImagePlan::Action::None:
            where = image.fileSystem.isEmpty()
                        ? QString("medium %1").arg(image.medium)
                        : QString("medium %1 (%2)").arg(image.medium).arg(image.fileSystem);
            break;
        }
        QString room;
        if (image.roomBytes >= 0 && image.action != ImagePlan::Action::None)
            room = QString(", room %1 bytes").arg(image.roomBytes);
        lines << QString("image %1 (%2, %3 bytes): %4%5: %6")
                     .arg(image.name, image.type)
                     .arg(image.sizeBytes)
                     .arg(where, room, image.fits() ? QString("fits") : image.problem);
        if (versionsSet)
            lines << QString("version of %1 on medium %2: %3")
                         .arg(image.name)
                         .arg(image.medium)
                         .arg(image.version.text());
    }
    if (secure || !mediaRead)
        return lines;
    const SettingsPlan& s = settings;
    QStringList notKept;
    for (const QString& key : s.notKept)
        notKept << QString("%1: not kept by model %2's settings").arg(key).arg(systemType.type);
    const QString notKeptText = notKept.isEmpty() ? QString() : " (" + notKept.join(", ") + ")";
    if (!s.found) {
        lines << "settings: no settings file on the device; left as they are" + notKeptText;
    } else if (!s.rewritten) {
        lines << QString("settings: invariants on medium %1 stay as they are (%2)")
                     .arg(s.medium)
                     .arg(notKept.isEmpty() ? QString("no image sets a value") : notKept.join(", "));
    } else {
        QStringList changes;
        for (const auto& change : s.changes)
            changes << change.first + " = " + change.second;
        if (s.macMadeUp)
            changes << "ethernet/mac made up (the unit has none)";
        QString kept = s.carriedOver.isEmpty() ? QString("nothing else") : s.carriedOver.join(", ");
        if (s.unknownChunks > 0)
            kept += QString(", %1 unknown chunk(s) byte for byte").arg(s.unknownChunks);
        lines << QString("settings: invariants on medium %1 rewritten; sets %2; carried over: %3%4%5")
                     .arg(s.medium)
                     .arg(changes.join(", "), kept, notKeptText,
                          s.problem.isEmpty() ? QString() : ": " + s.problem);
    }
    return lines;
}
