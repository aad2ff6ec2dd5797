#include "tasks/taskcommon.h"

#include "log/log.h"

#include <stdexcept>

namespace {

// Manifest "type" to the file type code of the device's file systems.
const std::pair<const char*, int32_t> kFileTypeCodes[] = {
    {"mcu", 0}, {"fpga", 1}, {"gps_fw_1", 8}, {"gps_fw_2", 9}};

} // namespace

bool standardFileTypeCode(const QString& type, int32_t& code) {
    return codeForType(kFileTypeCodes, type, code);
}

bool bundleServes(GenericBundle& bundle, const SystemType& systemType) {
    for (const SystemType& offered : bundle.systemTypes()) {
        if (offered == systemType)
            return true;
    }
    return false;
}

QList<QByteArray> readAllImages(GenericBundle& bundle, const QList<FileDescriptor>& files) {
    QList<QByteArray> images;
    for (const FileDescriptor& file : files) {
        QByteArray bytes = bundle.readFile(file.name);
        if (bytes.isNull()) {
            const QString text = QString("File %1 is missing from the firmware file or cannot be read").arg(file.name);
            logMessage(LOG_ERROR, "%s", text.toLocal8Bit().constData());
            throw std::runtime_error(text.toStdString());
        }
        images.append(bytes);
    }
    return images;
}
