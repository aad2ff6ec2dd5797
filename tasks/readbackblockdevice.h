#pragma once
// A bootloader medium for reading back what an upgrade wrote. Unlike L2blBlockDevice, a block
// whose load the device refuses is not read: the device's buffer would still hold the block the
// tool wrote last, and a read-back would then compare the tool's bytes with themselves. It never
// writes or erases.

#include "device/blockdevice.h"
#include "device/blockdeviceregistry.h"

#include <memory>

class ReadBackBlockDevice : public BlockDevice {
public:
    // `medium` is the device as the driver registered it; shared, not changed.
    explicit ReadBackBlockDevice(std::shared_ptr<BlockDevice> medium) : m_medium(std::move(medium)) {}

    uint32_t blockSize() override { return m_medium->blockSize(); }
    uint32_t blockCount() override { return m_medium->blockCount(); }
    uint32_t mediumType() override { return m_medium->mediumType(); }
    std::vector<uint8_t> mediumInfo() override { return m_medium->mediumInfo(); }
    void setMediumInfo(const std::vector<uint8_t>&) override {}
    std::string mediumLabel() override { return m_medium->mediumLabel(); }

    // On a bootloader medium: loadBuffer, and only when the device accepted it, readBuffer; an
    // empty result otherwise. Other media read as they do. Device errors pass through.
    std::vector<uint8_t> readBlock(uint32_t blockNumber) override;
    // Refused: reading back changes nothing.
    bool writeBlock(uint32_t, const std::vector<uint8_t>&) override { return false; }
    bool erase() override { return false; }

    // A registry of read-back devices over those of `registry`, same order and medium indices.
    static std::shared_ptr<BlockDeviceRegistry> wrap(const BlockDeviceRegistry& registry);

private:
    std::shared_ptr<BlockDevice> m_medium;
};
