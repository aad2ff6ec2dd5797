#pragma once
// A medium kept in memory, for tests and for the simulated device. Blocks never written read as
// the fill byte, so any geometry (even a huge or lying one) costs only the blocks written.
// Faults can be injected per block: a refused write, a read that delivers fewer bytes, or reads
// damaged as a line error the packet checksum cannot see would damage them.

#include "device/blockdevice.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class MemoryBlockDevice : public BlockDevice {
public:
    // A medium of `blockCount` blocks of `blockSizeBytes`, every byte `fill` (0xFF: erased).
    MemoryBlockDevice(uint32_t blockSizeBytes, uint32_t blockCount, uint32_t mediumType = 0,
                      uint8_t fill = 0xFF);

    uint32_t blockSize() override { return m_blockSize; }
    uint32_t blockCount() override { return m_blockCount; }
    uint32_t mediumType() override { return m_mediumType; }

    // False (and nothing changes) for a block beyond the medium, more than one block of bytes, or
    // a block set to fail. Fewer bytes overwrite the start of the block only.
    bool writeBlock(uint32_t blockNumber, const std::vector<uint8_t>& bytes) override;
    // Empty for a block beyond the medium; cut where a short read was set.
    std::vector<uint8_t> readBlock(uint32_t blockNumber) override;
    // Every block back to the fill byte; returns (and then does) what setEraseResult chose.
    bool erase() override;
    void setMediumInfo(const std::vector<uint8_t>& info) override { m_info = info; }
    std::vector<uint8_t> mediumInfo() override { return m_info; }
    std::string mediumLabel() override { return m_label; }

    // --- inspection and fault injection; none of these counts as a device operation ---

    // The stored block (the fill byte where never written); empty beyond the medium.
    std::vector<uint8_t> block(uint32_t blockNumber) const;
    // Sets a block directly (cut or filled with the fill byte to one block); ignored beyond the
    // medium.
    void setBlock(uint32_t blockNumber, const std::vector<uint8_t>& bytes);
    // All blocks in order, blockSize * blockCount bytes (meant for small media).
    std::vector<uint8_t> contents() const;

    // writeBlock of this block returns false and changes nothing.
    void failWritesTo(uint32_t blockNumber) { m_failingWrites.insert(blockNumber); }
    // readBlock of this block delivers only its first `bytes` bytes (0: an empty answer).
    void shortenReadsOf(uint32_t blockNumber, size_t bytes) { m_shortReads[blockNumber] = bytes; }
    // The next `reads` reads of this block come back with +1 in one byte and -1 in the next, one byte
    // further on at each read: damage a byte sum cannot see, different every time.
    void damageReadsOf(uint32_t blockNumber, uint32_t reads) { m_damagedReads[blockNumber] = reads; }
    // What erase returns; when false it changes nothing.
    void setEraseResult(bool accepted) { m_eraseAccepted = accepted; }
    void setLabel(const std::string& label) { m_label = label; }

    // Block numbers of every writeBlock call, refused ones included, in order.
    const std::vector<uint32_t>& writeLog() const { return m_writeLog; }
    // Block numbers of every readBlock call, in order.
    const std::vector<uint32_t>& readLog() const { return m_readLog; }
    int32_t eraseCount() const { return m_eraseCount; }
    void clearLogs();

private:
    uint32_t m_blockSize;
    uint32_t m_blockCount;
    uint32_t m_mediumType;
    uint8_t m_fill;
    std::map<uint32_t, std::vector<uint8_t>> m_blocks;
    std::vector<uint8_t> m_info;
    std::string m_label = "memory medium";
    std::set<uint32_t> m_failingWrites;
    std::map<uint32_t, size_t> m_shortReads;
    std::map<uint32_t, uint32_t> m_damagedReads;
    size_t m_damageCount = 0;
    bool m_eraseAccepted = true;
    std::vector<uint32_t> m_writeLog;
    std::vector<uint32_t> m_readLog;
    int32_t m_eraseCount = 0;
};
