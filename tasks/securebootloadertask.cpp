#include "tasks/securebootloadertask.h"

#include "bundle/firmwarefile.h"
#include "log/log.h"
#include "settings/devicecontextfactory.h"
#include "tasks/secureupgrade.h"
#include "tasks/taskcommon.h"
#include "tasks/upgradeplan.h"

#include <stdexcept>

namespace {

std::vector<uint8_t> toVector(const QByteArray& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
} // namespace

SecureBootloaderTask::SecureBootloaderTask(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle,
                                           QObject* parent)
    : UpgradeTask(parent), m_bundle(std::move(bundle)), m_driver(std::move(driver)) {}

QString SecureBootloaderTask::description() const {
    return tr("Upgrade with %1 through the secure bootloader")
        .arg(sourceName().isEmpty() ? tr("the firmware file") : sourceName());
}

QList<OperationPlan> SecureBootloaderTask::plan() {
    return {upgradeOperationPlan(planSecureUpgrade(*m_bundle, m_driver->systemType()), description())};
}

void SecureBootloaderTask::flow() {
    const SystemType systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", systemType.type, systemType.subtype);
    if (!bundleServes(*m_bundle, systemType)) {
        fail(invalidSystemTypeText(*m_bundle, systemType));
        return;
    }
    m_context = DeviceContextFactory().create(systemType.type);
    if (!m_context)
        emit message(tr("Device context is unavailable")); // the secure flow does not need it

    // Every file is checked before the first is announced: a unit is left as it was, not half upgraded.
    const SecureUpgrade upgrade = buildSecureUpgrade(*m_bundle, systemType);
    if (!upgrade.canGoAhead()) {
        logMessage(LOG_ERROR, "%s", upgrade.reason.toLocal8Bit().constData());
        fail(upgrade.reason);
        return;
    }
    const QList<SecureStep>& files = upgrade.files;
    QList<QByteArray> images;
    for (const SecureStep& step : files)
        images.append(step.bytes);
    beginImages(images);
    emit message(tr("Uploading files: %1").arg(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        logMessage(LOG_DEBUG, "file: %s", files[i].file.name.toLocal8Bit().constData());
        startImage(i);
        const QString refused = uploadFile(files[i].file, files[i].bytes);
        if (!refused.isEmpty()) {
            fail(tr("Unable to upload file %1: %2").arg(files[i].file.name, refused));
            return;
        }
        emit message(tr("File %1/%2 uploaded").arg(i + 1).arg(files.size()));
    }
    imagesWritten();
    logMessage(LOG_DEBUG, "Uploading done");
    succeed();
}

QString SecureBootloaderTask::uploadFile(const FileDescriptor& file, const QByteArray& bytes) {
    // The hash, key and IV go out before any data. flow() does not catch this exception, so it
    // passes on to whatever runs flow().
    if (!m_driver->secureStartFile(file.file_number, toVector(file.hash), toVector(file.file_key), toVector(file.iv)))
        throw std::runtime_error("Unable to start file upload");
    // For an image of 1536 bytes and blocks of 512, the offsets are 0, 512 and 1024, and a refusal
    // at 512 reads "block 2 of 3". The total is exact because buildSecureUpgrade() turned away
    // sizes that are not a multiple of the block.
    for (int offset = 0; offset < bytes.size(); offset += kSecureBlockBytes) {
        const QByteArray block = bytes.mid(offset, kSecureBlockBytes);
        if (!m_driver->secureUploadBlock(toVector(block)))
            return tr("the device refused block %1 of %2")
                .arg(offset / kSecureBlockBytes + 1)
                .arg(bytes.size() / kSecureBlockBytes);
        imageProgress(offset + block.size(), bytes.size());
    }
    // Only the device's verdict on the end of the file says it checked and kept it.
    if (!m_driver->secureEndFile())
        return tr("the device did not accept the end of the file");
    return QString();
}
