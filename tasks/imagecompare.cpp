#include "tasks/imagecompare.h"

#include <QString>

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

void readListedFileTo(Filesystem& fs, const FileEntry& entry, ByteSink& sink) {
    if (entry.size == 0)
        return;
    struct Counted : ByteSink {
        explicit Counted(ByteSink& next) : next(next) {}
        void take(const uint8_t* data, size_t size) override {
            count += size;
            next.take(data, size);
        }
        ByteSink& next;
        uint64_t count = 0;
    } tally(sink);
    fs.readFileTo(entry.numId, tally);
    if (tally.count != entry.size)
        throw FilesystemException(QString("%1 is listed with %2 bytes, but %3 were read")
                                      .arg(QString::fromStdString(entry.name))
                                      .arg(entry.size)
                                      .arg(tally.count)
                                      .toStdString());
}
