/*
 * Encodes itself complete with header, so the result must not be framed again; the payload's byte
 * sum is 1.
 */
#include "settings/versionchunk.h"

#include "settings/devicesettings.h"

#include "tolvekio/bytewriter.h"

void VersionChunk::decode(const std::vector<uint8_t>&, SettingsValues&) {}

std::vector<uint8_t> VersionChunk::encode(const SettingsValues&, int32_t) const {
    tolvekio::ByteWriter payload(1);
    payload.writeU32(1);
    return DeviceSettings::frameChunk(chunkTag(), version(), payload.bytes());
}
