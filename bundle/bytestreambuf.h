#pragma once
// Bytes in memory as a readable, seekable stream buffer, read where they lie: an image can be tens of
// MiB, and a string stream over it would copy it twice more, each copy a fresh allocation whose every
// page faults in. The bytes must outlive the buffer; they are only read.

#include <cstddef>
#include <ios>
#include <streambuf>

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
