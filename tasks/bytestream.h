#pragma once
// Bytes in memory as the readable, seekable stream a file system writes from, read where they lie
// (bundle/bytestreambuf.h). The bytes must outlive the stream; they are only read.

#include "bundle/bytestreambuf.h"

#include <QByteArray>

#include <cstdint>
#include <istream>
#include <vector>

// The one stream idiom of the writes: an image, the settings file, a restored file, or nothing (a
// removal reads no byte).
class ByteStream : public std::istream {
public:
    ByteStream() : ByteStream(nullptr, 0) {}
    explicit ByteStream(const QByteArray& bytes)
        : ByteStream(bytes.constData(), static_cast<std::size_t>(bytes.size())) {}
    explicit ByteStream(const std::vector<uint8_t>& bytes)
        : ByteStream(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

private:
    ByteStream(const char* bytes, std::size_t size) : std::istream(nullptr), m_buf(bytes, size) {
        rdbuf(&m_buf);
    }
    ByteStreamBuf m_buf;
};
