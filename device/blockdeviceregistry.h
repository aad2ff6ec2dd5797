#pragma once
// The media a bootloader driver found, in the order it registered them. The driver fills it; the
// file system manager reads it.

#include "device/blockdevice.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class BlockDeviceRegistry {
public:
    virtual ~BlockDeviceRegistry() = default;

    // Appends (medium index, device) at the end; an existing entry with the same index stays.
    // Always true.
    bool addDevice(uint32_t mediumIndex, std::shared_ptr<BlockDevice> device);

    // The device of the first entry with this medium index, or an empty pointer.
    std::shared_ptr<BlockDevice> findDevice(uint32_t mediumIndex) const;

    // A new list of all registered devices, in registration order; the devices are shared.
    std::vector<std::shared_ptr<BlockDevice>> devices() const;

    // The (medium index, device) entries, in registration order.
    const std::vector<std::pair<uint32_t, std::shared_ptr<BlockDevice>>>& entries() const {
        return m_entries;
    }

    // Number of entries.
    int32_t count() const { return static_cast<int32_t>(m_entries.size()); }

private:
    std::vector<std::pair<uint32_t, std::shared_ptr<BlockDevice>>> m_entries;
};
