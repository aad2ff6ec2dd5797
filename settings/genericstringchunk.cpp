/*
 * Converts between one text value and its UTF-8 payload.
 */
#include "settings/genericstringchunk.h"

void GenericStringChunk::decode(const std::vector<uint8_t>& payload, SettingsValues& values) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()));
    values.insert(m_key, QVariant(text));
}

std::vector<uint8_t> GenericStringChunk::encode(const SettingsValues& values, int32_t) const {
    const QByteArray utf8 = values.value(m_key).toString().toUtf8();
    std::vector<uint8_t> out(utf8.begin(), utf8.end());
    // Five bytes get three zeros, making 8; an empty or absent text stays an empty payload,
    // because 0 already divides by 4.
    while (out.size() % 4 != 0)
        out.push_back(0);
    return out;
}
