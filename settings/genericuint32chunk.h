#pragma once
// One unsigned 32-bit value under a key: a 4-byte payload.

#include "settings/devicesettingschunk.h"

class GenericUint32Chunk : public DeviceSettingsChunk {
public:
    GenericUint32Chunk(const QString& key, uint32_t tag, uint32_t version)
        : m_key(key), m_tag(tag), m_version(version) {}

    // Reads the first word; later bytes are ignored.
    void decode(const std::vector<uint8_t>& payload, SettingsValues& values) override;
    std::vector<uint8_t> encode(const SettingsValues& values, int32_t index) const override;
    uint32_t version() const override { return m_version; }
    uint32_t chunkTag() const override { return m_tag; }
    int32_t instanceCount() const override { return 1; }

private:
    QString m_key;
    uint32_t m_tag;
    uint32_t m_version;
};
