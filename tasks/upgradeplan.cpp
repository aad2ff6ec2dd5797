#include "tasks/upgradeplan.h"

#include "bundle/bundleimages.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "settings/devicesettings.h"
#include "settings/devicesettingsexception.h"
#include "storage/codeafilesystem.h"
#include "storage/filesystemmanager.h"
#include "storage/onefilefilesystem.h"
#include "storage/setupfilesystem.h"
#include "tasks/imagetarget.h"
#include "tasks/taskcommon.h"
#include "tolvekio/bytereader.h"

#include <QByteArray>

#include <cstdio>
#include <map>
#include <memory>

namespace {

// Secure bootloaders take images in blocks of this many bytes only.
constexpr qint64 kSecureBlockBytes = 512;
// Media keep sizes as signed 32-bit values.
constexpr qint64 kMaxStoredBytes = 0x7FFFFFFF;
constexpr int kMacBytes = 6;

// Name bytes each kind keeps.
constexpr int kSfsNameBytes = 15;
constexpr int kCodeANameBytes = 32;
constexpr int kOnefileNameBytes = 15;

QString storedText(const std::string& name, int keep) {
    return QString::fromUtf8(QByteArray::fromStdString(name).left(keep));
}

// One file system as the upgrade will have left it after the images planned so far: the files a
// later image of the same type would replace, and (SFS) where a new file would go.
struct FsView {
    std::shared_ptr<Filesystem> fs;
    std::vector<FileEntry> entries;
    bool listed = false;
    SetupFileSystem::NewFileRoom sfsRoom;
};

class Planner {
public:
    Planner(const QSharedPointer<L2blDriver>& driver, GenericBundle& bundle)
        : m_driver(driver), m_bundle(bundle) {}

    UpgradePlan run();

private:
    void note(const QString& reason) {
        if (m_plan.reason.isEmpty())
            m_plan.reason = reason;
    }
    void planSecure(const QList<FileDescriptor>& files, const QList<QByteArray>& images);
    void planSettings(FilesystemManager& manager, QSharedPointer<DeviceSettings>& settings);
    ImagePlan planImage(FilesystemManager& manager, const FileDescriptor& file, qint64 size);
    FsView& view(FilesystemManager& manager, int32_t position);

    QSharedPointer<L2blDriver> m_driver;
    GenericBundle& m_bundle;
    UpgradePlan m_plan;
    std::map<int32_t, FsView> m_views;
};

UpgradePlan Planner::run() {
    m_plan.systemType = m_driver->systemType();
    m_plan.secure = m_driver->isSecureBootloader();
    logMessage(LOG_DEBUG, "Planning for system type %d/%d", m_plan.systemType.type,
               m_plan.systemType.subtype);
    if (!bundleServes(m_bundle, m_plan.systemType)) {
        note(QObject::tr("Invalid system type"));
        return m_plan;
    }
    const QList<FileDescriptor> files = m_bundle.files(m_plan.systemType);
    const BundleImages read = readBundleImages(m_bundle, files);
    if (!read.ok) {
        note(read.error);
        return m_plan;
    }
    const QList<QByteArray>& images = read.images;
    if (m_plan.secure) {
        planSecure(files, images);
        return m_plan;
    }

    // The standard upgrade, step by step as Task takes them.
    std::shared_ptr<DeviceContext> context = DeviceContextFactory().create(m_plan.systemType.type);
    if (!context) {
        note(QObject::tr("Device context is unavailable"));
        return m_plan;
    }
    FilesystemManager manager(m_driver->blockDeviceRegistry());
    manager.scan();
    m_plan.mediaRead = true;
    auto settings = QSharedPointer<DeviceSettings>::create();
    context->configurator()->registerChunks(settings);
    planSettings(manager, settings);
    if (!m_plan.reason.isEmpty())
        return m_plan; // an unreadable settings file stops the upgrade before any image

    // The upgrade settles every image's place before its first write.
    for (const FileDescriptor& file : files) {
        const ImageTarget target = locateImage(manager, file);
        if (!target.writable()) {
            note(target.problem);
            break;
        }
    }
    for (int i = 0; i < files.size(); ++i) {
        const ImagePlan image = planImage(manager, files[i], images[i].size());
        if (!image.fits())
            note(image.problem);
        m_plan.images.append(image);
        const FileDescriptor& file = files[i];
        if (!file.invariant_filename_key.isEmpty() && !file.invariant_filename_value.isEmpty())
            m_plan.settings.changes.append({file.invariant_filename_key, file.invariant_filename_value});
    }

    SettingsPlan& s = m_plan.settings;
    s.rewritten = s.found && !s.changes.isEmpty();
    if (s.rewritten) {
        s.macMadeUp = settings->value("ethernet/mac").toByteArray().size() < kMacBytes;
        for (const QString& key : settings->keys()) {
            bool changed = s.macMadeUp && key == "ethernet/mac";
            for (const auto& change : s.changes)
                changed = changed || change.first == key;
            if (!changed)
                s.carriedOver << key;
        }
    }
    return m_plan;
}

void Planner::planSecure(const QList<FileDescriptor>& files, const QList<QByteArray>& images) {
    for (int i = 0; i < files.size(); ++i) {
        ImagePlan image;
        image.name = files[i].name;
        image.type = files[i].type;
        image.sizeBytes = images[i].size();
        image.medium = static_cast<int32_t>(files[i].media_num);
        image.action = ImagePlan::Action::Stream;
        image.storedName = QString("file number %1").arg(files[i].file_number);
        image.neededBytes = image.sizeBytes;
        if (image.sizeBytes % kSecureBlockBytes != 0)
            image.problem = QString("Invalid file size: %1 is %2 bytes, not a multiple of %3")
                                .arg(image.name)
                                .arg(image.sizeBytes)
                                .arg(kSecureBlockBytes);
        if (!image.fits())
            note(image.problem);
        m_plan.images.append(image);
    }
}

void Planner::planSettings(FilesystemManager& manager, QSharedPointer<DeviceSettings>& settings) {
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
        std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        for (const FileEntry& entry : fs->listFiles()) {
            if (entry.name != kSettingsFileName || entry.type != kSettingsFileType)
                continue;
            const std::vector<uint8_t> bytes = fs->readFile(entry.numId);
            try {
                settings->parse(bytes);
            } catch (const DeviceSettingsException& e) {
                note(QObject::tr("Unable to upload image: %1").arg(QString::fromLatin1(e.what())));
            } catch (const tolvekio::StreamEndException& e) {
                note(QObject::tr("Unable to upload image: %1").arg(QString::fromLatin1(e.what())));
            }
            m_plan.settings.found = true;
            m_plan.settings.medium = i;
            m_plan.settings.unknownChunks = settings->rawChunks().size();
            return;
        }
    }
}

FsView& Planner::view(FilesystemManager& manager, int32_t position) {
    FsView& v = m_views[position];
    if (!v.listed) {
        v.fs = manager.fileSystemAt(position);
        v.entries = v.fs->listFiles();
        if (auto* sfs = dynamic_cast<SetupFileSystem*>(v.fs.get()))
            v.sfsRoom = sfs->roomForNewFile();
        v.listed = true;
    }
    return v;
}

ImagePlan Planner::planImage(FilesystemManager& manager, const FileDescriptor& file, qint64 size) {
    ImagePlan image;
    image.name = file.name;
    image.type = file.type;
    image.sizeBytes = size;
    const ImageTarget target = locateImage(manager, file);
    image.medium = target.position;
    if (target.fs)
        image.fileSystem = filesystemKindName(target.fs->filesystemType());
    if (!target.writable()) {
        image.problem = target.problem;
        return image;
    }
    FsView& v = view(manager, image.medium);
    const int32_t code = target.code;
    const std::string name = file.name.toUtf8().toStdString();
    char prefixed[128];
    std::snprintf(prefixed, sizeof prefixed, "%02d.%s", code, name.c_str());

    FileEntry* replaced = nullptr;
    for (FileEntry& entry : v.entries) {
        if (entry.type == code) {
            replaced = &entry;
            break;
        }
    }
    image.action = replaced ? ImagePlan::Action::Replace : ImagePlan::Action::Add;
    if (replaced) {
        image.replacedName = QString::fromStdString(replaced->name);
        image.replacedSizeBytes = replaced->size;
    }

    const uint64_t length = static_cast<uint64_t>(size);
    if (auto* sfs = dynamic_cast<SetupFileSystem*>(v.fs.get())) {
        if (replaced) {
            // The file keeps its reservation; the new contents must fit it.
            image.storedName = storedText(name, kSfsNameBytes);
            image.roomBytes = replaced->capacity;
            image.neededBytes = size;
            replaced->size = static_cast<uint32_t>(length);
            replaced->name = image.storedName.toStdString();
        } else {
            // Only a new file needs the SFS to have opened; a replacement goes by the listed entry.
            if (!sfs->isOpen()) {
                image.problem = QString("The SFS on medium %1 did not open, so %2 cannot be added to it")
                                    .arg(image.medium)
                                    .arg(file.name);
                return image;
            }
            const auto parsed = SetupFileSystem::parseFilename(prefixed);
            image.storedName = storedText(parsed.second, kSfsNameBytes);
            SetupFileSystem::NewFileRoom& room = v.sfsRoom;
            const uint64_t blocks = SetupFileSystem::blocksReservedFor(length, room.blockSize);
            image.roomBytes = room.entryFree ? static_cast<qint64>(room.freeBlocks * room.blockSize) : 0;
            image.neededBytes = static_cast<qint64>(blocks * room.blockSize);
            if (!room.entryFree) {
                image.problem =
                    QString("No free entry in the SFS on medium %1 for %2").arg(image.medium).arg(file.name);
                return image;
            }
            // A later new file goes after this one.
            room.firstBlock += blocks;
            room.freeBlocks = blocks <= room.freeBlocks ? room.freeBlocks - blocks : 0;
            FileEntry added;
            added.name = image.storedName.toStdString();
            added.size = static_cast<uint32_t>(length);
            added.capacity = static_cast<uint32_t>(blocks * room.blockSize);
            added.type = static_cast<uint8_t>(parsed.first);
            v.entries.push_back(added);
        }
    } else if (auto* codeA = dynamic_cast<CodeAFilesystem*>(v.fs.get())) {
        // Replacing erases the medium first; either way the image starts at the first data block.
        image.storedName = storedText(replaced ? name : std::string(prefixed), kCodeANameBytes);
        image.roomBytes = static_cast<qint64>(codeA->imageRoomBytes());
        image.neededBytes = static_cast<qint64>(codeA->bytesWrittenFor(length));
        FileEntry now;
        now.name = image.storedName.toStdString();
        now.size = static_cast<uint32_t>(length);
        v.entries.assign(1, now);
    } else if (auto* onefile = dynamic_cast<OnefileFilesystem*>(v.fs.get())) {
        // Replacing keeps the name stored on the medium.
        image.storedName = replaced ? image.replacedName : storedText(prefixed, kOnefileNameBytes);
        image.roomBytes = static_cast<qint64>(onefile->roomBytes());
        image.neededBytes = size;
        FileEntry now;
        now.name = image.storedName.toStdString();
        now.size = static_cast<uint32_t>(length);
        v.entries.assign(1, now);
    }
    if (size > kMaxStoredBytes || image.neededBytes > image.roomBytes)
        image.problem =
            QString("%1 (%2 bytes) does not fit in the %3 on medium %4: it needs %5 bytes, room for %6")
                .arg(file.name)
                .arg(size)
                .arg(image.fileSystem)
                .arg(image.medium)
                .arg(image.neededBytes)
                .arg(image.roomBytes);
    return image;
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
    return "none";
}

UpgradePlan planUpgrade(const QSharedPointer<L2blDriver>& driver, GenericBundle& bundle) {
    return Planner(driver, bundle).run();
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
    }
    if (secure || !mediaRead)
        return lines;
    const SettingsPlan& s = settings;
    if (!s.found) {
        lines << "settings: no settings file on the device; left as they are";
    } else if (!s.rewritten) {
        lines << QString("settings: invariants on medium %1 stay as they are (no image sets a value)")
                     .arg(s.medium);
    } else {
        QStringList changes;
        for (const auto& change : s.changes)
            changes << change.first + " = " + change.second;
        if (s.macMadeUp)
            changes << "ethernet/mac made up (the unit has none)";
        QString kept = s.carriedOver.isEmpty() ? QString("nothing else") : s.carriedOver.join(", ");
        if (s.unknownChunks > 0)
            kept += QString(", %1 unknown chunk(s) byte for byte").arg(s.unknownChunks);
        lines << QString("settings: invariants on medium %1 rewritten; sets %2; carried over: %3")
                     .arg(s.medium)
                     .arg(changes.join(", "), kept);
    }
    return lines;
}
