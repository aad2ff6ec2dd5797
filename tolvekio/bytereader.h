#pragma once
// Takes payloads apart. A read past the end throws StreamEndException and moves nothing.

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tolvekio {

// A payload or stream ended before the value being read; its message is always empty.
class StreamEndException : public std::runtime_error {
public:
    StreamEndException() : std::runtime_error("") {}
};

class ByteReader {
public:
    // Exactly 1 for `littleEndian` selects little-endian order; anything else big-endian.
    explicit ByteReader(std::vector<uint8_t> bytes, uint32_t littleEndian = 1)
        : m_bytes(std::move(bytes)), m_littleEndian(littleEndian == 1) {}

    uint8_t readU8() { return static_cast<uint8_t>(readValue(1)); }
    uint16_t readU16() { return static_cast<uint16_t>(readValue(2)); }
    uint32_t readU32() { return readValue(4); }

    std::vector<uint8_t> readBytes(size_t n) {
        need(n);
        std::vector<uint8_t> out(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos),
                                 m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos + n));
        m_pos += n;
        return out;
    }

    bool atEnd() const { return m_pos >= m_bytes.size(); }
    size_t position() const { return m_pos; }
    size_t remaining() const { return m_bytes.size() - m_pos; }

private:
    void need(size_t n) const {
        if (n > m_bytes.size() - m_pos)
            throw StreamEndException();
    }

    uint32_t readValue(int count) {
        need(static_cast<size_t>(count));
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            const uint32_t b = m_bytes[m_pos + static_cast<size_t>(i)];
            v |= m_littleEndian ? b << (8 * i) : b << (8 * (count - 1 - i));
        }
        m_pos += static_cast<size_t>(count);
        return v;
    }

    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_littleEndian;
};

} // namespace tolvekio
