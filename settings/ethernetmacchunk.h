#pragma once
// The Ethernet MAC address ("ethernet/mac", 6 bytes), padded with zeros to at least 8 bytes.

#include "settings/devicesettingschunk.h"

constexpr uint32_t kEthernetMacChunkTag = 0x43414D45; // "EMAC"

class EthernetMacChunk : public DeviceSettingsChunk {
public:
    // A payload shorter than 6 bytes is ignored; otherwise its first 6 bytes are stored.
    void decode(const std::vector<uint8_t>& payload, SettingsValues& values) override;
    // All bytes of the value, then zeros up to 8; a longer value is written whole.
    std::vector<uint8_t> encode(const SettingsValues& values, int32_t index) const override;
    uint32_t version() const override { return 0; }
    uint32_t chunkTag() const override { return kEthernetMacChunkTag; }
    int32_t instanceCount() const override { return 1; }
};
