#pragma once
// One kind of chunk in an invariants stream: turns its payload into named values and back.

#include <QMap>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <vector>

using SettingsValues = QMap<QString, QVariant>;

class DeviceSettingsChunk {
public:
    virtual ~DeviceSettingsChunk() = default;

    // Reads `payload` into `values` (insert or replace). Throws tolvekio::StreamEndException when
    // the payload is shorter than the kind reads.
    virtual void decode(const std::vector<uint8_t>& payload, SettingsValues& values) = 0;

    // The payload of the `index`-th chunk of this kind, built from `values` (missing values give
    // the kind's default). Never throws.
    virtual std::vector<uint8_t> encode(const SettingsValues& values, int32_t index) const = 0;

    // The version byte written in the chunk header (only the low byte is written).
    virtual uint32_t version() const = 0;

    // The 32-bit tag; its little-endian bytes spell the four-character code.
    virtual uint32_t chunkTag() const = 0;

    // How many chunks of this kind a serialization writes.
    virtual int32_t instanceCount() const = 0;
};
