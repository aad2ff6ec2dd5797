#pragma once
// A storage medium seen as an array of equal-sized blocks.
//
// Implementations talk to a device (L2blBlockDevice) or keep the blocks in memory
// (MemoryBlockDevice). Used by one thread at a time. The geometry is what the medium reports and
// is not trusted by the file systems: a block size of 0 or above 65535 and a block count of 0 are
// possible answers.

#include <cstdint>
#include <string>
#include <vector>

class BlockDevice {
public:
    virtual ~BlockDevice() = default;

    // Bytes per block, as reported. Never blocks.
    virtual uint32_t blockSize() = 0;

    // Number of blocks, as reported. Never blocks.
    virtual uint32_t blockCount() = 0;

    // Writes one block (callers pass exactly blockSize() bytes). Returns false when the medium
    // refused (the block then holds its old or undefined contents). May block on the device.
    virtual bool writeBlock(uint32_t blockNumber, const std::vector<uint8_t>& bytes) = 0;

    // Reads one block. Normally blockSize() bytes; shorter or empty when the read failed or was
    // refused, so callers check the length. May block on the device.
    virtual std::vector<uint8_t> readBlock(uint32_t blockNumber) = 0;

    // Erases the whole medium. Returns false when refused. May block on the device.
    virtual bool erase() = 0;

    // The type word of the media list; its flag bits select the file system. Never blocks.
    virtual uint32_t mediumType() = 0;

    // Stores the medium's information answer unchanged. Never blocks.
    virtual void setMediumInfo(const std::vector<uint8_t>& info) = 0;

    // A copy of the stored information; empty when none was given. Never blocks.
    virtual std::vector<uint8_t> mediumInfo() = 0;

    // How error texts name this medium ("medium 2"). Never blocks.
    virtual std::string mediumLabel() { return "medium"; }
};
