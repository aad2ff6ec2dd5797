#pragma once
// An image's bytes as a stream opened when they are needed, so that nothing holds a whole image:
// a member of a zip archive, inflated a chunk at a time from the archive on disk, or bytes already
// in memory (the settings file, a test's image). Copies share what they read from.
//
// A member's stream checks it as ZipArchive::readFile does, while it reads: the data must inflate,
// come to exactly the size the archive's directory declares and match its CRC-32. The last chunk
// is handed out only after the CRC-32 has been checked, so a damaged member never reaches its end:
// the read that would get it throws ByteSourceError instead, and a file system writing from it
// stops before its last block (the header it writes last never claims the image).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>

// The member is damaged, short, longer than declared, or gone from the archive; what() is the
// operator's text the source was made with.
class ByteSourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteSource {
public:
    // Bytes read when the stream is opened, at most this many at a time.
    static constexpr std::size_t kChunkBytes = std::size_t(64) << 10;

    // No image (null).
    ByteSource() = default;
    // Bytes in memory (a null QByteArray gives a null source; an empty one an empty image).
    ByteSource(const QByteArray& bytes); // NOLINT: bytes are the common case in small files and tests

    // The member `name` of the archive at `archivePath`, declared `size` bytes with CRC-32 `crc`.
    // `damage` is the text the stream throws when the member does not read as declared.
    static ByteSource member(const QString& archivePath, const QString& name, uint64_t size, uint32_t crc,
                             const QString& damage);

    bool isNull() const { return !m_data; }
    // The image's size in bytes (the declared size of a member).
    qint64 size() const;
    bool isEmpty() const { return size() == 0; }

    // A fresh stream over the bytes from their start: seekable to the start and to the end (which
    // is how the file systems measure it), read from the start again after a seek back. Its reads
    // throw ByteSourceError at damage (the stream's exception mask includes badbit).
    std::unique_ptr<std::istream> open() const;

    // Reads the source through, checking it, and forgets the bytes: true when it reads whole.
    bool check(QString* why = nullptr) const;

    // The bytes whole; a null QByteArray when a member does not read whole. For small files only.
    QByteArray readAll() const;
    // The SHA-256 of the bytes in lower-case hexadecimal, read through a chunk at a time (an image's
    // hash costs no more memory than its upload); empty for a null source or one that does not read
    // whole.
    QString sha256Hex() const;

    struct Data; // what the streams read from

private:
    std::shared_ptr<const Data> m_data;
};

// Whether `source` holds exactly `bytes` (reads the source through).
bool operator==(const ByteSource& source, const QByteArray& bytes);
inline bool operator==(const QByteArray& bytes, const ByteSource& source) {
    return source == bytes;
}
inline bool operator!=(const ByteSource& source, const QByteArray& bytes) {
    return !(source == bytes);
}
