#pragma once
// Settings streams as the tests build them by hand: framed chunks laid end to end.

#include "settings/devicesettings.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace settingstest {

using Bytes = std::vector<uint8_t>;

// The "VERS" chunk every stream starts with: chunk version 1, value 1.
inline const Bytes kVersionChunk = {0x56, 0x45, 0x52, 0x53, 0x04, 0x00, 0x00, 0x00,
                                    0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes chunk(uint32_t tag, uint8_t version, const Bytes& payload) {
    return DeviceSettings::frameChunk(tag, version, payload);
}

} // namespace settingstest
