#include "tasks/securebootloadertask.h"

#include "bundle/bundleimages.h"
#include "settings/devicecontextfactory.h"
#include "log/log.h"
#include "tasks/taskcommon.h"

#include <stdexcept>

namespace {
constexpr int kSecureBlockSize = 512;

std::vector<uint8_t> toVector(const QByteArray& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
} // namespace

SecureBootloaderTask::SecureBootloaderTask(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle,
                                           QObject* parent)
    : UpgradeTask(parent), m_bundle(std::move(bundle)), m_driver(std::move(driver)) {}

void SecureBootloaderTask::flow() {
    const SystemType systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", systemType.type, systemType.subtype);
    if (!bundleServes(*m_bundle, systemType)) {
        fail(tr("Invalid system type"));
        return;
    }
    m_context = DeviceContextFactory().create(systemType.type);
    if (!m_context)
        emit message(tr("Device context is unavailable")); // the secure flow does not need it

    const QList<FileDescriptor> files = m_bundle->files(systemType);
    const BundleImages read = readBundleImages(*m_bundle, files);
    if (!read.ok) {
        fail(read.error);
        return;
    }
    const QList<QByteArray>& images = read.images;
    beginImages(images);
    emit message(tr("Uploading files: %1").arg(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        logMessage(LOG_DEBUG, "file: %s", files[i].name.toLocal8Bit().constData());
        startImage(i);
        const QString refused = uploadFile(files[i], images[i]);
        if (!refused.isEmpty()) {
            fail(tr("Unable to upload file %1: %2").arg(files[i].name, refused));
            return;
        }
        emit message(tr("File %1/%2 uploaded").arg(i + 1).arg(files.size()));
    }
    imagesWritten();
    logMessage(LOG_DEBUG, "Uploading done");
    succeed();
}

QString SecureBootloaderTask::uploadFile(const FileDescriptor& file, const QByteArray& bytes) {
    if (bytes.size() % kSecureBlockSize != 0)
        throw std::runtime_error("Invalid file size");
    if (!m_driver->secureStartFile(file.file_number, toVector(file.hash), toVector(file.file_key), toVector(file.iv)))
        throw std::runtime_error("Unable to start file upload");
    for (int offset = 0; offset < bytes.size(); offset += kSecureBlockSize) {
        const QByteArray block = bytes.mid(offset, kSecureBlockSize);
        if (!m_driver->secureUploadBlock(toVector(block)))
            return tr("the device refused block %1 of %2").arg(offset / kSecureBlockSize + 1).arg(bytes.size() / kSecureBlockSize);
        imageProgress(offset + block.size(), bytes.size());
    }
    // Only the device's verdict on the end of the file says it checked and kept it.
    if (!m_driver->secureEndFile())
        return tr("the device did not accept the end of the file");
    return QString();
}
