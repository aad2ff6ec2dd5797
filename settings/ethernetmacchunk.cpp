/*
 * Copies the address bytes unchanged between a chunk payload and one QByteArray value.
 */
#include "settings/ethernetmacchunk.h"

namespace {
const QString kMacKey = QStringLiteral("ethernet/mac");
constexpr size_t kMacSize = 6;
constexpr size_t kMinPayloadSize = 8;
} // namespace

void EthernetMacChunk::decode(const std::vector<uint8_t>& payload, SettingsValues& values) {
    // Returning here leaves an address already held in the values untouched.
    if (payload.size() < kMacSize)
        return;
    values.insert(kMacKey, QVariant(QByteArray(reinterpret_cast<const char*>(payload.data()), kMacSize)));
}

std::vector<uint8_t> EthernetMacChunk::encode(const SettingsValues& values, int32_t) const {
    const QByteArray mac = values.value(kMacKey).toByteArray();
    std::vector<uint8_t> out(mac.begin(), mac.end());
    // An absent value gives an empty array, so eight zero bytes are then written.
    if (out.size() < kMinPayloadSize)
        out.resize(kMinPayloadSize, 0);
    return out;
}
