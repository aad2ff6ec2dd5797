#pragma once
// Steps the upgrade tasks share.

#include "bundle/genericbundle.h"

#include <cstddef>
#include <cstdint>
#include <utility>

// The code a table gives a manifest "type" (compared case-sensitively); false when it has none.
template <class Code, size_t N>
bool codeForType(const std::pair<const char*, Code> (&table)[N], const QString& type, Code& code) {
    for (const auto& entry : table) {
        if (type == QLatin1String(entry.first)) {
            code = entry.second;
            return true;
        }
    }
    return false;
}

// The standard upgrade's file type code for a manifest "type" ("mcu" 0, "fpga" 1, "gps_fw_1" 8,
// "gps_fw_2" 9, compared case-sensitively); false for any other type.
bool standardFileTypeCode(const QString& type, int32_t& code);
// The manifest "type" of a file type code, the other way round; false for a code without one.
bool standardFileTypeName(int32_t code, QString& type);

// The device's settings file: the file named "invariants" with the type code 2.
constexpr int32_t kSettingsFileType = 2;
constexpr const char* kSettingsFileName = "invariants";

// Whether the bundle offers exactly this (system type, subtype) pair.
bool bundleServes(GenericBundle& bundle, const SystemType& systemType);
