/*
 * Turns the registered media into a list of file systems addressed by position. scan() empties the
 * list and refills it from the registry, choosing a class by each medium's type bits;
 * fileSystemCount() and fileSystemAt() answer from that list alone, so they report nothing until
 * scan() has run. Trouble with describing or opening a medium is logged or returned, and the
 * medium still takes its position.
 */
#include "storage/filesystemmanager.h"

#include "log/log.h"
#include "storage/codeafilesystem.h"
#include "storage/onefilefilesystem.h"
#include "storage/setupfilesystem.h"
#include "storage/storageio.h"
#include "storage/undescribedfilesystem.h"

namespace {

// The CodeA information holds the first data block at bytes 12-15 and the header block at 16-19.
constexpr size_t kCodeAInfoBytes = 20;
constexpr size_t kCodeAFirstDataOffset = 12;
constexpr size_t kCodeAHeaderOffset = 16;

} // namespace

FilesystemManager::FilesystemManager(std::shared_ptr<BlockDeviceRegistry> registry)
    : m_registry(std::move(registry)) {}

bool FilesystemManager::scan() {
    m_fileSystems.clear();
    bool result = true;
    for (const auto& device : m_registry->devices()) {
        const uint32_t type = device->mediumType();
        // CodeA is tested first, so a type word of 0x30000000, with both the CodeA and SFS bits
        // set, becomes a CodeA file system.
        if (type & MEDIUM_CODEA) {
            const std::vector<uint8_t> info = device->mediumInfo();
            // The header block number ends at byte 19, so 20 bytes is the least that keeps both
            // getU32 calls below inside the vector.
            if (info.size() < kCodeAInfoBytes) {
                // Without it the image's place is unknown. The medium still keeps its place in the
                // list: the media after it must not move up and take its media number.
                if (!info.empty())
                    logMessage(LOG_WARNING, "CodeA information of %s too short (%d bytes)",
                               device->mediumLabel().c_str(), static_cast<int>(info.size()));
                else
                    logMessage(LOG_WARNING, "No CodeA information for %s", device->mediumLabel().c_str());
                m_fileSystems.push_back(std::make_shared<UndescribedFilesystem>(device));
                continue;
            }
            // Not opened here, so a CodeA medium has no influence on the result of the scan.
            m_fileSystems.push_back(
                std::make_shared<CodeAFilesystem>(device, storageio::getU32(info, kCodeAHeaderOffset),
                                                  storageio::getU32(info, kCodeAFirstDataOffset)));
        } else if (type & (MEDIUM_SFS | MEDIUM_ONEFILE)) {
            std::shared_ptr<Filesystem> fs;
            if (type & MEDIUM_SFS)
                fs = std::make_shared<SetupFileSystem>(device);
            else
                fs = std::make_shared<OnefileFilesystem>(device);
            if (!fs->open())
                result = false;
            m_fileSystems.push_back(fs);
        }
    }
    return result;
}

int32_t FilesystemManager::fileSystemCount() const {
    return static_cast<int32_t>(m_fileSystems.size());
}

std::shared_ptr<Filesystem> FilesystemManager::fileSystemAt(int32_t position) const {
    // The sign is checked before the cast, which would turn -1 into a huge index.
    if (position < 0 || position >= fileSystemCount())
        return {};
    return m_fileSystems[static_cast<size_t>(position)];
}
