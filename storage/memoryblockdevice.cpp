#include "storage/memoryblockdevice.h"

#include <algorithm>

MemoryBlockDevice::MemoryBlockDevice(uint32_t blockSizeBytes, uint32_t blockCount, uint32_t mediumType,
                                     uint8_t fill)
    : m_blockSize(blockSizeBytes), m_blockCount(blockCount), m_mediumType(mediumType), m_fill(fill) {}

std::vector<uint8_t> MemoryBlockDevice::block(uint32_t blockNumber) const {
    if (blockNumber >= m_blockCount)
        return {};
    const auto it = m_blocks.find(blockNumber);
    return it != m_blocks.end() ? it->second : std::vector<uint8_t>(m_blockSize, m_fill);
}

void MemoryBlockDevice::setBlock(uint32_t blockNumber, const std::vector<uint8_t>& bytes) {
    if (blockNumber >= m_blockCount)
        return;
    // Cut first, then padded: with 4-byte blocks, 6 bytes keep their first 4 and 2 bytes gain two
    // fill bytes. Unlike writeBlock(), nothing of the old block survives.
    std::vector<uint8_t> stored(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                                   bytes.size(), m_blockSize)));
    stored.resize(m_blockSize, m_fill);
    m_blocks[blockNumber] = std::move(stored);
}

std::vector<uint8_t> MemoryBlockDevice::contents() const {
    std::vector<uint8_t> all;
    all.reserve(static_cast<size_t>(m_blockSize) * m_blockCount);
    for (uint32_t b = 0; b < m_blockCount; ++b) {
        const std::vector<uint8_t> one = block(b);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

bool MemoryBlockDevice::writeBlock(uint32_t blockNumber, const std::vector<uint8_t>& bytes) {
    // Logged before the checks, so that refused writes show up too.
    m_writeLog.push_back(blockNumber);
    if (blockNumber >= m_blockCount || bytes.size() > m_blockSize || m_failingWrites.count(blockNumber))
        return false;
    // Starting from the current block keeps the bytes behind a shorter write.
    std::vector<uint8_t> stored = block(blockNumber);
    std::copy(bytes.begin(), bytes.end(), stored.begin());
    m_blocks[blockNumber] = std::move(stored);
    return true;
}

std::vector<uint8_t> MemoryBlockDevice::readBlock(uint32_t blockNumber) {
    m_readLog.push_back(blockNumber);
    std::vector<uint8_t> data = block(blockNumber);
    const auto shortRead = m_shortReads.find(blockNumber);
    if (shortRead != m_shortReads.end() && shortRead->second < data.size())
        data.resize(shortRead->second);
    const auto damaged = m_damagedReads.find(blockNumber);
    if (damaged != m_damagedReads.end() && damaged->second > 0 && data.size() >= 2) {
        // +1 and -1 side by side, one byte further on each read: every damaged read differs.
        const size_t at = (m_damageCount++ % (data.size() - 1));
        ++data[at];
        --data[at + 1];
        --damaged->second;
    }
    return data;
}

bool MemoryBlockDevice::erase() {
    ++m_eraseCount;
    if (!m_eraseAccepted)
        return false;
    // Dropping the entries is enough, since block() supplies fill bytes for missing ones.
    m_blocks.clear();
    return true;
}

void MemoryBlockDevice::clearLogs() {
    m_writeLog.clear();
    m_readLog.clear();
    m_eraseCount = 0;
}
