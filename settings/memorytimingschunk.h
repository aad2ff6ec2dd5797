#pragma once
// Six memory timing words named after a prefix: "<prefix>/setup", "<prefix>/cs_setup",
// "<prefix>/pulse", "<prefix>/cs_pulse", "<prefix>/hold", "<prefix>/cs_hold", in payload order.

#include "settings/devicesettingschunk.h"

#include <QStringList>

class MemoryTimingsChunk : public DeviceSettingsChunk {
public:
    MemoryTimingsChunk(uint32_t tag, const QString& prefix);

    // Stores each word as it is read: a short payload keeps the words before the missing one.
    void decode(const std::vector<uint8_t>& payload, SettingsValues& values) override;
    std::vector<uint8_t> encode(const SettingsValues& values, int32_t index) const override;
    uint32_t version() const override { return 0; }
    uint32_t chunkTag() const override { return m_tag; }
    int32_t instanceCount() const override { return 1; }

    // The six value names, in payload order.
    const QStringList& keys() const { return m_keys; }

private:
    uint32_t m_tag;
    QStringList m_keys;
};
