#pragma once
// A chunk of a parsed stream that no registered kind understands, kept byte for byte so that it
// survives a rewrite. Created only by parsing.

#include "settings/devicesettingschunk.h"

class RawChunk : public DeviceSettingsChunk {
public:
    RawChunk(uint32_t tag, uint32_t version, std::vector<uint8_t> payload)
        : m_tag(tag), m_version(version), m_payload(std::move(payload)) {}

    void decode(const std::vector<uint8_t>&, SettingsValues&) override {}
    // The stored payload, whatever the values.
    std::vector<uint8_t> encode(const SettingsValues&, int32_t) const override { return m_payload; }
    uint32_t version() const override { return m_version; }
    uint32_t chunkTag() const override { return m_tag; }
    int32_t instanceCount() const override { return 1; }

private:
    uint32_t m_tag;
    uint32_t m_version;
    std::vector<uint8_t> m_payload;
};
