#pragma once
// One text under a key: UTF-8, zero-padded to a multiple of 4 bytes.

#include "settings/devicesettingschunk.h"

class GenericStringChunk : public DeviceSettingsChunk {
public:
    GenericStringChunk(const QString& key, uint32_t tag, uint32_t version)
        : m_key(key), m_tag(tag), m_version(version) {}

    // The whole payload, padding included, becomes the text (padding turns into U+0000
    // characters), so decode then encode gives the payload back unchanged.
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
