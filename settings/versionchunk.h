#pragma once
// The first chunk of every stream ("VERS", version 1, payload the value 1).

#include "settings/devicesettingschunk.h"

constexpr uint32_t kVersionChunkTag = 0x53524556; // "VERS"

class VersionChunk : public DeviceSettingsChunk {
public:
    // The first chunk's version byte and payload are not interpreted.
    void decode(const std::vector<uint8_t>& payload, SettingsValues& values) override;
    // Returns the whole framed 16-byte chunk, header included, which serialization writes as is.
    std::vector<uint8_t> encode(const SettingsValues& values, int32_t index) const override;
    uint32_t version() const override { return 1; }
    uint32_t chunkTag() const override { return kVersionChunkTag; }
    int32_t instanceCount() const override { return 1; }
};
