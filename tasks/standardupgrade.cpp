#include "tasks/standardupgrade.h"

#include "bundle/bundleimages.h"
#include "bundle/firmwarefile.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "storage/filesystemexception.h"
#include "tasks/connectedunit.h"
#include "tasks/imagetarget.h"
#include "tasks/taskcommon.h"

#include <QObject>
#include <QRandomGenerator>
#include <QVariant>

#include <algorithm>
#include <map>

namespace {

constexpr int kMacLength = 6;

// The operator text for a placement that cannot be written.
QString placementProblem(const QString& name, const QString& type, const Placement& p, Filesystem& fs,
                         int32_t medium) {
    const QString kind = fs.kindName();
    switch (p.problem) {
    case Placement::Problem::None:
        return QString();
    case Placement::Problem::NoRoom:
        return QString("%1 (%2 bytes) does not fit in the %3 on medium %4: it needs %5 bytes, room for %6")
            .arg(name)
            .arg(p.sizeBytes)
            .arg(kind)
            .arg(medium)
            .arg(p.neededBytes)
            .arg(p.roomBytes);
    case Placement::Problem::NotOpen:
        return QString("The %1 on medium %2 did not open, so %3 cannot be added to it")
            .arg(kind)
            .arg(medium)
            .arg(name);
    case Placement::Problem::NoEntry:
        return QString("No free entry in the %1 on medium %2 for %3").arg(kind).arg(medium).arg(name);
    case Placement::Problem::NotWritable:
    case Placement::Problem::Damaged:
    case Placement::Problem::Geometry:
        break;
    }
    return QString("%1 (%2) cannot be written to the %3 on medium %4: %5")
        .arg(name, type, kind)
        .arg(medium)
        .arg(QString::fromStdString(p.why));
}

// A unit without a MAC address gets 00:66 and its device id, or 32 bits from the system's random
// source when it has none either. The C library's generator, seeded with the time in seconds, gave
// every unit of one run the same address.
void makeUpMac(DeviceSettings& settings) {
    logMessage(LOG_DEBUG, "Fixing invariants: %s",
               settings.value("ethernet/mac").toByteArray().toHex().constData());
    uint32_t number = settings.value("device_id").toUInt();
    if (number == 0)
        number = QRandomGenerator::system()->generate();
    QByteArray fixed = QByteArray::fromRawData("\x00\x66", 2);
    for (int shift : {24, 16, 8, 0})
        fixed += static_cast<char>(number >> shift);
    fixed += QByteArray(2, '\0');
    settings.setValue("ethernet/mac", fixed);
    logMessage(LOG_DEBUG, "MAC: %s", fixed.toHex().constData());
}

void readSettings(FilesystemManager& manager, SettingsStep& s, QString& reason) {
    const SettingsFile file = readSettingsFile(manager, s.settings);
    if (!file.found)
        return;
    s.found = true;
    s.position = file.position;
    s.fs = file.fs;
    s.entry = file.entry;
    s.original = file.bytes;
    s.parsed = file.parsed;
    if (file.parsed)
        logMessage(LOG_DEBUG, "Parsed");
    else
        reason = QObject::tr("Unable to upload image: %1").arg(file.problem);
    s.problem = reason;
    s.unknownChunks = s.settings->rawChunks().size();
    const UnitIdentity unit = file.identity(SystemType());
    s.unit = unitName(unit);
    s.deviceId = unit.deviceId;
    s.mac = unit.mac;
}

} // namespace

bool ImageStep::overwrites(const ImageStep& earlier) const {
    // CodeA and Onefile hold one file: whatever is written there last is what the device keeps.
    return fs && position == earlier.position &&
           (!fs->keepsManyTypedFiles() || code == earlier.code);
}

StandardUpgrade buildStandardUpgrade(FilesystemManager& manager, GenericBundle& bundle,
                                     const SystemType& systemType) {
    StandardUpgrade up;
    up.systemType = systemType;
    if (!bundleServes(bundle, systemType)) {
        up.reason = invalidSystemTypeText(bundle, systemType);
        return up;
    }
    std::shared_ptr<DeviceContext> context = DeviceContextFactory().create(systemType.type);
    if (!context) {
        up.reason = QObject::tr("Device context is unavailable");
        return up;
    }
    SettingsStep& s = up.settings;
    s.settings = QSharedPointer<DeviceSettings>::create();
    context->configurator()->registerChunks(s.settings);
    readSettings(manager, s, up.reason);
    up.settingsRead = true;
    if (!up.reason.isEmpty())
        return up; // an unreadable settings file stops the upgrade before any image

    const QList<FileDescriptor> files = bundle.files(systemType);
    const BundleImages read = readBundleImages(bundle, files);
    if (!read.ok) {
        up.reason = read.error;
        return up;
    }
    up.mediaRead = true;

    // Each file system is planned on a copy that counts the steps before as written.
    std::map<int32_t, std::unique_ptr<Filesystem>> views;
    auto viewOf = [&](int32_t position, Filesystem& fs) -> Filesystem& {
        std::unique_ptr<Filesystem>& view = views[position];
        if (!view)
            view = fs.planningCopy();
        return *view;
    };
    // Every image's place is settled before the first write: the places first, then whether each fits.
    QString unplaced, unfit;
    for (int i = 0; i < files.size(); ++i) {
        ImageStep step;
        step.file = files[i];
        step.bytes = read.images[i];
        const ImageTarget target = locateImage(manager, step.file);
        step.position = target.position;
        step.fs = target.fs;
        step.code = target.code;
        if (!target.writable()) {
            step.problem = target.problem;
            if (unplaced.isEmpty())
                unplaced = step.problem;
        } else {
            Filesystem& view = viewOf(step.position, *step.fs);
            step.placement = view.place(step.file.name.toUtf8().toStdString(), step.code,
                                        static_cast<uint64_t>(step.bytes.size()));
            if (step.placement.writable())
                view.assume(step.placement);
            step.problem =
                placementProblem(step.file.name, step.file.type, step.placement, *step.fs, step.position);
            if (!step.problem.isEmpty() && unfit.isEmpty())
                unfit = step.problem;
        }
        if (!step.file.invariant_filename_key.isEmpty() && !step.file.invariant_filename_value.isEmpty())
            s.changes.append({step.file.invariant_filename_key, step.file.invariant_filename_value});
        up.images.append(step);
    }
    up.reason = !unplaced.isEmpty() ? unplaced : unfit;

    // The settings file as it will be rewritten, and whether that still fits its place.
    s.rewritten = s.found && !s.changes.isEmpty();
    if (!s.rewritten)
        return up;
    s.macMadeUp = s.settings->value("ethernet/mac").toByteArray().size() < kMacLength;
    s.alreadySet = !s.macMadeUp;
    for (const auto& change : s.changes)
        s.alreadySet = s.alreadySet && settingText(s.settings->value(change.first)) == change.second;
    for (const QString& key : s.settings->keys()) {
        bool changed = s.macMadeUp && key == "ethernet/mac";
        for (const auto& change : s.changes)
            changed = changed || change.first == key;
        if (!changed)
            s.carriedOver << key;
    }
    for (const auto& change : s.changes)
        s.settings->setValue(change.first, change.second);
    if (s.macMadeUp)
        makeUpMac(*s.settings);
    s.bytes = s.settings->serialize(false);
    Filesystem& view = viewOf(s.position, *s.fs);
    s.placement = view.placeOver(s.entry, s.entry.name, s.bytes.size());
    s.problem = placementProblem(kSettingsFileName, "settings", s.placement, *s.fs, s.position);
    if (up.reason.isEmpty())
        up.reason = s.problem;
    return up;
}

QList<const ImageStep*> keptFiles(const QList<ImageStep>& steps) {
    QList<const ImageStep*> kept;
    for (const ImageStep& step : steps) {
        auto earlier =
            std::find_if(kept.begin(), kept.end(), [&](const ImageStep* k) { return step.overwrites(*k); });
        if (earlier != kept.end())
            *earlier = &step;
        else
            kept.append(&step);
    }
    return kept;
}

bool readBackFile(FilesystemManager& manager, int32_t position, int32_t code, const std::string& name,
                  std::vector<uint8_t>& bytes, uint32_t& listedSize, std::string& listedName) {
    std::shared_ptr<Filesystem> fs = manager.fileSystemAt(position);
    if (!fs)
        return false;
    // CodeA and Onefile hold one file, listed as type 0 whatever was written: that file is the one.
    const bool singleFile = !fs->keepsManyTypedFiles();
    for (const FileEntry& entry : fs->listFiles()) {
        if (!singleFile && (entry.type != code || (!name.empty() && entry.name != name)))
            continue;
        listedSize = entry.size;
        listedName = entry.name;
        // An empty file lists as size 0 and (on SFS) reads as its whole reservation.
        bytes = entry.size == 0 ? std::vector<uint8_t>() : fs->readFile(entry.numId);
        return true;
    }
    // A single-file medium holding an empty file lists nothing: it reads back as empty.
    bytes.clear();
    listedSize = 0;
    listedName.clear();
    return singleFile;
}

bool deviceHoldsUpgrade(FilesystemManager& manager, const StandardUpgrade& upgrade, QString* difference) {
    const auto differs = [difference](const QString& what) {
        if (difference)
            *difference = what;
        return false;
    };
    if (!upgrade.mediaRead)
        return differs("the device's file systems were not read");
    for (const ImageStep& step : upgrade.images) {
        if (!step.fs || step.placement.storedName.empty())
            return differs(QString("%1 has no place on the device").arg(step.file.name));
    }
    for (const ImageStep* kept : keptFiles(upgrade.images)) {
        const ImageStep& step = *kept;
        const std::string& storedName = step.placement.storedName;
        std::vector<uint8_t> bytes;
        uint32_t listedSize = 0;
        std::string listedName;
        const bool manyFiles = step.fs->keepsManyTypedFiles();
        bool held = false;
        try {
            held = readBackFile(manager, step.position, step.code, manyFiles ? storedName : std::string(), bytes,
                                listedSize, listedName);
        } catch (const FilesystemException& e) {
            // What cannot be read back whole is not what the upgrade would write: writing mends it.
            return differs(QString("%1 on medium %2 cannot be read back: %3")
                               .arg(step.file.name)
                               .arg(step.position)
                               .arg(QString::fromLocal8Bit(e.what())));
        }
        if (!held || (listedSize != 0 && listedName != storedName))
            return differs(QString("medium %1 does not hold %2").arg(step.position).arg(step.file.name));
        if (listedSize != static_cast<uint32_t>(step.bytes.size()) ||
            bytes.size() != static_cast<size_t>(step.bytes.size()) ||
            !std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const uint8_t*>(step.bytes.constData())))
            return differs(QString("%1 on medium %2 differs").arg(step.file.name).arg(step.position));
    }
    if (!upgrade.settings.alreadySet)
        return differs("the settings differ");
    return true;
}
