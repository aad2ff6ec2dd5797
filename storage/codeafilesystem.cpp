/*
 * Stores a single image on a block device as consecutive data blocks plus one header block that
 * gives its size, CRC-32, name and time. Writing has two stages: the place functions check
 * geometry and room and record the outcome in a Placement, then write refuses or carries it out,
 * data blocks first and header last. Reading starts at the header, whose size field decides how
 * many blocks are fetched. Once m_assumed is set, as in a planning copy, listings come from it
 * instead of the medium, and assume, write and deleteFile keep it in step.
 */
#include "storage/codeafilesystem.h"

#include "log/log.h"
#include "storage/storageio.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

using namespace storageio;

namespace {

const std::string kPrefix = "CodeAFS";

// Byte offsets in the header block: size at 4 to 7, CRC-32 at 12 to 15, name at 16 to 47, time at
// 48 to 51, which is why kHeaderUsedBytes is 52. Bytes 0 to 3 and 8 to 11 are not interpreted
// here, and writeImage carries them over unchanged.
constexpr size_t kSizeOffset = 4;
constexpr size_t kCrcOffset = 12;
constexpr size_t kNameOffset = 16;
constexpr size_t kTimeOffset = 48;

} // namespace

CodeAFilesystem::CodeAFilesystem(std::shared_ptr<BlockDevice> device, uint32_t headerBlock,
                                 uint32_t firstDataBlock)
    : m_device(std::move(device)), m_headerBlock(headerBlock), m_firstDataBlock(firstDataBlock) {
    logMessage(LOG_DEBUG, "CodeAFS: %08x/%08x", headerBlock, firstDataBlock);
}

std::vector<uint8_t> CodeAFilesystem::readHeader() {
    std::vector<uint8_t> header = m_device->readBlock(m_headerBlock);
    // A short block is turned into an empty one, so callers need just an empty() test before
    // reading fields at fixed offsets.
    if (header.size() < kHeaderUsedBytes) {
        logMessage(LOG_WARNING, "CodeAFS: Unable to read header block %u on %s", m_headerBlock,
                   m_device->mediumLabel().c_str());
        header.clear();
    }
    return header;
}

std::vector<FileEntry> CodeAFilesystem::listFiles() {
    // A set but empty m_assumed means "no image"; an unset one means the medium must be asked.
    if (m_assumed)
        return *m_assumed;
    if (!usableGeometry(*m_device, kHeaderUsedBytes)) {
        logMessage(LOG_WARNING, "CodeAFS: Unusable geometry of %s", m_device->mediumLabel().c_str());
        return {};
    }
    const std::vector<uint8_t> header = readHeader();
    if (header.empty())
        throw UnreadableBlockException(unreadableBlockText(*m_device, m_headerBlock, kPrefix));
    const uint32_t size = getU32(header, kSizeOffset);
    // An erased header is an empty medium, not an error. A size of 0 is different: it is still
    // listed, as an image without bytes.
    if (size == kErasedSize)
        return {};
    const uint32_t crc = getU32(header, kCrcOffset);
    logMessage(LOG_DEBUG, "imagesize: %08x, crc: %08x", size, crc);
    FileEntry entry;
    entry.numId = 0;
    entry.name = getName(header, kNameOffset, kNameBytes);
    entry.size = size;
    // The whole medium less one block for the header, so 1000 blocks of 512 bytes give 999 * 512 =
    // 511488. The room check does not use this figure; it uses imageRoomBlocks, which also counts
    // where the data starts.
    const uint64_t capacity = static_cast<uint64_t>(m_device->blockCount() - 1) * m_device->blockSize();
    entry.capacity =
        static_cast<uint32_t>(std::min<uint64_t>(capacity, std::numeric_limits<uint32_t>::max()));
    entry.type = 0;
    entry.crc32 = crc;
    return {entry};
}

void CodeAFilesystem::addFile(const std::string& name, std::istream& stream) {
    // No check is needed here: a refusal recorded by placeImage is raised by write before any
    // block is touched.
    write(placeImage(Placement::Action::Add, name, streamLength(stream)), stream);
}

Placement CodeAFilesystem::place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) {
    // listFiles would report an unusable medium as merely empty, so placeImage is called at once
    // to put the geometry refusal into the placement.
    if (!usableGeometry(*m_device, kHeaderUsedBytes))
        return placeImage(Placement::Action::Add, typedFileName(typeCode, name), sizeBytes);
    const std::vector<FileEntry> listed = listFiles();
    if (typeCode == 0 && !listed.empty())
        return placeOver(listed.front(), name, sizeBytes);
    // A nonzero type stays an Add even when an image is listed, so write skips the erase and
    // overwrites the blocks in place.
    return placeImage(Placement::Action::Add, typeCode == 0 ? name : typedFileName(typeCode, name),
                      sizeBytes);
}

Placement CodeAFilesystem::placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) {
    // The old image's size plays no part in the room check, because every image starts at the same
    // first data block.
    Placement p = placeImage(Placement::Action::Replace, name, sizeBytes);
    p.replaced = entry;
    return p;
}

Placement CodeAFilesystem::placeAs(const std::string& storedName, int32_t, uint64_t sizeBytes) {
    if (!usableGeometry(*m_device, kHeaderUsedBytes))
        return placeImage(Placement::Action::Add, storedName, sizeBytes);
    const std::vector<FileEntry> listed = listFiles();
    if (listed.empty())
        return placeImage(Placement::Action::Add, storedName, sizeBytes);
    return placeOver(listed.front(), storedName, sizeBytes);
}

// Removal needs no room figures, just a usable geometry. The entry is recorded as given and not
// compared with the listing.
Placement CodeAFilesystem::placeRemoval(const FileEntry& entry) {
    Placement p;
    p.action = Placement::Action::Remove;
    p.replaced = entry;
    p.storedName = entry.name;
    if (!usableGeometry(*m_device, kHeaderUsedBytes))
        return refusal(p, Placement::Problem::Geometry, unusableGeometryText(*m_device, kPrefix));
    return p;
}

// Shared last step of the functions that place an image. The sizes are filled in before the
// checks, so a refused placement still tells how much was needed and how much room there was.
Placement CodeAFilesystem::placeImage(Placement::Action action, const std::string& name, uint64_t length) {
    Placement p;
    p.action = action;
    p.storedName = storedName(name, kNameBytes);
    p.sizeBytes = length;
    p.roomBytes = imageRoomBytes();
    p.neededBytes = bytesWrittenFor(length);
    // Must stay ahead of the room check, which divides by the block size.
    if (!usableGeometry(*m_device, kHeaderUsedBytes))
        return refusal(p, Placement::Problem::Geometry, unusableGeometryText(*m_device, kPrefix));
    // A read that comes up short ends the image, so one block more than the whole blocks is
    // written; all of them must lie on the medium and away from the header block.
    if (length > kMaxFileBytes || length / m_device->blockSize() + 1 > imageRoomBlocks())
        return refusal(p, Placement::Problem::NoRoom,
                       "CodeAFS: Image won't fit on " + m_device->mediumLabel());
    return p;
}

void CodeAFilesystem::assume(const Placement& placement) {
    // A refused placement would never reach the medium, so the view stays as it was.
    if (!placement.writable() || placement.action == Placement::Action::None)
        return;
    if (placement.action == Placement::Action::Remove) {
        m_assumed = std::vector<FileEntry>();
        return;
    }
    // numId and type keep their default 0, matching what listFiles reports. crc32 stays unset,
    // since a placement carries no contents to compute it from.
    FileEntry entry;
    entry.name = placement.storedName;
    entry.size = static_cast<uint32_t>(placement.sizeBytes);
    const uint64_t capacity = static_cast<uint64_t>(m_device->blockCount() - 1) * m_device->blockSize();
    entry.capacity =
        static_cast<uint32_t>(std::min<uint64_t>(capacity, std::numeric_limits<uint32_t>::max()));
    m_assumed = std::vector<FileEntry>{entry};
}

void CodeAFilesystem::write(const Placement& placement, std::istream& stream) {
    // Comes first so that a refused placement can neither erase nor write anything.
    refuseUnwritable(placement);
    if (placement.action == Placement::Action::Remove) {
        // A refused erase would leave the image listed: the medium is asked again and must agree.
        if (!m_device->erase())
            throw FilesystemException("CodeAFS: Unable to erase " + m_device->mediumLabel());
        // Without an assumed view there is nothing to update: the next listing reads the header
        // again.
        if (m_assumed)
            assume(placement);
        return;
    }
    // The room check was made for sizeBytes, so a stream of another length is turned away before
    // the erase.
    if (streamLength(stream) != placement.sizeBytes)
        throw FilesystemException("CodeAFS: " + m_device->mediumLabel() +
                                  " changed since the placement was made");
    // Replacing erases the medium first; a refused erase leaves blocks the image then overwrites.
    if (placement.action == Placement::Action::Replace)
        deleteFile(placement.numId);
    writeImage(placement.storedName, stream);
    if (m_assumed)
        assume(placement);
}

std::unique_ptr<Filesystem> CodeAFilesystem::planningCopy() {
    // The copy shares the device but has its own m_assumed, so steps assumed in the plan do not
    // show in this object. The listener is dropped from the copy alone.
    auto copy = std::make_unique<CodeAFilesystem>(*this);
    copy->m_listener = nullptr;
    if (!copy->m_assumed)
        copy->m_assumed =
            usableGeometry(*m_device, kHeaderUsedBytes) ? listFiles() : std::vector<FileEntry>();
    return copy;
}

// Nothing here rewinds the stream, so the loop relies on streamLength leaving it readable at its
// start.
void CodeAFilesystem::writeImage(const std::string& name, std::istream& stream) {
    const uint32_t blockSize = m_device->blockSize();
    const uint64_t total = streamLength(stream);
    uint64_t written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // Not cleared between blocks: after a short last read the rest keeps the block before.
    std::vector<uint8_t> buffer(blockSize, 0);
    // Ends after the first short read. With 512-byte blocks, 1024 bytes take three rounds: two
    // full ones, then one that reads 0 bytes, writes the buffer once more and leaves size and CRC
    // unchanged.
    for (uint64_t block = m_firstDataBlock; stream.good(); ++block) {
        const size_t got = readSome(stream, buffer, 0, blockSize);
        // Covers the bytes read, not the filler of the last block, so it agrees with a read that
        // stops at the header's size.
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        writeBlockOrThrow(*m_device, static_cast<uint32_t>(block), buffer, kPrefix);
        written += got;
        if (m_listener)
            m_listener->onProgress(static_cast<int32_t>(written), static_cast<int32_t>(total));
    }

    // Written back with the new name, size and CRC: what else it holds must be what the medium holds.
    std::vector<uint8_t> header = readConfirmedBlockOrThrow(*m_device, m_headerBlock, kPrefix);
    putName(header, kNameOffset, kNameBytes, name);
    putU32(header, kSizeOffset, static_cast<uint32_t>(written));
    putU32(header, kCrcOffset, static_cast<uint32_t>(crc));
    putU32(header, kTimeOffset, m_clock ? m_clock() : static_cast<uint32_t>(std::time(nullptr)));
    // Written last: if a data block is refused, the exception leaves before the header is changed
    // to describe the new image.
    writeBlockOrThrow(*m_device, m_headerBlock, header, kPrefix);
}

uint64_t CodeAFilesystem::imageRoomBytes() {
    return usableGeometry(*m_device, kHeaderUsedBytes) ? imageRoomBlocks() * m_device->blockSize() : 0;
}

uint64_t CodeAFilesystem::bytesWrittenFor(uint64_t length) {
    const uint64_t blockSize = m_device->blockSize();
    // With 512-byte blocks, 1000 bytes give 1024 and 1024 bytes give 1536. placeImage calls this
    // before its geometry check, hence the guard against a block size of 0.
    return blockSize == 0 ? length : (length / blockSize + 1) * blockSize;
}

uint64_t CodeAFilesystem::imageRoomBlocks() {
    uint64_t end = m_device->blockCount();
    // On 100 blocks, header 0 and data from 2 leave 98 blocks; header 90 and data from 0 leave 90.
    // If both are the same block the room is 0, and every image is refused.
    if (m_headerBlock >= m_firstDataBlock)
        end = std::min<uint64_t>(end, m_headerBlock);
    return end > m_firstDataBlock ? end - m_firstDataBlock : 0;
}

void CodeAFilesystem::replaceFile(uint32_t numId, const std::string& name, std::istream& stream) {
    // An image that cannot fit is refused before the erase, which would leave the medium empty.
    Placement p = placeImage(Placement::Action::Replace, name, streamLength(stream));
    p.numId = numId;
    write(p, stream);
}

void CodeAFilesystem::deleteFile(uint32_t) {
    m_device->erase();
    // Clears the list but keeps m_assumed set, so a planning view goes on answering from memory.
    if (m_assumed)
        m_assumed->clear();
}

StoredFile CodeAFilesystem::readStored(const Placement&, ByteSink* contents) {
    StoredFile stored;
    stored.fields = "the CodeA header's";
    // Bad geometry comes back as damage, while an unreadable header throws, because then nothing
    // is known about the image.
    stored.damage = geometryDamage(*m_device, kHeaderUsedBytes, kPrefix);
    if (!stored.damage.empty())
        return stored;
    const std::vector<uint8_t> header = readHeader();
    if (header.empty())
        throw UnreadableBlockException(unreadableBlockText(*m_device, m_headerBlock, kPrefix));
    const uint32_t size = getU32(header, kSizeOffset);
    if (size == kErasedSize)
        return stored;
    stored.present = true;
    stored.name = getName(header, kNameOffset, kNameBytes);
    stored.size = size;
    const uint64_t room = imageRoomBytes();
    // Checked before reading, so an oversized image is reported as damage with its name and size
    // instead of ending in readFileTo's exception.
    if (size > kMaxFileBytes || size > room) {
        stored.damage = pastRoomText(stored.fields, size, room, *m_device);
        return stored;
    }
    VectorSink kept;
    // With a caller's sink, kept stays empty and so does stored.bytes; the tally still supplies
    // the count and the CRC.
    TallySink tally(contents ? *contents : kept, true);
    readFileTo(0, tally);
    stored.bytes = std::move(kept.bytes);
    stored.readBytes = tally.count;
    const uint32_t held = getU32(header, kCrcOffset);
    const uint32_t computed = tally.crc;
    if (held != computed) {
        char text[96];
        std::snprintf(text, sizeof text, "the CodeA header's CRC-32 is %08x, the image's %08x", held,
                      computed);
        stored.damage = text;
    }
    return stored;
}

std::vector<uint8_t> CodeAFilesystem::readFile(uint32_t numId) {
    VectorSink kept;
    readFileTo(numId, kept);
    // The move is needed because a member of a local object would otherwise be copied on return.
    return std::move(kept.bytes);
}

void CodeAFilesystem::readFileTo(uint32_t, ByteSink& sink) {
    const uint32_t blockSize = blockSizeOrThrow(*m_device, kHeaderUsedBytes, kPrefix);
    const std::vector<uint8_t> header = readHeader();
    if (header.empty())
        throw UnreadableBlockException(unreadableBlockText(*m_device, m_headerBlock, kPrefix));
    // Read as signed, so the erased value 0xFFFFFFFF becomes -1 and yields no bytes, as does a
    // size of 0.
    int64_t remaining = static_cast<int32_t>(getU32(header, kSizeOffset));
    if (remaining <= 0)
        return;

    const std::string pastEnd = "CodeAFS: Image size " + std::to_string(remaining) +
                                " runs past the end of " + m_device->mediumLabel();
    // Rounded up: with 512-byte blocks, 1025 bytes need 3 and 1024 need 2, so the extra block
    // written after a full last one is not read. Checking the total first keeps a partial image
    // from reaching the sink.
    const uint64_t needed = (static_cast<uint64_t>(remaining) + blockSize - 1) / blockSize;
    if (m_firstDataBlock + needed > m_device->blockCount())
        throw FilesystemException(pastEnd);
    for (uint64_t block = m_firstDataBlock; remaining > 0; ++block) {
        if (block >= m_device->blockCount())
            throw FilesystemException(pastEnd);
        std::vector<uint8_t> data = m_device->readBlock(static_cast<uint32_t>(block));
        // A block that comes back short would shift the rest of the image: a read error, not data.
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining, blockSize));
        if (data.size() < wanted)
            throw UnreadableBlockException(
                unreadableBlockText(*m_device, static_cast<uint32_t>(block), kPrefix));
        // The last block is cut to the image's end: 1025 bytes arrive as 512, 512 and 1.
        sink.take(data.data(), wanted);
        remaining -= static_cast<int64_t>(wanted);
    }
}
