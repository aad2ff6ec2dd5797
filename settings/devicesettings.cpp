#include "settings/devicesettings.h"

#include "settings/devicesettingsexception.h"
#include "settings/rawchunk.h"

#include "log/log.h"
#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

#include <cstdio>
#include <string>

namespace {

constexpr size_t kChunkHeaderBytes = 12;

struct ChunkRecord {
    uint32_t tag = 0;
    uint32_t version = 0;
    std::vector<uint8_t> payload;
};

// Reads one header and its payload. ByteReader refuses any read past the data, so a length
// field of any size cannot make us read beyond the stream or allocate more than it holds. `after`
// names the chunk before it, for the text of a stream that ends inside this one's header.
ChunkRecord readChunk(tolvekio::ByteReader& reader, const std::string& after) {
    ChunkRecord chunk;
    if (reader.remaining() < kChunkHeaderBytes)
        throw SettingsStreamEnd(after.empty()
                                    ? "the file ends inside the first chunk's header (" +
                                          std::to_string(reader.remaining()) + " of 12 bytes)"
                                    : "the file ends inside the header of the chunk after " + after + " (" +
                                          std::to_string(reader.remaining()) + " of 12 bytes)");
    chunk.tag = reader.readU32();
    const uint32_t length = reader.readU32();
    logMessage(LOG_DEBUG, "Chunk: %08x/%d", chunk.tag, static_cast<int32_t>(length));
    const uint8_t checksum = reader.readU8();
    chunk.version = reader.readU8();
    reader.readU16();
    // A length of 0 is an empty payload whose checksum is not tested.
    if (length == 0)
        return chunk;
    const std::string name = "chunk " + chunkTagName(chunk.tag);
    // A length with its top bit set describes no payload this stream could hold. Reading on
    // behind the header would take the payload for the next chunks, and the rewrite would store
    // that garbage back: the file is unreadable instead.
    if (static_cast<int32_t>(length) < 0)
        throw DeviceSettingsException(name + " has an invalid length: " + std::to_string(length));
    if (length > reader.remaining())
        throw SettingsStreamEnd(name + " ends inside its payload (" + std::to_string(reader.remaining()) +
                                " of " + std::to_string(length) + " bytes)");
    chunk.payload = reader.readBytes(length);
    const uint8_t sum = DeviceSettings::chunkChecksum(chunk.payload);
    if (sum != checksum) {
        char text[64];
        std::snprintf(text, sizeof text, " fails its checksum (stored %02x, payload sums to %02x)", checksum,
                      sum);
        throw InvalidChecksum(name + text);
    }
    return chunk;
}

} // namespace

void DeviceSettings::addChunk(QSharedPointer<DeviceSettingsChunk> chunk) {
    m_chunks.append(std::move(chunk));
}

bool DeviceSettings::isValid() const {
    return true;
}

bool DeviceSettings::parse(const std::vector<uint8_t>& stream) {
    m_rawChunks.clear();
    tolvekio::ByteReader reader(stream, 1);

    if (stream.empty())
        throw SettingsStreamEnd("the file is empty");
    ChunkRecord first = readChunk(reader, std::string());
    if (first.tag != kVersionChunkTag)
        throw DeviceSettingsException("First chunk is not VersionChunk: " + std::to_string(first.tag));
    m_versionChunk.decode(first.payload, m_values);

    // Every pass consumes at least a whole header, so the loop always ends.
    std::string last = chunkTagName(first.tag);
    while (!reader.atEnd()) {
        ChunkRecord chunk = readChunk(reader, last);
        if (chunk.tag == 0)
            break;
        last = chunkTagName(chunk.tag);
        if (QSharedPointer<DeviceSettingsChunk> kind = findChunk(chunk.tag, chunk.version)) {
            logMessage(LOG_DEBUG, "Chunk: %08x", chunk.tag);
            try {
                kind->decode(chunk.payload, m_values);
            } catch (const tolvekio::StreamEndException&) {
                throw SettingsStreamEnd("chunk " + last + " is shorter than its kind reads (" +
                                        std::to_string(chunk.payload.size()) + " bytes)");
            }
        } else {
            logMessage(LOG_DEBUG, "Raw chunk: %08x", chunk.tag);
            m_rawChunks.append(
                QSharedPointer<RawChunk>::create(chunk.tag, chunk.version, std::move(chunk.payload)));
        }
    }
    return true;
}

std::vector<uint8_t> DeviceSettings::serialize(bool terminate) const {
    std::vector<uint8_t> out = m_versionChunk.encode(m_values, 0);
    auto append = [&out](const std::vector<uint8_t>& bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    for (const auto& chunk : m_chunks) {
        for (int32_t i = 0; i < chunk->instanceCount(); ++i)
            append(frameChunk(chunk->chunkTag(), chunk->version(), chunk->encode(m_values, i)));
    }
    for (const auto& chunk : m_rawChunks)
        append(frameChunk(chunk->chunkTag(), chunk->version(), chunk->encode(m_values, 0)));
    if (terminate)
        out.insert(out.end(), 4, 0);
    return out;
}

QVariant DeviceSettings::value(const QString& key) const {
    return m_values.value(key);
}

void DeviceSettings::setValue(const QString& key, const QVariant& value) {
    m_values.insert(key, value);
}

uint8_t DeviceSettings::chunkChecksum(const std::vector<uint8_t>& payload) {
    uint8_t sum = 0;
    for (uint8_t b : payload)
        sum = static_cast<uint8_t>(sum + b);
    return sum;
}

std::vector<uint8_t> DeviceSettings::frameChunk(uint32_t tag, uint32_t version,
                                                const std::vector<uint8_t>& payload) {
    tolvekio::ByteWriter writer(1);
    writer.writeU32(tag);
    writer.writeU32(static_cast<uint32_t>(payload.size()));
    writer.writeU8(chunkChecksum(payload));
    writer.writeU8(static_cast<uint8_t>(version));
    writer.writeU16(0);
    writer.writeBytes(payload);
    return writer.bytes();
}

QSharedPointer<DeviceSettingsChunk> DeviceSettings::findChunk(uint32_t tag, uint32_t version) const {
    for (const auto& chunk : m_chunks) {
        if (chunk->chunkTag() == tag && chunk->version() == version)
            return chunk;
    }
    return {};
}

std::string chunkTagName(uint32_t tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(tag >> (8 * i));
        if (c < 0x20 || c > 0x7E) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", tag);
            return std::string("0x") + hex;
        }
        name.push_back(c);
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name.empty() ? "\"    \"" : name;
}
