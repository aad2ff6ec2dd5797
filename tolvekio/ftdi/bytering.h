#pragma once
// A fixed-capacity circular byte buffer. Not locked: its owner guards it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvekio {

class ByteRing {
public:
    explicit ByteRing(size_t capacity) : m_bytes(capacity) {}

    size_t size() const { return m_size; }
    size_t capacity() const { return m_bytes.size(); }
    size_t room() const { return m_bytes.size() - m_size; }
    bool empty() const { return m_size == 0; }

    // Appends all `length` bytes; where they do not fit, the oldest stored bytes give way, and of
    // more than the capacity only the last `capacity` bytes stay.
    void overwrite(const uint8_t* bytes, size_t length) {
        if (length >= capacity()) {
            bytes += length - capacity();
            length = capacity();
            m_head = 0;
            m_size = 0;
        } else if (length > room()) {
            drop(length - room());
        }
        append(bytes, length);
    }

    // Appends as many of `length` bytes as fit without touching stored bytes; returns that count.
    size_t append(const uint8_t* bytes, size_t length) {
        const size_t n = std::min(length, room());
        size_t tail = (m_head + m_size) % capacity();
        const size_t first = std::min(n, capacity() - tail);
        std::copy(bytes, bytes + first, m_bytes.begin() + static_cast<std::ptrdiff_t>(tail));
        std::copy(bytes + first, bytes + n, m_bytes.begin());
        m_size += n;
        return n;
    }

    // Copies up to `length` bytes from the front into `out` without removing them; returns the count.
    size_t peek(uint8_t* out, size_t length) const {
        const size_t n = std::min(length, m_size);
        const size_t first = std::min(n, capacity() - m_head);
        const auto head = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_head);
        std::copy(head, head + static_cast<std::ptrdiff_t>(first), out);
        std::copy(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n - first), out + first);
        return n;
    }

    // Removes up to `length` bytes from the front.
    void drop(size_t length) {
        const size_t n = std::min(length, m_size);
        m_head = m_size == n ? 0 : (m_head + n) % capacity();
        m_size -= n;
    }

    // Moves up to `length` bytes from the front into `out`; returns the count.
    size_t take(uint8_t* out, size_t length) {
        const size_t n = peek(out, length);
        drop(n);
        return n;
    }

    void clear() {
        m_head = 0;
        m_size = 0;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_head = 0;
    size_t m_size = 0;
};

} // namespace tolvekio
