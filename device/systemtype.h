#pragma once
// The pair that names a device model variant: system type first, then subtype. The drivers fill
// it from a device's identification answer and the bundles list the pairs they serve.

#include <cstdint>

struct SystemType {
    int32_t type = 0;    // the system type ("device_type" in a manifest)
    int32_t subtype = 0; // the subtype ("subarch" in a multibundle manifest)

    constexpr SystemType() = default;
    constexpr SystemType(int32_t systemType, int32_t subType) : type(systemType), subtype(subType) {}
};

constexpr bool operator==(const SystemType& a, const SystemType& b) {
    return a.type == b.type && a.subtype == b.subtype;
}
constexpr bool operator!=(const SystemType& a, const SystemType& b) {
    return !(a == b);
}

// Ordered as signed values, system type first (the multibundle's map relies on it).
constexpr bool operator<(const SystemType& a, const SystemType& b) {
    return a.type != b.type ? a.type < b.type : a.subtype < b.subtype;
}
