#include "tasks/standardupgrade.h"

#include "bundle/bundleimages.h"
#include "bundle/firmwarefile.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "settings/devicesettingsscheme.h"
#include "storage/filesystemexception.h"
#include "tasks/connectedunit.h"
#include "tasks/imagecompare.h"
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
    // The length is passed explicitly because the first byte is zero and would end a C string at
    // once.
    QByteArray fixed = QByteArray::fromRawData("\x00\x66", 2);
    // Appends the number high byte first. Device id 258 (0x102) gives 00 66 00 00 01 02, and the
    // two zero bytes added below bring the value to 8 bytes.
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
    return fs && position == earlier.position && (!fs->keepsManyTypedFiles() || code == earlier.code);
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
    auto scheme = QSharedPointer<DeviceSettingsScheme>::create();
    context->configurator()->describeFields(scheme);
    const QList<QString> keptKeys = scheme->keys();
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
        // A value the model's settings have no chunk for would be set and never stored.
        const QString& key = step.file.invariant_filename_key;
        if (!key.isEmpty() && !step.file.invariant_filename_value.isEmpty()) {
            if (keptKeys.contains(key))
                s.changes.append({key, step.file.invariant_filename_value});
            else if (!s.notKept.contains(key))
                s.notKept.append(key);
        }
        up.images.append(step);
    }
    up.reason = !unplaced.isEmpty() ? unplaced : unfit;

    // The settings file as it will be rewritten, and whether that still fits its place.
    // A bundle that sets a value has the file rewritten, with a MAC address made up where the model
    // keeps one and the unit has none; a model whose settings keep no MAC is not given one, and a
    // value the model cannot hold is no change at all.
    if (!s.found || (s.changes.isEmpty() && s.notKept.isEmpty()))
        return up;
    s.macMadeUp = keptKeys.contains("ethernet/mac") &&
                  s.settings->value("ethernet/mac").toByteArray().size() < kMacLength;
    s.rewritten = !s.changes.isEmpty() || s.macMadeUp;
    if (!s.rewritten)
        return up;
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

// The pointers refer into `steps`, which must outlive the result and stay unchanged. For SFS steps
// A (code 1), B (code 2) and C (code 1) on one medium, the result is C, B: C takes A's slot.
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

QString readBackDifference(Filesystem& fs, const Placement& placement, const ByteSource& image,
                           ByteSink* tap) {
    ImageComparison comparison(image);
    struct Both : ByteSink {
        Both(ByteSink& first, ByteSink& second) : first(first), second(second) {}
        void take(const uint8_t* data, size_t size) override {
            first.take(data, size);
            second.take(data, size);
        }
        ByteSink& first;
        ByteSink& second;
    };
    Both both(comparison, tap ? *tap : comparison);
    const StoredFile stored = fs.readStored(placement, tap ? static_cast<ByteSink*>(&both) : &comparison);
    // Damage that kept the contents from being read is all there is to say; otherwise what differs
    // from the image comes first, and a header that does not hold over the right bytes last.
    if (!stored.damage.empty() && (!stored.present || stored.readBytes != stored.size))
        return QString::fromStdString(stored.damage);
    if (!stored.present)
        return QString("%1 holds no file there").arg(fs.kindName());
    if (stored.name != placement.storedName)
        return QString("%1 name is \"%2\", the image's \"%3\"")
            .arg(QString::fromStdString(stored.fields), QString::fromStdString(stored.name),
                 QString::fromStdString(placement.storedName));
    if (stored.size != static_cast<uint64_t>(image.size()) ||
        stored.readBytes != static_cast<uint64_t>(image.size()))
        return QString("%1 size is %2, the image's %3")
            .arg(QString::fromStdString(stored.fields))
            .arg(stored.size)
            .arg(image.size());
    if (!comparison.same())
        return QString("its bytes differ from the image's");
    return QString::fromStdString(stored.damage);
}

bool deviceHoldsUpgrade(FilesystemManager&, const StandardUpgrade& upgrade, QString* difference) {
    const auto differs = [difference](const QString& what) {
        if (difference)
            *difference = what;
        return false;
    };
    if (!upgrade.mediaRead)
        return differs("the device's file systems were not read");
    for (const ImageStep& step : upgrade.images) {
        if (!step.fs || step.code < 0)
            return differs(QString("%1 has no place on the device").arg(step.file.name));
    }
    for (const ImageStep* kept : keptFiles(upgrade.images)) {
        const ImageStep& step = *kept;
        // The file the upgrade would write now, by the file system's own rule: if that one holds
        // other bytes, the unit is not current, whatever other file holds these.
        const Placement placement = step.fs->place(step.file.name.toUtf8().toStdString(), step.code,
                                                   static_cast<uint64_t>(step.bytes.size()));
        if (!placement.writable())
            return differs(QString("%1 on medium %2 cannot be written: %3")
                               .arg(step.file.name)
                               .arg(step.position)
                               .arg(QString::fromStdString(placement.why)));
        // A read that fails says nothing of what the medium holds: it propagates, never "differs".
        const QString what = readBackDifference(*step.fs, placement, step.bytes);
        if (!what.isEmpty())
            return differs(QString("%1 on medium %2: %3").arg(step.file.name).arg(step.position).arg(what));
    }
    if (!upgrade.settings.alreadySet)
        return differs("the settings differ");
    return true;
}
