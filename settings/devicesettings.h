#pragma once
// The per-unit settings ("invariants") of a device in memory: values by name, the chunk kinds the
// connected model uses, and the unknown chunks of the last parsed stream, kept byte for byte.
//
// Stream format (little-endian): a sequence of chunks, each a 12-byte header (tag u32, payload
// length u32, checksum u8 = byte sum of the payload, version u8, reserved u16 = 0) and its payload.
// The first chunk is always "VERS"; a zero tag or the end of the data ends the stream.

#include "settings/devicesettingschunk.h"
#include "settings/versionchunk.h"

#include <QList>
#include <QSharedPointer>
#include <QStringList>

class DeviceSettings {
public:
    DeviceSettings() = default;
    virtual ~DeviceSettings() = default;

    // Appends a chunk kind; serialization writes the kinds in this order. No duplicate check.
    void addChunk(QSharedPointer<DeviceSettingsChunk> chunk);

    // Always true.
    virtual bool isValid() const;

    // Reads a stream into the values; unknown chunks replace the raw chunk list. Returns true or
    // throws DeviceSettingsException, InvalidChecksum or tolvekio::StreamEndException (a
    // SettingsStreamEnd), each saying which chunk and why; values and raw chunks read before the
    // failure stay.
    virtual bool parse(const std::vector<uint8_t>& stream);

    // The version chunk, every registered chunk (from the values), then the raw chunks; with
    // `terminate`, four zero bytes after them.
    virtual std::vector<uint8_t> serialize(bool terminate) const;

    // A copy of the value, or an invalid QVariant when the key is absent.
    virtual QVariant value(const QString& key) const;
    virtual void setValue(const QString& key, const QVariant& value);
    // The names of the values held, in sorted order.
    QStringList keys() const { return m_values.keys(); }

    // The unknown chunks of the last parse, in stream order.
    const QList<QSharedPointer<DeviceSettingsChunk>>& rawChunks() const { return m_rawChunks; }

    // Byte sum of a payload modulo 256.
    static uint8_t chunkChecksum(const std::vector<uint8_t>& payload);
    // Header (tag, size, checksum, low byte of version, 0) followed by the payload.
    static std::vector<uint8_t> frameChunk(uint32_t tag, uint32_t version,
                                           const std::vector<uint8_t>& payload);

private:
    QSharedPointer<DeviceSettingsChunk> findChunk(uint32_t tag, uint32_t version) const;

    QList<QSharedPointer<DeviceSettingsChunk>> m_chunks;
    VersionChunk m_versionChunk;
    SettingsValues m_values;
    QList<QSharedPointer<DeviceSettingsChunk>> m_rawChunks;
};
