#include "tasks/task.h"

#include "settings/devicecontextfactory.h"
#include "log/log.h"
#include "tasks/taskcommon.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

constexpr int32_t kSettingsFileType = 2;
const char* const kSettingsFileName = "invariants";
constexpr int kMacLength = 6;

// Manifest "type" to the file type code of the device's file systems.
const std::pair<const char*, int32_t> kFileTypeCodes[] = {{"mcu", 0}, {"fpga", 1}, {"gps_fw_1", 8}, {"gps_fw_2", 9}};

std::istringstream streamOver(const QByteArray& bytes) {
    return std::istringstream(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
}

bool isSettingsFile(const FileEntry& entry) {
    return entry.name == kSettingsFileName && entry.type == kSettingsFileType;
}

} // namespace

Task::Task(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent)
    : QThread(parent), m_bundle(std::move(bundle)), m_driver(std::move(driver)) {
    m_fsManager = QSharedPointer<FilesystemManager>::create(m_driver->blockDeviceRegistry());
    m_fsManager->scan();
    for (int32_t i = 0; i < m_fsManager->fileSystemCount(); ++i)
        m_fsManager->fileSystemAt(i)->setProgressListener(this);
}

void Task::run() {
    try {
        flow();
    } catch (const std::exception& e) {
        emit message(tr("Unable to upload image: %1").arg(QString::fromLatin1(e.what())));
    }
}

void Task::onProgress(int32_t done, int32_t total) {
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
        emit message(tr("Invalid system type"));
        return;
    }
    m_context = DeviceContextFactory().create(systemType.type);
    if (!m_context) {
        emit message(tr("Device context is unavailable"));
        return;
    }
    auto settings = QSharedPointer<DeviceSettings>::create();
    m_context->configurator()->registerChunks(settings);

    const bool haveSettings = readInvariants(settings);
    if (!haveSettings)
        emit message(tr("Invariants not found"));

    const QList<FileDescriptor> files = m_bundle->files(systemType);
    const QList<QByteArray> images = readAllImages(*m_bundle, files);
    emit message(tr("Uploading files: %1").arg(files.size()));
    m_filesDone = 0;
    m_filesTotal = files.size();
    bool settingChanged = false;
    for (int i = 0; i < files.size(); ++i) {
        const FileDescriptor& file = files[i];
        logMessage(LOG_DEBUG, "file: %s", file.name.toLocal8Bit().constData());
        if (!uploadFile(file, images[i])) {
            emit message("Error: unable to upload file");
            return;
        }
        if (!file.invariant_filename_key.isEmpty() && !file.invariant_filename_value.isEmpty()) {
            settings->setValue(file.invariant_filename_key, file.invariant_filename_value);
            settingChanged = true;
        }
        emit message(tr("File %1/%2 uploaded").arg(i + 1).arg(files.size()));
        ++m_filesDone;
    }
    logMessage(LOG_DEBUG, "Uploading done");

    if (haveSettings && settingChanged) {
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
            emit message(tr("Unable to save invariants"));
            return;
        }
        logMessage(LOG_DEBUG, "Saving done");
    }
    emit message("Successfully done");
}

bool Task::uploadFile(const FileDescriptor& file, const QByteArray& bytes) {
    logMessage(LOG_DEBUG, "Task::uploadFile");
    // The manifest's number is unsigned; a value past 2^31 is a negative position.
    const int32_t position = static_cast<int32_t>(file.media_num);
    if (position < 0 || position >= m_fsManager->fileSystemCount()) {
        logMessage(LOG_ERROR, "Invalid media number");
        return false;
    }
    std::shared_ptr<Filesystem> fs = m_fsManager->fileSystemAt(position);
    int32_t code = 0;
    if (!codeForType(kFileTypeCodes, file.type, code)) {
        logMessage(LOG_ERROR, "Unknown file type");
        return false;
    }
    std::istringstream stream = streamOver(bytes);
    const std::string name = file.name.toUtf8().toStdString();
    for (const FileEntry& entry : fs->listFiles()) {
        if (entry.type == code) {
            fs->replaceFile(entry.numId, name, stream);
            return true;
        }
    }
    char prefixed[128];
    std::snprintf(prefixed, sizeof prefixed, "%02d.%s", code, name.c_str());
    fs->addFile(prefixed, stream);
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
    if (number == 0) {
        const uint32_t r1 = static_cast<uint32_t>(std::rand());
        const uint32_t r2 = static_cast<uint32_t>(std::rand());
        const uint32_t r3 = static_cast<uint32_t>(std::rand());
        number = r1 | (r2 << 8) | (r3 << 16);
    }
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
            return true;
        }
    }
    return false;
}
