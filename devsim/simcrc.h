#pragma once
// CRC-32 as the device computes it (zlib's), over buffers of any length.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

uint32_t crc32Of(const uint8_t* bytes, size_t size);
inline uint32_t crc32Of(const std::vector<uint8_t>& bytes) {
    return crc32Of(bytes.data(), bytes.size());
}

} // namespace devsim
