#pragma once
// Bytes in memory as the readable, seekable stream a file system writes from, read where they lie:
// an image can be tens of MiB, and a string stream over it would copy it twice more, each copy a
// fresh allocation whose every page faults in. The bytes must outlive the stream; they are only read.

#include <QByteArray>

#include <cstdint>
#include <istream>
#include <streambuf>
#include <vector>

class ByteStreamBuf : public std::streambuf {
public:
    ByteStreamBuf(const char* bytes, std::size_t size) {
        char* begin = const_cast<char*>(bytes); // only ever read
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        const off_type from = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        const off_type target = from + offset;
        if (target < 0 || target > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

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
