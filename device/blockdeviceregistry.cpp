/*
 * Stores the entries in a vector and searches it from the front, so a second device under an index
 * already taken is hidden from findDevice() but still appears in devices(), entries() and count().
 */
#include "device/blockdeviceregistry.h"

bool BlockDeviceRegistry::addDevice(uint32_t mediumIndex, std::shared_ptr<BlockDevice> device) {
    m_entries.emplace_back(mediumIndex, std::move(device));
    return true;
}

std::shared_ptr<BlockDevice> BlockDeviceRegistry::findDevice(uint32_t mediumIndex) const {
    for (const auto& entry : m_entries)
        if (entry.first == mediumIndex)
            return entry.second;
    return {};
}

std::vector<std::shared_ptr<BlockDevice>> BlockDeviceRegistry::devices() const {
    std::vector<std::shared_ptr<BlockDevice>> list;
    list.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        list.push_back(entry.second);
    return list;
}
