#pragma once
// Where a file read from a medium goes, a block at a time: a comparison, a backup file's member, or
// memory. Images are read back whole only where something needs them whole (the settings file).

#include <cstddef>
#include <cstdint>
#include <vector>

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // The next `size` bytes of the file, in order. May throw: the read stops there.
    virtual void take(const uint8_t* data, size_t size) = 0;
};

// Keeps everything it is given.
class VectorSink : public ByteSink {
public:
    void take(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
    std::vector<uint8_t> bytes;
};
