#pragma once
// The GPS source ("gps/source", signed int): the value word and a zero word.

#include "settings/devicesettingschunk.h"

constexpr uint32_t kGpsInvariantsChunkTag = 0x20535047; // "GPS "

class GpsInvariantsChunk : public DeviceSettingsChunk {
public:
    // Reads only the first word.
    void decode(const std::vector<uint8_t>& payload, SettingsValues& values) override;
    std::vector<uint8_t> encode(const SettingsValues& values, int32_t index) const override;
    uint32_t version() const override { return 0; }
    uint32_t chunkTag() const override { return kGpsInvariantsChunkTag; }
    int32_t instanceCount() const override { return 1; }
};
