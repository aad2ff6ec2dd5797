#pragma once
// A medium of the bootloader, one block at a time through the medium's one-block buffer on the
// device. Caches
// nothing: every read and write goes to the device. Driver errors (time-outs, line errors) pass
// through.

#include "device/blockdevice.h"
#include "l2bl/l2bldriver.h"

#include <cstdint>
#include <string>
#include <vector>

class L2blBlockDevice : public BlockDevice {
public:
    // `driver` is not owned and must outlive this object. Sends nothing.
    L2blBlockDevice(L2blDriver& driver, uint32_t mediumIndex, uint32_t blockSizeBytes, uint32_t blockCount,
                    uint32_t mediumType)
        : m_driver(driver), m_mediumIndex(mediumIndex), m_blockSize(blockSizeBytes), m_blockCount(blockCount),
          m_mediumType(mediumType) {}

    uint32_t blockSize() override { return m_blockSize; }
    uint32_t blockCount() override { return m_blockCount; }
    uint32_t mediumType() override { return m_mediumType; }
    uint32_t mediumIndex() const { return m_mediumIndex; }
    // The driver the medium talks through (not owned).
    L2blDriver& driver() const { return m_driver; }

    // loadBuffer, then readBuffer of one block. A refused load or read gives an empty array: after
    // a refused load the buffer still holds whatever was there before (another block), which must
    // never pass for this one.
    std::vector<uint8_t> readBlock(uint32_t blockNumber) override {
        if (!m_driver.loadBuffer(m_mediumIndex, blockNumber))
            return {};
        return m_driver.readBuffer(m_mediumIndex, 0, m_blockSize);
    }

    // writeBuffer, then storeBuffer. When the device refuses the bytes, the buffer holds something
    // else, so nothing is stored and the result is false.
    bool writeBlock(uint32_t blockNumber, const std::vector<uint8_t>& bytes) override {
        if (!m_driver.writeBuffer(m_mediumIndex, 0, bytes))
            return false;
        return m_driver.storeBuffer(m_mediumIndex, blockNumber);
    }

    bool erase() override { return m_driver.eraseMedium(m_mediumIndex); }
    void setMediumInfo(const std::vector<uint8_t>& info) override { m_info = info; }
    std::vector<uint8_t> mediumInfo() override { return m_info; }
    std::string mediumLabel() override { return "medium " + std::to_string(m_mediumIndex); }

private:
    L2blDriver& m_driver;
    uint32_t m_mediumIndex;
    uint32_t m_blockSize;
    uint32_t m_blockCount;
    uint32_t m_mediumType;
    std::vector<uint8_t> m_info;
};
