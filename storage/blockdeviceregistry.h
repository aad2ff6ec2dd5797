#pragma once
// The media a bootloader driver found, in the order it registered them. Header-only, so the
// driver below the storage library can fill it without linking it.

#include "blockdevice.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class BlockDeviceRegistry {
public:
    virtual ~BlockDeviceRegistry() = default;

    // Appends (medium index, device) at the end; an existing entry with the same index stays.
    // Always true.
    bool addDevice(uint32_t mediumIndex, std::shared_ptr<BlockDevice> device) {
        m_entries.emplace_back(mediumIndex, std::move(device));
        return true;
    }

    // The device of the first entry with this medium index, or an empty pointer.
    std::shared_ptr<BlockDevice> findDevice(uint32_t mediumIndex) const {
        for (const auto& entry : m_entries)
            if (entry.first == mediumIndex)
                return entry.second;
        return {};
    }

    // A new list of all registered devices, in registration order; the devices are shared.
    std::vector<std::shared_ptr<BlockDevice>> devices() const {
        std::vector<std::shared_ptr<BlockDevice>> list;
        list.reserve(m_entries.size());
        for (const auto& entry : m_entries)
            list.push_back(entry.second);
        return list;
    }

    // Number of entries.
    int32_t count() const { return static_cast<int32_t>(m_entries.size()); }

private:
    std::vector<std::pair<uint32_t, std::shared_ptr<BlockDevice>>> m_entries;
};
