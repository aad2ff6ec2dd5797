#include "storage/filesystem.h"

#include "storage/storageio.h"

#include <algorithm>

std::vector<uint8_t> Filesystem::readFileConfirmed(uint32_t numId) {
    std::vector<std::vector<uint8_t>> reads;
    for (int i = 0; i < storageio::kMaxConfirmingReads; ++i) {
        std::vector<uint8_t> bytes = readFile(numId);
        if (std::find(reads.begin(), reads.end(), bytes) != reads.end())
            return bytes;
        reads.push_back(std::move(bytes));
    }
    throw FilesystemException(std::string(filesystemKindName(filesystemType())) + ": File " +
                              std::to_string(numId) + " reads differently each time (" +
                              std::to_string(storageio::kMaxConfirmingReads) + " reads)");
}
