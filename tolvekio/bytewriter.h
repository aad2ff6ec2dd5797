#pragma once
// Builds payloads: unsigned values in the chosen byte order, and raw byte runs.

#include <cstdint>
#include <vector>

namespace tolvekio {

class ByteWriter {
public:
    // Any non-zero `littleEndian` selects little-endian order; 0 big-endian.
    explicit ByteWriter(uint32_t littleEndian = 1) : m_littleEndian(littleEndian != 0) {}

    void writeU8(uint8_t v) { m_bytes.push_back(v); }
    void writeU16(uint16_t v) { writeValue(v, 2); }
    void writeU32(uint32_t v) { writeValue(v, 4); }
    void writeBytes(const std::vector<uint8_t>& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

    // A copy of everything written so far.
    std::vector<uint8_t> bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    void writeValue(uint32_t v, int count) {
        for (int i = 0; i < count; ++i) {
            const int shift = m_littleEndian ? 8 * i : 8 * (count - 1 - i);
            m_bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
    }

    std::vector<uint8_t> m_bytes;
    bool m_littleEndian;
};

} // namespace tolvekio
