/*
 * Reads a bootloader block by loading it into the device's buffer and fetching it from there, and
 * wraps each device of a registry so that file systems built on it read this way.
 */
#include "tasks/readbackblockdevice.h"

#include "l2bl/l2blblockdevice.h"
#include "log/log.h"

std::vector<uint8_t> ReadBackBlockDevice::readBlock(uint32_t blockNumber) {
    auto* medium = dynamic_cast<L2blBlockDevice*>(m_medium.get());
    if (!medium)
        return m_medium->readBlock(blockNumber);
    if (!medium->driver().loadBuffer(medium->mediumIndex(), blockNumber)) {
        logMessage(LOG_WARNING, "Read-back: %s refused to load block %u", m_medium->mediumLabel().c_str(),
                   blockNumber);
        return {};
    }
    return medium->driver().readBuffer(medium->mediumIndex(), 0, medium->blockSize());
}

std::shared_ptr<BlockDeviceRegistry> ReadBackBlockDevice::wrap(const BlockDeviceRegistry& registry) {
    auto wrapped = std::make_shared<BlockDeviceRegistry>();
    uint32_t ordinal = 0;
    for (const std::shared_ptr<BlockDevice>& device : registry.devices()) {
        // The index only keys the registry; the wrapped device keeps the medium's own.
        const auto* medium = dynamic_cast<const L2blBlockDevice*>(device.get());
        // `ordinal` counts all devices, bootloader media included, so another kind of device in
        // third place is registered under 2.
        wrapped->addDevice(medium ? medium->mediumIndex() : ordinal,
                           std::make_shared<ReadBackBlockDevice>(device));
        ++ordinal;
    }
    return wrapped;
}
