/*
 * Keeps one signed number, carried as an unsigned word in the payload.
 */
#include "settings/gpsinvariantschunk.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

namespace {
const QString kSourceKey = QStringLiteral("gps/source");
}

void GpsInvariantsChunk::decode(const std::vector<uint8_t>& payload, SettingsValues& values) {
    tolvekio::ByteReader reader(payload, 1);
    // The inner cast restores the sign: the word 0xFFFFFFFF is stored as -1.
    values.insert(kSourceKey, QVariant(static_cast<int>(static_cast<int32_t>(reader.readU32()))));
}

std::vector<uint8_t> GpsInvariantsChunk::encode(const SettingsValues& values, int32_t) const {
    tolvekio::ByteWriter writer(1);
    // A stored -1 goes back to 0xFFFFFFFF; an absent value gives 0.
    writer.writeU32(values.value(kSourceKey).toUInt());
    writer.writeU32(0);
    return writer.bytes();
}
