/*
 * Tries the two bundle forms in turn on the same path, each with a fresh object so that nothing
 * from the first attempt reaches the second.
 */
#include "bundle/firmwarefile.h"

#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

OpenedFirmware openFirmwareFile(const QString& path) {
    OpenedFirmware opened;
    opened.bundle = QSharedPointer<Multibundle>::create();
    if (opened.bundle->open(path)) {
        opened.kind = OpenedFirmware::Kind::Multibundle;
        return opened;
    }
    opened.bundle = QSharedPointer<FirmwareBundle>::create();
    if (opened.bundle->open(path))
        opened.kind = OpenedFirmware::Kind::Firmware;
    return opened;
}
