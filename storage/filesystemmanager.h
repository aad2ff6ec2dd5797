#pragma once
// Builds one file system per medium of the registry whose type word carries a file-system bit,
// and hands them out by position. Used by one thread at a time.

#include "device/blockdeviceregistry.h"
#include "storage/filesystem.h"

#include <cstdint>
#include <memory>
#include <vector>

// Medium type bits that select the file system (the first one set, in this order, decides).
constexpr uint32_t MEDIUM_CODEA = 0x20000000;
constexpr uint32_t MEDIUM_SFS = 0x10000000;
constexpr uint32_t MEDIUM_ONEFILE = 0x04000000;

class FilesystemManager {
public:
    // The list starts empty; reads nothing.
    explicit FilesystemManager(std::shared_ptr<BlockDeviceRegistry> registry);
    virtual ~FilesystemManager() = default;

    // Rebuilds the list in registration order, opening the SFS and Onefile ones (blocks on the
    // medium reads; time-outs and line errors propagate). True when each of those opened. A file
    // system that did not open keeps its place, and so does a CodeA medium without usable
    // information (fewer than 20 bytes), as an UndescribedFilesystem that refuses every write; a
    // medium without a file-system bit gets no place.
    bool scan();

    // Number of file systems in the list.
    int32_t fileSystemCount() const;

    // The file system at `position`, or an empty pointer when out of range.
    std::shared_ptr<Filesystem> fileSystemAt(int32_t position) const;

private:
    std::shared_ptr<BlockDeviceRegistry> m_registry;
    std::vector<std::shared_ptr<Filesystem>> m_fileSystems;
};
