#include "tasks/task.h"

#include "bundle/bundleimages.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "tasks/imagetarget.h"
#include "tasks/readbackblockdevice.h"
#include "tasks/taskcommon.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>

#include <cstdio>
#include <sstream>

namespace {

constexpr int kMacLength = 6;

// Reads an image where it lies. An image can be tens of MiB: a string stream over it would copy it
// twice more, each copy a fresh allocation whose every page faults in.
class ImageStreamBuf : public std::streambuf {
public:
    explicit ImageStreamBuf(const QByteArray& bytes) {
        char* begin = const_cast<char*>(bytes.constData()); // only ever read
        setg(begin, begin, begin + bytes.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        const off_type from = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        const off_type target = from + offset;
        if (target < 0 || target > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

// "Verification failed: <file> on medium <n>", and the read error when a block could not be read.
QString verificationFailure(const QString& name, int32_t position, const QString& readError) {
    QString text = QString("Verification failed: %1 on medium %2").arg(name).arg(position);
    if (!readError.isEmpty())
        text += ": " + readError;
    return text;
}

bool isSettingsFile(const FileEntry& entry) {
    return entry.name == kSettingsFileName && entry.type == kSettingsFileType;
}

} // namespace

Task::Task(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent)
    : UpgradeTask(parent), m_bundle(std::move(bundle)), m_driver(std::move(driver)) {
    m_fsManager = QSharedPointer<FilesystemManager>::create(m_driver->blockDeviceRegistry());
    m_fsManager->scan();
    for (int32_t i = 0; i < m_fsManager->fileSystemCount(); ++i)
        m_fsManager->fileSystemAt(i)->setProgressListener(this);
}

void Task::onProgress(int32_t done, int32_t total) {
    imageProgress(done, total);
    // No usable percentage (an empty total), or a write after the images (the settings file), which
    // would carry the bar past 100: the bar keeps its value.
    if (total <= 0 || m_filesTotal <= 0 || m_filesDone >= m_filesTotal)
        return;
    const float share = static_cast<float>(100.0 / m_filesTotal);
    const float percent = (static_cast<float>(done) / static_cast<float>(total) + static_cast<float>(m_filesDone)) * share;
    // A block moves the bar only when it changes the percentage: a queued signal per block would
    // wake the window's thread hundreds of times per visible step of a large image.
    const int current = static_cast<int>(percent);
    if (current == m_lastPercent)
        return;
    m_lastPercent = current;
    emit progress(current, 100);
}

void Task::flow() {
    const SystemType systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", systemType.type, systemType.subtype);
    if (!bundleServes(*m_bundle, systemType)) {
        fail(tr("Invalid system type"));
        return;
    }
    m_context = DeviceContextFactory().create(systemType.type);
    if (!m_context) {
        fail(tr("Device context is unavailable"));
        return;
    }
    auto settings = QSharedPointer<DeviceSettings>::create();
    m_context->configurator()->registerChunks(settings);

    const bool haveSettings = readInvariants(settings);
    if (!haveSettings)
        emit message(tr("Invariants not found"));

    const QList<FileDescriptor> files = m_bundle->files(systemType);
    const BundleImages read = readBundleImages(*m_bundle, files);
    if (!read.ok) {
        fail(read.error);
        return;
    }
    const QList<QByteArray>& images = read.images;
    beginImages(images);
    // Every image's place is settled before the first write: an image that cannot be written where
    // its media number points ends the upgrade while the unit is still as it was.
    QList<ImageTarget> targets;
    for (const FileDescriptor& file : files) {
        targets.append(locateImage(*m_fsManager, file));
        if (!targets.back().writable()) {
            logMessage(LOG_ERROR, "%s", targets.back().problem.toLocal8Bit().constData());
            fail(targets.back().problem);
            return;
        }
    }
    emit message(tr("Uploading files: %1").arg(files.size()));
    m_filesDone = 0;
    m_filesTotal = files.size();
    bool settingChanged = false;
    for (int i = 0; i < files.size(); ++i) {
        const FileDescriptor& file = files[i];
        logMessage(LOG_DEBUG, "file: %s", file.name.toLocal8Bit().constData());
        startImage(i);
        uploadFile(file, targets[i], images[i]);
        if (!file.invariant_filename_key.isEmpty() && !file.invariant_filename_value.isEmpty()) {
            settings->setValue(file.invariant_filename_key, file.invariant_filename_value);
            settingChanged = true;
        }
        emit message(tr("File %1/%2 uploaded").arg(i + 1).arg(files.size()));
        ++m_filesDone;
    }
    imagesWritten();
    logMessage(LOG_DEBUG, "Uploading done");
    // Images that the device does not hold as written stop the upgrade before the settings name them.
    if (m_verify && !verifyImages())
        return;

    if (haveSettings && settingChanged) {
        enterPhase(UpgradePhase::Settings);
        fixInvariants(settings);
        logMessage(LOG_DEBUG, "Fixup done");
        bool saved = false;
        try {
            saved = saveInvariants(settings);
        } catch (const std::exception&) {
            if (!m_copyPath.isEmpty())
                emit message(QString("The original settings of this unit are kept in %1").arg(m_copyPath));
            throw;
        }
        if (!saved) {
            fail(tr("Unable to save invariants"));
            return;
        }
        logMessage(LOG_DEBUG, "Saving done");
        if (m_verify && !verifySettings(m_settingsWritten))
            return;
    }
    succeed();
}

void Task::uploadFile(const FileDescriptor& file, const ImageTarget& target, const QByteArray& bytes) {
    logMessage(LOG_DEBUG, "Task::uploadFile");
    Filesystem& fs = *target.fs;
    ImageStreamBuf image(bytes);
    std::istream stream(&image);
    const std::string name = file.name.toUtf8().toStdString();
    // CodeA and Onefile hold one file: whatever is written there last is what the device keeps.
    const bool singleFile = fs.filesystemType() != kFilesystemSfs;
    const Written written{target.position, target.code, file.name, bytes};
    for (const FileEntry& entry : fs.listFiles()) {
        if (entry.type == target.code) {
            fs.replaceFile(entry.numId, name, stream);
            recordWritten(written, singleFile);
            return;
        }
    }
    char prefixed[128];
    std::snprintf(prefixed, sizeof prefixed, "%02d.%s", target.code, name.c_str());
    fs.addFile(prefixed, stream);
    recordWritten(written, singleFile);
}

void Task::recordWritten(const Written& written, bool singleFile) {
    for (Written& earlier : m_written) {
        if (earlier.position == written.position && (singleFile || earlier.code == written.code)) {
            earlier = written;
            return;
        }
    }
    m_written.append(written);
}

QSharedPointer<FilesystemManager> Task::readBackManager() {
    auto manager = QSharedPointer<FilesystemManager>::create(
        ReadBackBlockDevice::wrap(*m_driver->blockDeviceRegistry()));
    manager->scan();
    return manager;
}

bool Task::readBack(FilesystemManager& manager, int32_t position, int32_t code, const std::string& name,
                    std::vector<uint8_t>& bytes, uint32_t& listedSize) {
    std::shared_ptr<Filesystem> fs = manager.fileSystemAt(position);
    if (!fs)
        return false;
    // CodeA and Onefile hold one file, listed as type 0 whatever was written: that file is the one.
    const bool singleFile = fs->filesystemType() != kFilesystemSfs;
    for (const FileEntry& entry : fs->listFiles()) {
        if (!singleFile && (entry.type != code || (!name.empty() && entry.name != name)))
            continue;
        listedSize = entry.size;
        // An empty file lists as size 0 and (on SFS) reads as its whole reservation.
        bytes = entry.size == 0 ? std::vector<uint8_t>() : fs->readFile(entry.numId);
        return true;
    }
    // A single-file medium holding an empty file lists nothing: it reads back as empty.
    bytes.clear();
    listedSize = 0;
    return singleFile;
}

bool Task::verifyImages() {
    enterPhase(UpgradePhase::Verifying);
    emit message(QString("Verifying files: %1").arg(m_written.size()));
    QSharedPointer<FilesystemManager> manager = readBackManager();
    for (int i = 0; i < m_written.size(); ++i) {
        const Written& w = m_written[i];
        std::vector<uint8_t> bytes;
        uint32_t listedSize = 0;
        bool same = false;
        QString readError;
        try {
            same =
                readBack(*manager, w.position, w.code, std::string(), bytes, listedSize) &&
                listedSize == static_cast<uint32_t>(w.bytes.size()) &&
                bytes.size() == static_cast<size_t>(w.bytes.size()) &&
                std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const uint8_t*>(w.bytes.constData()));
        } catch (const FilesystemException& e) {
            // A block the medium would not deliver whole, or a file it no longer describes sensibly.
            logMessage(LOG_ERROR, "Read-back of %s: %s", w.name.toLocal8Bit().constData(), e.what());
            readError = QString::fromLocal8Bit(e.what());
        }
        if (!same) {
            logMessage(LOG_ERROR, "Read-back of %s on medium %d: %zu bytes (listed %u), %d written",
                       w.name.toLocal8Bit().constData(), w.position, bytes.size(), listedSize,
                       static_cast<int>(w.bytes.size()));
            fail(verificationFailure(w.name, w.position, readError));
            return false;
        }
        emit message(QString("File %1/%2 verified").arg(i + 1).arg(m_written.size()));
    }
    return true;
}

bool Task::verifySettings(const std::vector<uint8_t>& written) {
    QSharedPointer<FilesystemManager> manager = readBackManager();
    std::vector<uint8_t> bytes;
    uint32_t listedSize = 0;
    bool same = false;
    QString readError;
    try {
        same =
            readBack(*manager, m_settingsPosition, kSettingsFileType, kSettingsFileName, bytes, listedSize) &&
            listedSize == written.size() && bytes == written;
    } catch (const FilesystemException& e) {
        logMessage(LOG_ERROR, "Read-back of the settings: %s", e.what());
        readError = QString::fromLocal8Bit(e.what());
    }
    if (!same) {
        fail(verificationFailure(kSettingsFileName, m_settingsPosition, readError));
        return false;
    }
    emit message("Settings verified");
    return true;
}

bool Task::readInvariants(QSharedPointer<DeviceSettings>& settings) {
    for (int32_t i = 0; i < m_fsManager->fileSystemCount(); ++i) {
        logMessage(LOG_DEBUG, "filesystem: %d", i);
        std::shared_ptr<Filesystem> fs = m_fsManager->fileSystemAt(i);
        for (const FileEntry& entry : fs->listFiles()) {
            logMessage(LOG_DEBUG, "%s/%d", entry.name.c_str(), entry.type);
            logMessage(LOG_DEBUG, "%d/%d", entry.name == kSettingsFileName ? 1 : 0,
                       entry.type == kSettingsFileType ? 1 : 0);
            if (!isSettingsFile(entry))
                continue;
            const std::vector<uint8_t> bytes = fs->readFile(entry.numId);
            settings->parse(bytes);
            logMessage(LOG_DEBUG, "Parsed");
            keepSettingsCopy(bytes, settings);
            return true;
        }
    }
    return false;
}

void Task::keepSettingsCopy(const std::vector<uint8_t>& original, const QSharedPointer<DeviceSettings>& settings) {
    // Name the copy after the unit: its device id, else its MAC address.
    QString unit = "unknown";
    const uint32_t deviceId = settings->value("device_id").toUInt();
    const QByteArray mac = settings->value("ethernet/mac").toByteArray();
    if (deviceId != 0)
        unit = QString("id%1").arg(deviceId);
    else if (!mac.isEmpty())
        unit = "mac" + QString::fromLatin1(mac.toHex());
    const QString name = QString("invariants-%1-%2-%3.bin")
                             .arg(m_driver->systemType().type)
                             .arg(unit, QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss-zzz"));
    const QString path = QDir(m_copyDirectory).absoluteFilePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        file.write(reinterpret_cast<const char*>(original.data()), static_cast<qint64>(original.size())) !=
            static_cast<qint64>(original.size()) ||
        !file.flush()) {
        logMessage(LOG_WARNING, "Unable to keep a copy of the settings in %s", path.toLocal8Bit().constData());
        emit message(QString("Unable to keep a copy of the settings in %1").arg(path));
        m_copyPath.clear();
        return;
    }
    m_copyPath = path;
    logMessage(LOG_INFO, "Settings copy kept in %s", path.toLocal8Bit().constData());
}

bool Task::fixInvariants(QSharedPointer<DeviceSettings>& settings) {
    const QByteArray mac = settings->value("ethernet/mac").toByteArray();
    if (mac.size() >= kMacLength)
        return true;
    logMessage(LOG_DEBUG, "Fixing invariants: %s", mac.toHex().constData());
    uint32_t number = settings->value("device_id").toUInt();
    // A unit without a device id gets 32 bits from the system's random source. The C library's
    // generator, seeded with the time in seconds, gave every unit of one run the same address.
    if (number == 0)
        number = QRandomGenerator::system()->generate();
    const QByteArray fixed = QByteArray::fromRawData("\x00\x66", 2) +
                             QByteArray(1, static_cast<char>(number >> 24)) +
                             QByteArray(1, static_cast<char>(number >> 16)) +
                             QByteArray(1, static_cast<char>(number >> 8)) + QByteArray(1, static_cast<char>(number)) +
                             QByteArray(2, '\0');
    settings->setValue("ethernet/mac", fixed);
    logMessage(LOG_DEBUG, "MAC: %s", fixed.toHex().constData());
    return true;
}

bool Task::saveInvariants(QSharedPointer<DeviceSettings>& settings) {
    for (int32_t i = 0; i < m_fsManager->fileSystemCount(); ++i) {
        logMessage(LOG_DEBUG, "filesystem: %d", i);
        std::shared_ptr<Filesystem> fs = m_fsManager->fileSystemAt(i);
        for (const FileEntry& entry : fs->listFiles()) {
            logMessage(LOG_DEBUG, "%s/%d", entry.name.c_str(), entry.type);
            if (!isSettingsFile(entry))
                continue;
            const std::vector<uint8_t> bytes = settings->serialize(false);
            std::istringstream stream(std::string(bytes.begin(), bytes.end()));
            fs->replaceFile(entry.numId, entry.name, stream);
            m_settingsPosition = i;
            m_settingsWritten = bytes;
            return true;
        }
    }
    return false;
}
