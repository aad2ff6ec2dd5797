/*
 * Looks up manifest types and file type codes in one small table, so both directions agree, and
 * checks whether a bundle offers a given system type. Each scan stops at the first match, and an
 * output argument is written only on a match.
 */
#include "tasks/taskcommon.h"

namespace {

// Manifest "type" to the file type code of the device's file systems.
const std::pair<const char*, int32_t> kFileTypeCodes[] = {
    {"mcu", 0}, {"fpga", 1}, {"gps_fw_1", 8}, {"gps_fw_2", 9}};

} // namespace

bool standardFileTypeCode(const QString& type, int32_t& code) {
    return codeForType(kFileTypeCodes, type, code);
}

bool standardFileTypeName(int32_t code, QString& type) {
    for (const auto& entry : kFileTypeCodes) {
        if (entry.second == code) {
            type = QLatin1String(entry.first);
            return true;
        }
    }
    return false;
}

bool bundleServes(GenericBundle& bundle, const SystemType& systemType) {
    for (const SystemType& offered : bundle.systemTypes()) {
        if (offered == systemType)
            return true;
    }
    return false;
}
