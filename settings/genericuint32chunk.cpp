/*
 * Moves one word between a payload and an unsigned value.
 */
#include "settings/genericuint32chunk.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

void GenericUint32Chunk::decode(const std::vector<uint8_t>& payload, SettingsValues& values) {
    tolvekio::ByteReader reader(payload, 1);
    // The read comes before the insert, so a short payload throws with the old value intact.
    values.insert(m_key, QVariant(static_cast<uint>(reader.readU32())));
}

std::vector<uint8_t> GenericUint32Chunk::encode(const SettingsValues& values, int32_t) const {
    tolvekio::ByteWriter writer(1);
    // An absent value is written as 0.
    writer.writeU32(values.value(m_key).toUInt());
    return writer.bytes();
}
