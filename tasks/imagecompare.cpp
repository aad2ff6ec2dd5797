#include "tasks/imagecompare.h"

#include <algorithm>
#include <cstring>

ImageComparison::ImageComparison(const ByteSource& image) : m_image(image), m_stream(image.open()) {}

void ImageComparison::take(const uint8_t* data, size_t size) {
    m_taken += size;
    if (!m_matched)
        return; // the rest is read on (the read-back's own checks need it), not compared
    if (m_buffer.size() < size)
        m_buffer.resize(size);
    m_stream->read(m_buffer.data(), static_cast<std::streamsize>(size));
    const size_t got = static_cast<size_t>(m_stream->gcount());
    if (got != size || std::memcmp(m_buffer.data(), data, size) != 0)
        m_matched = false;
}

bool ImageComparison::same() const {
    return m_matched && m_taken == static_cast<uint64_t>(m_image.size());
}
