// Each on-device file system over an in-memory medium whose geometry and contents come from the
// fuzzer: open, list, read every file, add, replace, delete, list again.
//
// Input: kind (u8: SFS, CodeA, Onefile), block size selector (u8), block count (u8), CodeA header
// and first data block (u8 each), a block whose reads come up short and how short (u8, u16), a
// block whose writes are refused (u8), the size of the file to add (u16), then the medium's
// contents from block 0 on (the rest stays erased).

#include "fuzz/fuzzinput.h"

#include "storage/codeafilesystem.h"
#include "storage/memoryblockdevice.h"
#include "storage/onefilefilesystem.h"
#include "storage/setupfilesystem.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>

namespace {

template <class F>
void documented(F&& step) {
    try {
        step();
    } catch (const std::runtime_error&) {
        // FilesystemException and the L2bl family
    } catch (const std::bad_cast&) {
        // boost::bad_lexical_cast: an SFS name whose type prefix is not a number
    }
}

std::istringstream streamOf(const std::vector<uint8_t>& bytes) {
    return std::istringstream(std::string(bytes.begin(), bytes.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    static const uint32_t kBlockSizes[] = {0, 16, 31, 32, 52, 64, 128, 256, 512, 1024, 70000};
    fuzz::FuzzInput input(data, size);
    const uint8_t kind = input.u8() % 3;
    const uint32_t blockSize = kBlockSizes[input.u8() % (sizeof kBlockSizes / sizeof kBlockSizes[0])];
    const uint32_t blockCount = input.u8();
    const uint32_t headerBlock = input.u8();
    const uint32_t firstDataBlock = input.u8();
    const uint8_t shortBlock = input.u8();
    const uint16_t shortBytes = input.u16();
    const uint8_t refusedWrite = input.u8();
    const uint16_t addBytes = input.u16();

    auto device = std::make_shared<MemoryBlockDevice>(blockSize, blockCount);
    if (blockSize > 0 && blockSize <= 1024) {
        for (uint32_t b = 0; b < blockCount && !input.empty(); ++b)
            device->setBlock(b, input.bytes(blockSize));
    }
    if (shortBytes != 0xFFFF)
        device->shortenReadsOf(shortBlock, shortBytes);
    if (refusedWrite != 0xFF)
        device->failWritesTo(refusedWrite);

    std::shared_ptr<Filesystem> fs;
    if (kind == 0)
        fs = std::make_shared<SetupFileSystem>(device);
    else if (kind == 1)
        fs = std::make_shared<CodeAFilesystem>(device, headerBlock, firstDataBlock);
    else
        fs = std::make_shared<OnefileFilesystem>(device);

    documented([&] { fs->open(); });
    uint32_t firstId = 0;
    bool any = false;
    documented([&] {
        for (const FileEntry& entry : fs->listFiles()) {
            if (!any)
                firstId = entry.numId;
            any = true;
            documented([&] {
                const std::vector<uint8_t> contents = fs->readFile(entry.numId);
                // Nothing comes back that the medium could not hold.
                if (contents.size() > uint64_t(blockSize) * blockCount)
                    std::abort();
                // Read a block at a time, as a verify or a backup reads it, the file is the same.
                VectorSink streamed;
                fs->readFileTo(entry.numId, streamed);
                if (streamed.bytes != contents)
                    std::abort();
            });
        }
    });
    const std::vector<uint8_t> file(addBytes, 0x5A);
    documented([&] {
        auto stream = streamOf(file);
        fs->addFile("07.fuzz", stream);
    });
    if (any) {
        documented([&] {
            auto stream = streamOf(file);
            fs->replaceFile(firstId, "again", stream);
        });
        documented([&] { fs->deleteFile(firstId); });
    }
    documented([&] { fs->listFiles(); });
    return 0;
}
