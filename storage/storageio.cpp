#include "storage/storageio.h"

#include "log/log.h"

#include <zlib.h>

#include <algorithm>

namespace storageio {

uint64_t streamLength(std::istream& stream) {
    // An earlier read to the end leaves eof and fail bits set, and tellg() answers -1 while the
    // fail bit stands.
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // tellg() gives -1 on failure. The failed seek has set the fail bit again, so it is cleared
    // and the rewind repeated before 0 is returned.
    if (end < 0) {
        stream.clear();
        stream.seekg(0, std::ios::beg);
        return 0;
    }
    return static_cast<uint64_t>(end);
}

TallySink::TallySink(ByteSink& next, bool crc) : m_next(next), m_crc(crc) {
    if (m_crc)
        this->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

void TallySink::take(const uint8_t* data, size_t size) {
    if (m_crc)
        crc = static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
    count += size;
    m_next.take(data, size);
}

size_t readSome(std::istream& stream, std::vector<uint8_t>& buffer, size_t offset, size_t count) {
    if (offset > buffer.size())
        return 0;
    // Keeps the read inside the buffer: with 512 bytes, offset 500 and count 64, at most 12 bytes
    // are read. An offset equal to the size is allowed and reads 0.
    count = std::min(count, buffer.size() - offset);
    stream.read(reinterpret_cast<char*>(buffer.data() + offset), static_cast<std::streamsize>(count));
    return static_cast<size_t>(stream.gcount());
}

// Lowest byte first: 78 56 34 12 gives 0x12345678. at() throws std::out_of_range when the four
// bytes do not fit in the buffer.
uint32_t getU32(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes.at(offset)) | static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<uint32_t>(bytes.at(offset + 2)) << 16 |
           static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

// The field must fit whole: at() throws at the first byte outside, after the bytes before it were
// already changed.
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::string getName(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    std::string name;
    for (size_t i = 0; i < count && offset + i < bytes.size() && bytes[offset + i] != 0; ++i)
        name.push_back(static_cast<char>(bytes[offset + i]));
    return name;
}

// The iterators are not checked, so offset + count must lie within the buffer. A name of `count`
// bytes or more fills the field without a closing zero; getName then stops at `count`.
void putName(std::vector<uint8_t>& bytes, size_t offset, size_t count, const std::string& name) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(offset + count), 0);
    std::copy_n(name.begin(), std::min(count, name.size()),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool usableGeometry(BlockDevice& device, uint32_t minBlockBytes) {
    const uint32_t blockSize = device.blockSize();
    return blockSize >= minBlockBytes && blockSize <= kMaxBlockSize && device.blockCount() > 0;
}

std::string unusableGeometryText(BlockDevice& device, const std::string& prefix) {
    return prefix + ": Unusable geometry of " + device.mediumLabel() + " (block size " +
           std::to_string(device.blockSize()) + ", " + std::to_string(device.blockCount()) + " blocks)";
}

std::string geometryDamage(BlockDevice& device, uint32_t minBlockBytes, const std::string& prefix) {
    return usableGeometry(device, minBlockBytes) ? std::string() : unusableGeometryText(device, prefix);
}

std::string pastRoomText(const std::string& fields, uint64_t sizeBytes, uint64_t roomBytes,
                         BlockDevice& device) {
    return fields + " size " + std::to_string(sizeBytes) + " runs past the room of " +
           std::to_string(roomBytes) + " bytes on " + device.mediumLabel();
}

uint32_t blockSizeOrThrow(BlockDevice& device, uint32_t minBlockBytes, const std::string& prefix) {
    if (!usableGeometry(device, minBlockBytes))
        throw FilesystemException(unusableGeometryText(device, prefix));
    return device.blockSize();
}

std::string storedName(const std::string& name, size_t count) {
    std::string kept = name.substr(0, std::min(count, name.size()));
    // Without a zero byte find() gives npos and the whole cut name stays. "ab\0cd" with count 4 is
    // first cut to "ab\0c", then to "ab".
    return kept.substr(0, kept.find('\0'));
}

Placement refusal(Placement placement, Placement::Problem problem, std::string why) {
    placement.problem = problem;
    placement.why = std::move(why);
    return placement;
}

void writeBlockOrThrow(BlockDevice& device, uint32_t blockNumber, const std::vector<uint8_t>& bytes,
                       const std::string& prefix) {
    if (!device.writeBlock(blockNumber, bytes))
        throw FilesystemException(prefix + ": Unable to write block " + std::to_string(blockNumber) + " on " +
                                  device.mediumLabel());
}

void refuseUnwritable(const Placement& placement) {
    if (placement.writable())
        return;
    logMessage(LOG_WARNING, "%s", placement.why.c_str());
    throw FilesystemException(placement.why);
}

std::string unreadableBlockText(BlockDevice& device, uint32_t blockNumber, const std::string& prefix) {
    return prefix + ": Unable to read block " + std::to_string(blockNumber) + " on " + device.mediumLabel();
}

std::vector<uint8_t> readWholeBlockOrThrow(BlockDevice& device, uint32_t blockNumber,
                                           const std::string& prefix) {
    std::vector<uint8_t> block = device.readBlock(blockNumber);
    if (block.size() < device.blockSize())
        throw UnreadableBlockException(unreadableBlockText(device, blockNumber, prefix));
    block.resize(device.blockSize()); // a longer answer holds nothing of this block beyond its size
    return block;
}

ConfirmedBlock readConfirmedBlock(BlockDevice& device, uint32_t blockNumber, const std::string& prefix) {
    ConfirmedBlock result;
    std::vector<std::vector<uint8_t>> reads;
    for (int i = 0; i < kMaxConfirmingReads; ++i) {
        std::vector<uint8_t> block = device.readBlock(blockNumber);
        if (block.size() < device.blockSize()) {
            result.why = unreadableBlockText(device, blockNumber, prefix);
            return result;
        }
        block.resize(device.blockSize());
        // Any earlier read alike will do: two damaged reads that agree byte for byte are not to be had.
        if (std::find(reads.begin(), reads.end(), block) != reads.end()) {
            if (i > 1)
                logMessage(LOG_WARNING, "%s: block %u on %s read alike twice in %d reads", prefix.c_str(),
                           blockNumber, device.mediumLabel().c_str(), i + 1);
            result.bytes = std::move(block);
            return result;
        }
        if (!reads.empty())
            logMessage(LOG_WARNING, "%s: block %u on %s read differently (read %d)", prefix.c_str(),
                       blockNumber, device.mediumLabel().c_str(), i + 1);
        reads.push_back(std::move(block));
    }
    result.why = prefix + ": Block " + std::to_string(blockNumber) + " on " + device.mediumLabel() +
                 " reads differently each time (" + std::to_string(kMaxConfirmingReads) + " reads)";
    logMessage(LOG_ERROR, "%s", result.why.c_str());
    return result;
}

std::vector<uint8_t> readConfirmedBlockOrThrow(BlockDevice& device, uint32_t blockNumber,
                                               const std::string& prefix) {
    ConfirmedBlock block = readConfirmedBlock(device, blockNumber, prefix);
    if (!block.ok())
        throw UnreadableBlockException(block.why);
    return std::move(block.bytes);
}

} // namespace storageio
