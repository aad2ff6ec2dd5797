#include "tasks/taskcommon.h"

#include "log/log.h"

#include <stdexcept>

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
