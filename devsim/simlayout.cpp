/*
 * Fills a simulated medium by running a storage-library file system on a temporary in-memory block
 * device. Each layout function copies the medium in with asBlockDevice, lets the file system write
 * its files there, and copies all blocks back with copyBack. Until that last step the medium is
 * unchanged, so an exception on the way leaves it as it was.
 */
#include "devsim/simlayout.h"

#include "storage/codeafilesystem.h"
#include "storage/memoryblockdevice.h"
#include "storage/onefilefilesystem.h"
#include "storage/setupfilesystem.h"

#include <memory>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace {

// 2024-03-01 00:00 UTC: presets carry a fixed writing time so they are the same on every run.
constexpr uint32_t kPresetTime = 1709251200;

// The medium as a storage-library block device, with its current contents.
std::shared_ptr<MemoryBlockDevice> asBlockDevice(const SimMedium& m) {
    auto device = std::make_shared<MemoryBlockDevice>(m.blockSize, m.blockCount, m.type, kErasedByte);
    for (uint32_t b = 0; b < m.blockCount; ++b) {
        const std::vector<uint8_t> block = m.block(b);
        for (uint8_t v : block) {
            // One differing byte is enough to copy the whole block; a block of nothing but
            // kErasedByte is skipped, since the device is created with that byte.
            if (v != kErasedByte) {
                device->setBlock(b, block);
                break;
            }
        }
    }
    return device;
}

void copyBack(MemoryBlockDevice& device, SimMedium& m) {
    for (uint32_t b = 0; b < m.blockCount; ++b)
        m.setBlock(b, device.block(b));
}

std::istringstream streamOf(const std::vector<uint8_t>& bytes) {
    return std::istringstream(std::string(bytes.begin(), bytes.end()), std::ios::in | std::ios::binary);
}

} // namespace

void layoutSfs(SimMedium& medium, const std::vector<LayoutFile>& files) {
    auto device = asBlockDevice(medium);
    SetupFileSystem fs(device);
    // Format comes first so that open finds a file system; a failure to open ends the layout
    // before any file is added.
    fs.format();
    if (!fs.open())
        throw std::logic_error("simulated device: a freshly formatted SFS does not open");
    for (const LayoutFile& f : files) {
        std::istringstream stream = streamOf(f.bytes);
        fs.addFile(f.name, stream);
    }
    copyBack(*device, medium);
}

void layoutCodeA(SimMedium& medium, uint32_t headerBlock, uint32_t firstDataBlock, const std::string& name,
                 const std::vector<uint8_t>& bytes) {
    auto device = asBlockDevice(medium);
    CodeAFilesystem fs(device, headerBlock, firstDataBlock);
    // The clock has to be set before addFile, so that the image is written with kPresetTime.
    fs.setClock([] { return kPresetTime; });
    std::istringstream stream = streamOf(bytes);
    fs.addFile(name, stream);
    copyBack(*device, medium);
}

void layoutOnefile(SimMedium& medium, const std::string& name, const std::vector<uint8_t>& bytes) {
    auto device = asBlockDevice(medium);
    OnefileFilesystem fs(device);
    fs.format();
    std::istringstream stream = streamOf(bytes);
    fs.addFile(name, stream);
    copyBack(*device, medium);
}

} // namespace devsim
