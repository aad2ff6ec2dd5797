#pragma once
// Helpers shared by the file systems: stream measuring and reading, little-endian fields in block
// buffers, checked block writes and the geometry check. Internal to the storage library.

#include "device/blockdevice.h"
#include "storage/bytesink.h"
#include "storage/filesystemexception.h"
#include "storage/placement.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace storageio {

// Largest block the bootloader's buffer commands can move.
constexpr uint32_t kMaxBlockSize = 0xFFFF;
// Sizes are kept as signed 32-bit values on the media, so larger files cannot be stored.
constexpr uint64_t kMaxFileBytes = 0x7FFFFFFF;

// Seeks to the end, takes the position and seeks back to the start. 0 for a stream that cannot
// tell its position.
uint64_t streamLength(std::istream& stream);

// Passes a file's bytes on to `next`, counting them and, when asked, taking their CRC-32 (zlib's).
class TallySink : public ByteSink {
public:
    explicit TallySink(ByteSink& next, bool crc = false);
    void take(const uint8_t* data, size_t size) override;
    uint64_t count = 0;
    uint32_t crc = 0;

private:
    ByteSink& m_next;
    bool m_crc;
};

// Reads up to `count` bytes into `buffer` from `offset`; returns the number actually read.
size_t readSome(std::istream& stream, std::vector<uint8_t>& buffer, size_t offset, size_t count);

uint32_t getU32(const std::vector<uint8_t>& bytes, size_t offset);
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// The name bytes up to the first zero byte, at most `count` of them.
std::string getName(const std::vector<uint8_t>& bytes, size_t offset, size_t count);
// The name as getName reads it back after putName stored it in `count` bytes.
std::string storedName(const std::string& name, size_t count);
// Zero-fills `count` bytes and copies at most `count` bytes of `name` there.
void putName(std::vector<uint8_t>& bytes, size_t offset, size_t count, const std::string& name);

// Whether the medium reports a block size in [minBlockBytes, 65535] and at least one block.
bool usableGeometry(BlockDevice& device, uint32_t minBlockBytes);
// "<prefix>: Unusable geometry of <medium> (block size N, M blocks)".
std::string unusableGeometryText(BlockDevice& device, const std::string& prefix);
// unusableGeometryText() when the medium's geometry is not usableGeometry(); empty when it is. What a
// readStored() records as damage rather than throws.
std::string geometryDamage(BlockDevice& device, uint32_t minBlockBytes, const std::string& prefix);
// "<fields> size N runs past the room of R bytes on <medium>", with `fields` as a StoredFile names them
// ("the CodeA header's").
std::string pastRoomText(const std::string& fields, uint64_t sizeBytes, uint64_t roomBytes,
                         BlockDevice& device);
// The block size, or FilesystemException "<prefix>: Unusable geometry of <medium> ..." when the
// geometry is not usable.
uint32_t blockSizeOrThrow(BlockDevice& device, uint32_t minBlockBytes, const std::string& prefix);

// Writes one block; a refusal throws FilesystemException "<prefix>: Unable to write block N on
// <medium>".
void writeBlockOrThrow(BlockDevice& device, uint32_t blockNumber, const std::vector<uint8_t>& bytes,
                       const std::string& prefix);

// Reads one block that is about to be changed and written back: anything but a whole block
// throws FilesystemException "<prefix>: Unable to read block N on <medium>". Cut to one block.
std::vector<uint8_t> readWholeBlockOrThrow(BlockDevice& device, uint32_t blockNumber,
                                           const std::string& prefix);

// How often a block that is to be written back changed is read at most: twice to compare, and a
// few more times while no two reads agree.
constexpr int kMaxConfirmingReads = 5;

// A whole block that two reads delivered alike, or why there is none: the medium refused it or
// delivered it short ("<prefix>: Unable to read block N on <medium>"), or no two of
// kMaxConfirmingReads reads agreed ("<prefix>: Block N on <medium> reads differently each time").
struct ConfirmedBlock {
    std::vector<uint8_t> bytes; // cut to one block; empty when `why` is set
    std::string why;
    bool ok() const { return why.empty(); }
};

// Reads one block until two reads agree. For a block the tool changes and writes back, or decides by
// what to write where: a damaged answer that the packet checksum cannot see (a plain byte sum lets
// +1 in one byte and -1 in another through) would otherwise be written back to the medium.
ConfirmedBlock readConfirmedBlock(BlockDevice& device, uint32_t blockNumber, const std::string& prefix);
// The same; a block without two agreeing reads throws FilesystemException with the reason.
std::vector<uint8_t> readConfirmedBlockOrThrow(BlockDevice& device, uint32_t blockNumber,
                                               const std::string& prefix);

// `placement` with the problem and its text.
Placement refusal(Placement placement, Placement::Problem problem, std::string why);

// Logs and throws the placement's text when it has a problem: a write never starts on one.
void refuseUnwritable(const Placement& placement);

// The text of a refused read, for callers that check a read themselves.
std::string unreadableBlockText(BlockDevice& device, uint32_t blockNumber, const std::string& prefix);

} // namespace storageio
