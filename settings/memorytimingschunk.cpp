/*
 * The constructor builds an ordered key list that decode and encode both walk, so the list order
 * is the payload layout.
 */
#include "settings/memorytimingschunk.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

MemoryTimingsChunk::MemoryTimingsChunk(uint32_t tag, const QString& prefix) : m_tag(tag) {
    // Reordering these patterns would move words to other names in existing streams.
    for (const char* pattern :
         {"%1/setup", "%1/cs_setup", "%1/pulse", "%1/cs_pulse", "%1/hold", "%1/cs_hold"})
        m_keys.append(QString::fromLatin1(pattern).arg(prefix));
}

void MemoryTimingsChunk::decode(const std::vector<uint8_t>& payload, SettingsValues& values) {
    tolvekio::ByteReader reader(payload, 1);
    for (const QString& key : m_keys)
        values.insert(key, QVariant(static_cast<uint>(reader.readU32())));
}

std::vector<uint8_t> MemoryTimingsChunk::encode(const SettingsValues& values, int32_t) const {
    tolvekio::ByteWriter writer(1);
    // An absent key still writes a zero word, keeping later words in place and the payload at 24
    // bytes.
    for (const QString& key : m_keys)
        writer.writeU32(values.value(key).toUInt());
    return writer.bytes();
}
