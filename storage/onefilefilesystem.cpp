#include "storage/onefilefilesystem.h"

#include "log/log.h"
#include "storage/storageio.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <sstream>

using namespace storageio;

namespace {

const std::string kPrefix = "Onefile";

constexpr uint8_t kMarker = 1;
constexpr size_t kNameOffset = 1;
constexpr size_t kSizeOffset = 16;
constexpr size_t kCapacityOffset = 20;
constexpr size_t kContentsOffsetField = 24;
constexpr size_t kChecksumOffset = 31;
// As a size this means no file, the value an erased field reads as; it is also the ceiling for the
// 32-bit capacity field.
constexpr uint32_t kNoFile = 0xFFFFFFFF;

// Gives the byte that brings the sum of the first `count` bytes to 0 modulo 256, which open()
// tests. A sum of 0x1234 has the low byte 0x34 and gives 0xCC; a low byte of 0 gives 0x100, which
// the cast turns into 0.
uint8_t checksumOver(const std::vector<uint8_t>& bytes, size_t count) {
    const unsigned sum =
        std::accumulate(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count), 0u);
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// Widened before multiplying: 1048576 blocks of 4096 bytes are 2^32 bytes, which would wrap to 0
// in 32 bits.
uint64_t mediumBytes(BlockDevice& device) {
    return static_cast<uint64_t>(device.blockSize()) * device.blockCount();
}

} // namespace

OnefileFilesystem::OnefileFilesystem(std::shared_ptr<BlockDevice> device) : m_device(std::move(device)) {}

bool OnefileFilesystem::open() {
    if (!usableGeometry(*m_device, kHeaderBytes)) {
        logMessage(LOG_WARNING, "Onefile: Unusable geometry of %s", m_device->mediumLabel().c_str());
        return false;
    }
    const std::vector<uint8_t> block = m_device->readBlock(0);
    if (block.size() < kHeaderBytes) {
        logMessage(LOG_WARNING, "%s", unreadableBlockText(*m_device, 0, kPrefix).c_str());
        return false;
    }
    // The sum includes the checksum byte itself, so a matching header comes out as 0 without a
    // separate comparison.
    const unsigned sum = std::accumulate(block.begin(), block.begin() + kHeaderBytes, 0u);
    if ((sum & 0xFF) != 0)
        return false;
    m_open = true;
    return true;
}

void OnefileFilesystem::format() {
    const uint32_t blockSize = blockSizeOrThrow(*m_device, kHeaderBytes, kPrefix);
    std::vector<uint8_t> block(blockSize, 0xFF);
    // The header starts as zeros inside an erased block, so the size field is 0 and the new medium
    // lists no file.
    std::fill_n(block.begin(), kHeaderBytes, 0);
    block[0] = kMarker;
    const uint64_t capacity = mediumBytes(*m_device) - kHeaderBytes;
    putU32(block, kCapacityOffset, static_cast<uint32_t>(std::min<uint64_t>(capacity, kNoFile)));
    putU32(block, kContentsOffsetField, kHeaderBytes);
    // Must come after the other header fields are set, since it covers bytes 0 to 30.
    block[kChecksumOffset] = checksumOver(block, kChecksumOffset);
    writeBlockOrThrow(*m_device, 0, block, kPrefix);
}

std::vector<FileEntry> OnefileFilesystem::listFiles() {
    if (m_assumed)
        return *m_assumed;
    if (!usableGeometry(*m_device, kHeaderBytes)) {
        logMessage(LOG_WARNING, "Onefile: Unusable geometry of %s", m_device->mediumLabel().c_str());
        return {};
    }
    const std::vector<uint8_t> block = m_device->readBlock(0);
    if (block.size() < kHeaderBytes)
        throw UnreadableBlockException(unreadableBlockText(*m_device, 0, kPrefix));
    const uint32_t size = getU32(block, kSizeOffset);
    if (size == 0 || size == kNoFile)
        return {};
    FileEntry entry;
    entry.numId = 0;
    entry.name = getName(block, kNameOffset, kNameBytes);
    entry.size = size;
    entry.capacity = getU32(block, kCapacityOffset);
    entry.type = 0;
    return {entry};
}

void OnefileFilesystem::addFile(const std::string& name, std::istream& stream) {
    write(placeFile(Placement::Action::Add, name, streamLength(stream)), stream);
}

Placement OnefileFilesystem::place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) {
    if (usableGeometry(*m_device, kHeaderBytes)) {
        const std::vector<FileEntry> listed = listFiles();
        if (typeCode == 0 && !listed.empty())
            return placeOver(listed.front(), name, sizeBytes);
    }
    return placeFile(Placement::Action::Add, typeCode == 0 ? name : typedFileName(typeCode, name), sizeBytes);
}

Placement OnefileFilesystem::placeOver(const FileEntry& entry, const std::string&, uint64_t sizeBytes) {
    // Takes the name from the entry, not from the caller, so the stored name survives the
    // replacement.
    Placement p = placeFile(Placement::Action::Replace, entry.name, sizeBytes);
    p.replaced = entry;
    return p;
}

Placement OnefileFilesystem::placeAs(const std::string& storedName, int32_t, uint64_t sizeBytes) {
    // With an unusable geometry the listing is skipped and placeFile() below returns the refusal.
    if (usableGeometry(*m_device, kHeaderBytes)) {
        const std::vector<FileEntry> listed = listFiles();
        if (!listed.empty()) {
            Placement p = placeFile(Placement::Action::Replace, storedName, sizeBytes);
            p.replaced = listed.front();
            return p;
        }
    }
    return placeFile(Placement::Action::Add, storedName, sizeBytes);
}

Placement OnefileFilesystem::placeRemoval(const FileEntry& entry) {
    Placement p = placeFile(Placement::Action::Remove, entry.name, 0);
    p.replaced = entry;
    return p;
}

// Shared by all the place functions. It reads no block, and it reports a problem inside the
// placement instead of throwing.
Placement OnefileFilesystem::placeFile(Placement::Action action, const std::string& name, uint64_t length) {
    Placement p;
    p.action = action;
    p.storedName = storedName(name, kNameBytes);
    p.sizeBytes = length;
    p.neededBytes = length;
    p.roomBytes = roomBytes();
    // Tested before the room: roomBytes() is 0 for an unusable geometry, so a non-empty file would
    // otherwise be reported as not fitting.
    if (!usableGeometry(*m_device, kHeaderBytes))
        return refusal(p, Placement::Problem::Geometry, unusableGeometryText(*m_device, kPrefix));
    if (length > p.roomBytes)
        return refusal(p, Placement::Problem::NoRoom,
                       "Onefile: File won't fit on " + m_device->mediumLabel());
    return p;
}

void OnefileFilesystem::assume(const Placement& placement) {
    // A refused placement would never reach the medium, so it must not alter the view either.
    if (!placement.writable() || placement.action == Placement::Action::None)
        return;
    std::vector<FileEntry> listed;
    if (placement.sizeBytes != 0) { // an empty file lists nothing
        FileEntry entry;
        entry.name = placement.storedName;
        entry.size = static_cast<uint32_t>(placement.sizeBytes);
        entry.capacity =
            static_cast<uint32_t>(std::min<uint64_t>(mediumBytes(*m_device) - kHeaderBytes, kNoFile));
        listed.push_back(entry);
    }
    // Replaces the whole view, since the medium holds at most one file. From here on listFiles()
    // no longer reads block 0.
    m_assumed = listed;
}

void OnefileFilesystem::write(const Placement& placement, std::istream& given) {
    refuseUnwritable(placement);
    // A removal is an empty file: a size of 0 lists nothing.
    std::istringstream nothing;
    std::istream& stream = placement.action == Placement::Action::Remove ? nothing : given;
    const uint32_t blockSize = m_device->blockSize();
    // Written back with the new header and first part: read until two reads agree.
    std::vector<uint8_t> block = readConfirmedBlockOrThrow(*m_device, 0, kPrefix);
    const uint64_t length = streamLength(stream);
    if (length != placement.sizeBytes)
        throw FilesystemException("Onefile: " + m_device->mediumLabel() +
                                  " changed since the placement was made");

    block[0] = kMarker;
    putName(block, kNameOffset, kNameBytes, placement.storedName);
    putU32(block, kSizeOffset, static_cast<uint32_t>(length));
    block[kChecksumOffset] = checksumOver(block, kChecksumOffset);

    const uint64_t firstPart = std::min<uint64_t>(length, blockSize - kHeaderBytes);
    readSome(stream, block, kHeaderBytes, static_cast<size_t>(firstPart));
    writeBlockOrThrow(*m_device, 0, block, kPrefix);

    uint64_t remaining = length - firstPart;
    for (uint32_t n = 1; remaining > 0; ++n) {
        const uint64_t count = std::min<uint64_t>(remaining, blockSize);
        std::vector<uint8_t> buffer(blockSize, 0xFF);
        readSome(stream, buffer, 0, static_cast<size_t>(count));
        writeBlockOrThrow(*m_device, n, buffer, kPrefix);
        remaining -= count;
    }
    if (m_assumed)
        assume(placement);
}

std::unique_ptr<Filesystem> OnefileFilesystem::planningCopy() {
    // The copy shares the device but has its own m_assumed. Filling that now, even with an empty
    // list, keeps its later listings off the medium.
    auto copy = std::make_unique<OnefileFilesystem>(*this);
    if (!copy->m_assumed)
        copy->m_assumed = usableGeometry(*m_device, kHeaderBytes) ? listFiles() : std::vector<FileEntry>();
    return copy;
}

uint64_t OnefileFilesystem::roomBytes() {
    if (!usableGeometry(*m_device, kHeaderBytes))
        return 0;
    return std::min<uint64_t>(mediumBytes(*m_device) - kHeaderBytes, kMaxFileBytes);
}

void OnefileFilesystem::replaceFile(uint32_t, const std::string&, std::istream& stream) {
    const std::vector<uint8_t> block = m_device->readBlock(0);
    if (block.size() < kHeaderBytes)
        throw UnreadableBlockException(unreadableBlockText(*m_device, 0, kPrefix));
    write(
        placeFile(Placement::Action::Replace, getName(block, kNameOffset, kNameBytes), streamLength(stream)),
        stream);
}

StoredFile OnefileFilesystem::readStored(const Placement&, ByteSink* contents) {
    StoredFile stored;
    stored.fields = "the Onefile header's";
    stored.damage = geometryDamage(*m_device, kHeaderBytes, kPrefix);
    if (!stored.damage.empty())
        return stored;
    const std::vector<uint8_t> block = m_device->readBlock(0);
    if (block.size() < kHeaderBytes)
        throw UnreadableBlockException(unreadableBlockText(*m_device, 0, kPrefix));
    const uint32_t size = getU32(block, kSizeOffset);
    if (size == kNoFile)
        return stored;
    stored.present = true;
    stored.name = getName(block, kNameOffset, kNameBytes);
    stored.size = size;
    const unsigned sum = std::accumulate(block.begin(), block.begin() + kHeaderBytes, 0u);
    char text[96];
    if ((sum & 0xFF) != 0) {
        std::snprintf(text, sizeof text, "the Onefile header's checksum is %02x, its bytes give %02x",
                      block[kChecksumOffset], checksumOver(block, kChecksumOffset));
        stored.damage = text;
        return stored;
    }
    if (block[0] != kMarker) {
        std::snprintf(text, sizeof text, "the Onefile header's marker is %02x, not %02x", block[0], kMarker);
        stored.damage = text;
        return stored;
    }
    if (size > roomBytes()) {
        stored.damage = pastRoomText(stored.fields, size, roomBytes(), *m_device);
        return stored;
    }
    if (size != 0) {
        VectorSink kept;
        TallySink tally(contents ? *contents : kept);
        readFileTo(0, tally);
        stored.bytes = std::move(kept.bytes);
        stored.readBytes = tally.count;
    }
    return stored;
}

std::vector<uint8_t> OnefileFilesystem::readFile(uint32_t numId) {
    VectorSink kept;
    readFileTo(numId, kept);
    return std::move(kept.bytes);
}

void OnefileFilesystem::readFileTo(uint32_t, ByteSink& sink) {
    const uint32_t blockSize = blockSizeOrThrow(*m_device, kHeaderBytes, kPrefix);
    std::vector<uint8_t> block = m_device->readBlock(0);
    if (block.size() < kHeaderBytes)
        throw UnreadableBlockException(unreadableBlockText(*m_device, 0, kPrefix));
    const uint32_t size = getU32(block, kSizeOffset);
    const uint32_t firstPart = std::min<uint32_t>(size, blockSize - kHeaderBytes);
    // The file's first part must have arrived: zeros in its place would pass for contents.
    if (block.size() < kHeaderBytes + firstPart)
        throw UnreadableBlockException(unreadableBlockText(*m_device, 0, kPrefix));
    // Checked before the first byte goes out: a file past the medium is an error, not a short file.
    // Signed, as the medium's readers take it: the erased size 0xFFFFFFFF reads as block 0 only.
    int64_t remaining = static_cast<int32_t>(size - firstPart);
    const uint64_t needed =
        remaining > 0 ? (static_cast<uint64_t>(remaining) + blockSize - 1) / blockSize : 0;
    if (remaining > 0 && 1 + needed > m_device->blockCount())
        throw FilesystemException("Onefile: File size " + std::to_string(size) + " runs past the end of " +
                                  m_device->mediumLabel());
    sink.take(block.data() + kHeaderBytes, firstPart);
    for (uint32_t n = 1; remaining > 0; ++n) {
        // A refused block must not come back as zeros inside the file.
        std::vector<uint8_t> data = readWholeBlockOrThrow(*m_device, n, kPrefix);
        sink.take(data.data(), static_cast<size_t>(std::min<int64_t>(remaining, blockSize)));
        remaining -= blockSize;
    }
}
