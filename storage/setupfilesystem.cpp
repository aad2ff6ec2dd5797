/*
 * Stores many typed files on a block device, each in a run of consecutive blocks named by an entry
 * in a table. open() or format() fills m_header, whose two block numbers bound the walks over the
 * table, so one of them has to succeed before files can be found. Table blocks pass through
 * atBlockBytes() and storeAtBlock(), which share m_table, so that planning and writing see the
 * same bytes. addFile() and replaceFile() plan a Placement and hand it to write(), which plans it
 * a second time and throws if the result differs. File contents are streamed block by block and
 * are not cached.
 */
#include "storage/setupfilesystem.h"

#include "log/log.h"
#include "storage/storageio.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>

using namespace storageio;

namespace {

const std::string kPrefix = "SFS";

// Both header fields are four bytes, low byte first, and end exactly at the 16 header bytes.
constexpr size_t kFirstAtOffset = 8;
constexpr size_t kLastAtOffset = 12;
// Byte offsets inside a 32-byte entry. The type byte and the 15 name bytes fill 0 to 15, so the
// first number starts at 16. fillEntry() sets nothing after the size field, so whatever an entry
// holds there survives a rewrite.
constexpr size_t kEntryType = 0;
constexpr size_t kEntryName = 1;
constexpr size_t kEntryFirstBlock = 16;
constexpr size_t kEntryBlocks = 20;
constexpr size_t kEntrySize = 24;
constexpr uint32_t kMaxAtBlock = 0xFFFF; // numId keeps the AT block in 16 bits
constexpr double kReserveFactor = 1.2;   // room for later, larger replacements

// The one rule for what counts as a file: listing, placing, removal and keepsType() all ask here,
// so they cannot disagree about which entries may be reused. Formatting and removal leave 0x00.
bool entryUsed(uint8_t type) {
    return type != 0x00 && type != 0xFF;
}

// Entries of an AT block that the block actually delivered.
size_t entriesIn(const std::vector<uint8_t>& block, uint32_t blockSize) {
    // The smaller of the two sizes keeps the callers' indexing inside the vector, and the division
    // drops a partial entry at the end: a block of 512 bytes gives 16 entries.
    return std::min<size_t>(blockSize, block.size()) / SetupFileSystem::kEntryBytes;
}

} // namespace

SetupFileSystem::SetupFileSystem(std::shared_ptr<BlockDevice> device) : m_device(std::move(device)) {}

// Each byte is widened before it is shifted, because shifting a promoted int left by 24 could
// reach its sign bit. The bytes 1, 0, 0, 0 give block 1.
uint32_t SetupFileSystem::firstAtBlock() const {
    return static_cast<uint32_t>(m_header[kFirstAtOffset]) |
           static_cast<uint32_t>(m_header[kFirstAtOffset + 1]) << 8 |
           static_cast<uint32_t>(m_header[kFirstAtOffset + 2]) << 16 |
           static_cast<uint32_t>(m_header[kFirstAtOffset + 3]) << 24;
}

uint32_t SetupFileSystem::lastAtBlock() const {
    return static_cast<uint32_t>(m_header[kLastAtOffset]) |
           static_cast<uint32_t>(m_header[kLastAtOffset + 1]) << 8 |
           static_cast<uint32_t>(m_header[kLastAtOffset + 2]) << 16 |
           static_cast<uint32_t>(m_header[kLastAtOffset + 3]) << 24;
}

// The table walks in listFiles(), findPlace() and planningCopy() test this at each step. A header
// that is still all zero gives first and last block 0, so those walks end before reading anything,
// and a last block beyond the medium cannot lead them off it.
bool SetupFileSystem::atBlockUsable(uint64_t atBlock) {
    // Block 0 is the header, and an AT block must exist on the medium and fit a numId.
    return atBlock >= 1 && atBlock <= kMaxAtBlock && atBlock < m_device->blockCount();
}

bool SetupFileSystem::open() {
    logMessage(LOG_DEBUG, "SFS::open");
    if (!usableGeometry(*m_device, kEntryBytes)) {
        logMessage(LOG_WARNING, "SFS::open: Unusable geometry (block size %u, %u blocks)",
                   m_device->blockSize(), m_device->blockCount());
        return false;
    }
    // Cleared before the read so that an earlier failed attempt does not make listFiles() throw
    // after this one gets its header.
    m_headerUnreadable = false;
    // The header says which blocks hold the table, and so which blocks a new entry is written into:
    // a damaged read must not pass for it.
    const ConfirmedBlock header = readConfirmedBlock(*m_device, 0, kPrefix);
    if (!header.ok()) {
        // A refused read says nothing about the file system: keep it apart from a bad header.
        m_headerUnreadable = true;
        m_headerProblem = header.why;
        logMessage(LOG_WARNING, "%s", header.why.c_str());
        return false;
    }
    const std::vector<uint8_t>& block = header.bytes;
    // The copy comes before the checks because firstAtBlock() and lastAtBlock() decode m_header,
    // not the block just read.
    std::copy_n(block.begin(), kHeaderBytes, m_header.begin());
    const uint32_t first = firstAtBlock();
    const uint32_t last = lastAtBlock();
    if (first > last) {
        logMessage(LOG_WARNING, "SFS::open: Inconsistent AT boundaries");
        return false;
    }
    if (m_header[0] != kSignature) {
        logMessage(LOG_WARNING, "SFS::open: Invalid signature");
        return false;
    }
    if (m_header[1] != kVersion) {
        logMessage(LOG_WARNING, "SFS::open: Invalid version");
        return false;
    }
    // The usable blocks form one unbroken range and first <= last already holds, so testing the
    // two ends covers the blocks between them.
    if (!atBlockUsable(first) || !atBlockUsable(last)) {
        logMessage(LOG_WARNING, "SFS::open: Inconsistent AT boundaries");
        return false;
    }
    logMessage(LOG_INFO, "SFS opened successfully");
    m_open = true;
    return true;
}

bool SetupFileSystem::isOpen() {
    return m_open;
}

// Writes the header block, then one zeroed table block, in which every entry counts as free. The
// rest of the header block is filled with 0xFF.
void SetupFileSystem::format() {
    const uint32_t blockSize = blockSizeOrThrow(*m_device, kEntryBytes, kPrefix);
    // Two blocks are the minimum: block 0 for the header and block 1 for the table.
    if (m_device->blockCount() < 2)
        throw FilesystemException("SFS: " + m_device->mediumLabel() + " has no room for an AT");
    std::vector<uint8_t> header(blockSize, 0xFF);
    // Bytes 8 to 11 and 12 to 15 both decode to 1, so the table starts and ends at block 1 and the
    // loop below runs once.
    const uint8_t fresh[kHeaderBytes] = {kSignature, kVersion, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy_n(fresh, kHeaderBytes, header.begin());
    writeBlockOrThrow(*m_device, 0, header, kPrefix);
    // m_header changes only after the device took the new header, since a failed write throws
    // above. The loop below needs the new bounds.
    std::copy_n(fresh, kHeaderBytes, m_header.begin());
    // Blocks cached from the former table must go, or later placements would be planned around
    // files that are no longer listed.
    m_table.clear();
    for (uint64_t atBlock = firstAtBlock(); atBlock <= lastAtBlock(); ++atBlock)
        storeAtBlock(static_cast<uint32_t>(atBlock), std::vector<uint8_t>(blockSize, 0));
}

std::vector<FileEntry> SetupFileSystem::listFiles() {
    std::vector<FileEntry> files;
    if (!usableGeometry(*m_device, kEntryBytes)) {
        logMessage(LOG_WARNING, "SFS: Unusable geometry of %s", m_device->mediumLabel().c_str());
        return files;
    }
    // open() reports a refused read just by returning false. Returning an empty list here would
    // make an unreadable medium look like one without files.
    if (m_headerUnreadable)
        throw UnreadableBlockException(m_headerProblem);
    const uint32_t blockSize = m_device->blockSize();
    for (uint64_t atBlock = firstAtBlock(); atBlock <= lastAtBlock() && atBlockUsable(atBlock); ++atBlock) {
        // A part of the table left out would hide files from the caller (the settings, say).
        const std::vector<uint8_t>& block = atBlockBytes(static_cast<uint32_t>(atBlock));
        const size_t entries = entriesIn(block, blockSize);
        for (size_t i = 0; i < entries; ++i) {
            const size_t at = i * kEntryBytes;
            if (!entryUsed(block[at + kEntryType]))
                continue;
            FileEntry entry;
            // Entry 3 of table block 1 becomes 0x00010003. The other methods take the number apart
            // again with >> 16 and & 0xFFFF.
            entry.numId = static_cast<uint32_t>(atBlock << 16 | i);
            entry.name = getName(block, at + kEntryName, kNameBytes);
            entry.size = getU32(block, at + kEntrySize);
            entry.capacity = blockSize * getU32(block, at + kEntryBlocks);
            entry.type = block[at + kEntryType];
            files.push_back(entry);
        }
    }
    return files;
}

// The cast looks at the byte that would be stored, not at the whole number: 256 becomes 0x00 and
// -1 becomes 0xFF, so both are turned down, while 257 is kept as 1.
bool SetupFileSystem::keepsType(int32_t typeCode) {
    return entryUsed(static_cast<uint8_t>(typeCode));
}

// An empty result means that the type can be written.
std::string SetupFileSystem::whyNotWritable(int32_t typeCode) {
    if (keepsType(typeCode))
        return {};
    return "type " + std::to_string(typeCode) + " marks a free entry in an SFS: the file would not be listed";
}

// "05.settings" gives (5, "settings") and "12." gives (12, ""), while "abc" has no full stop at
// index 2 and gives (1, "abc"). The length is tested first so that name[2] is within the string.
std::pair<int32_t, std::string> SetupFileSystem::parseFilename(const std::string& name) {
    if (name.size() < 3 || name[2] != '.')
        return {1, name};
    return {boost::lexical_cast<int>(name.substr(0, 2)), name.substr(3)};
}

// Example with the table in block 1 and 100 blocks on the medium: entry 0 uses blocks 2 to 5,
// entry 1 is free and entry 2 uses 10 to 12. The new file gets entry 1 and starts at block 6. The
// run at 10 is the nearest one after it, so freeBlocks is 4.
SetupFileSystem::Place SetupFileSystem::findPlace(uint32_t blockSize) {
    // The place: right after the last used entry before the first free one (after the AT when
    // there is none). Every used run is kept so that the room ends where another file begins.
    Place place;
    // This start stands when the very first entry is free: the data then begins directly after the
    // table.
    place.next = static_cast<uint64_t>(lastAtBlock()) + 1;
    for (uint64_t atBlock = firstAtBlock(); atBlock <= lastAtBlock() && atBlockUsable(atBlock); ++atBlock) {
        // Every entry counts: a run missed here could be overwritten by the new file.
        const std::vector<uint8_t>& block = atBlockBytes(static_cast<uint32_t>(atBlock));
        const size_t entries = entriesIn(block, blockSize);
        for (size_t i = 0; i < entries; ++i) {
            const size_t at = i * kEntryBytes;
            if (entryUsed(block[at + kEntryType])) {
                const uint64_t begin = getU32(block, at + kEntryFirstBlock);
                const uint64_t end = begin + getU32(block, at + kEntryBlocks);
                place.used.push_back({begin, end});
                if (!place.found)
                    place.next = end;
            } else if (!place.found) {
                // The first free entry settles the place, and `next` no longer moves. The walk
                // still goes on, because entries further down may own blocks after `next` and have
                // to limit the room.
                place.found = true;
                place.atBlock = static_cast<uint32_t>(atBlock);
                place.index = i;
                place.block = block;
            }
        }
    }
    // Free blocks from `next` on: none when the place lies in the AT or inside another file,
    // otherwise up to the nearest file after it or the medium's end.
    const uint64_t count = m_device->blockCount();
    // From here on limit never drops below place.next. Setting it to place.next therefore means no
    // room, and no later run can raise it again.
    uint64_t limit = std::max<uint64_t>(count, place.next);
    if (place.next <= lastAtBlock())
        limit = place.next;
    for (const Run& run : place.used) {
        // An entry that reserves no blocks occupies nothing and must not shorten the room.
        if (run.begin >= run.end)
            continue;
        if (run.begin <= place.next && place.next < run.end)
            limit = place.next;
        else if (run.begin > place.next)
            limit = std::min(limit, run.begin);
    }
    // The comparison guards the unsigned subtraction. If a damaged entry puts `next` at 120 on a
    // medium of 100 blocks, the result is 0 instead of a huge wrapped number.
    place.freeBlocks = std::min(limit, count) > place.next ? std::min(limit, count) - place.next : 0;
    return place;
}

// The factor applies to whole blocks and the product is cut down. With 512-byte blocks, 10000
// bytes are 19 whole blocks, 22.8 becomes 22, and that is enough. 1000 bytes are 1 whole block,
// 1.2 becomes 1, and the test below raises it to 2. One extra block always suffices, because the
// product is at least the number of whole blocks. A length of 0 reserves nothing.
uint64_t SetupFileSystem::blocksReservedFor(uint64_t length, uint32_t blockSize) {
    if (blockSize == 0)
        return 0;
    uint64_t blocks = static_cast<uint64_t>(static_cast<double>(length / blockSize) * kReserveFactor);
    if (static_cast<uint64_t>(blockSize) * blocks < length)
        ++blocks;
    return blocks;
}

// The open check precedes parsing, so a closed file system is reported as such even for a name
// whose prefix would not convert. A refusal from placeNew() comes back as a value and turns into
// an exception in write().
void SetupFileSystem::addFile(const std::string& name, std::istream& stream) {
    if (!m_open)
        throw FilesystemException("SFS: Filesystem is not opened");
    const auto parsed = parseFilename(name);
    logMessage(LOG_DEBUG, "parsedFilename: %d/%s", parsed.first, parsed.second.c_str());
    write(placeNew(parsed.first, parsed.second, streamLength(stream)), stream);
}

// The type decides, not the name: the first entry in table order with this type is replaced and
// takes the new name. If its reservation is too small, that refusal is the answer; no new entry is
// tried instead.
Placement SetupFileSystem::place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) {
    for (const FileEntry& entry : listFiles())
        if (entry.type == typeCode)
            return placeOverId(entry.numId, name, sizeBytes);
    return placeNew(typeCode, name, sizeBytes);
}

// Just the numId of `entry` is used. The rest of what the file has now is taken from the table,
// not from the caller's copy.
Placement SetupFileSystem::placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) {
    return placeOverId(entry.numId, name, sizeBytes);
}

// Unlike addFile(), this does not split the name, so a leading "NN." stays part of it.
Placement SetupFileSystem::placeAs(const std::string& storedName, int32_t typeCode, uint64_t sizeBytes) {
    return placeNew(typeCode, storedName, sizeBytes);
}

Placement SetupFileSystem::placeRemoval(const FileEntry& entry) {
    Placement p;
    p.action = Placement::Action::Remove;
    p.numId = entry.numId;
    // The caller's whole entry travels with the placement, so that write() can repeat the
    // comparison below just before it frees the entry.
    p.replaced = entry;
    p.storedName = entry.name;
    p.typeCode = entry.type;
    const uint32_t atBlock = entry.numId >> 16;
    if (static_cast<int32_t>(atBlock) < static_cast<int32_t>(firstAtBlock()) ||
        static_cast<int32_t>(atBlock) > static_cast<int32_t>(lastAtBlock()) || !atBlockUsable(atBlock) ||
        !usableGeometry(*m_device, kEntryBytes) ||
        (entry.numId & 0xFFFF) >= m_device->blockSize() / kEntryBytes)
        return refusal(p, Placement::Problem::Damaged, "SFS: Invalid numId requested to delete");
    const std::vector<uint8_t>& block = atBlockBytes(atBlock);
    const size_t at = (entry.numId & 0xFFFF) * kEntryBytes;
    // The entry must still list the file the caller saw: another one there would be lost.
    if (!entryUsed(block[at + kEntryType]) || block[at + kEntryType] != static_cast<uint8_t>(entry.type) ||
        getName(block, at + kEntryName, kNameBytes) != entry.name)
        return refusal(p, Placement::Problem::Damaged,
                       "SFS: " + m_device->mediumLabel() + " no longer lists " + entry.name);
    return p;
}

// Plans a new file without writing anything. Problems are returned as refusals, and the fields
// filled so far stay in them, so a NoRoom refusal still carries roomBytes and neededBytes.
Placement SetupFileSystem::placeNew(int32_t typeCode, const std::string& name, uint64_t length) {
    Placement p;
    p.action = Placement::Action::Add;
    p.typeCode = typeCode;
    p.storedName = storedName(name, kNameBytes);
    p.sizeBytes = length;
    if (!m_open)
        return refusal(p, Placement::Problem::NotOpen, "SFS: Filesystem is not opened");
    if (!keepsType(typeCode))
        return refusal(p, Placement::Problem::NotWritable, "SFS: " + whyNotWritable(typeCode));
    if (!usableGeometry(*m_device, kEntryBytes))
        return refusal(p, Placement::Problem::Geometry, unusableGeometryText(*m_device, kPrefix));
    const uint32_t blockSize = m_device->blockSize();
    const Place place = findPlace(blockSize);
    if (!place.found)
        return refusal(p, Placement::Problem::NoEntry, "SFS: AT exhausted");
    p.numId = place.atBlock << 16 | static_cast<uint32_t>(place.index);
    p.firstBlock = place.next;
    p.blocks = blocksReservedFor(length, blockSize);
    p.roomBytes = place.freeBlocks * blockSize;
    p.neededBytes = p.blocks * blockSize;
    if (length > kMaxFileBytes)
        return refusal(p, Placement::Problem::NoRoom, "SFS: File won't fit");
    // The order of the two room checks picks the message. With 100 blocks, a file of 22 blocks at
    // block 90 would end at 112 and is reported as running off the medium. A file of 5 blocks at
    // block 6 with 4 free passes here and is reported as an overlap by the next check, which also
    // catches a place inside the table.
    if (p.firstBlock + p.blocks > m_device->blockCount())
        return refusal(p, Placement::Problem::NoRoom,
                       "SFS: No room for the file on " + m_device->mediumLabel());
    if (p.blocks > place.freeBlocks)
        return refusal(p, Placement::Problem::NoRoom,
                       "SFS: File would overlap another file on " + m_device->mediumLabel());
    return p;
}

// Plans new contents for an existing entry, whose type, first block and reservation stay as they
// are. The name and the size are what changes.
Placement SetupFileSystem::placeOverId(uint32_t numId, const std::string& name, uint64_t length) {
    Placement p;
    p.action = Placement::Action::Replace;
    p.numId = numId;
    p.storedName = storedName(name, kNameBytes);
    p.sizeBytes = length;
    // A replacement has to fit by its plain length. The extra reserve applies when an entry is
    // created, and that reservation is kept here.
    p.neededBytes = length;
    const std::string invalid = "SFS: Invalid numId requested to replace";
    const uint32_t atBlock = numId >> 16;
    if (static_cast<int32_t>(atBlock) < static_cast<int32_t>(firstAtBlock()) ||
        static_cast<int32_t>(atBlock) > static_cast<int32_t>(lastAtBlock()) || !atBlockUsable(atBlock) ||
        !usableGeometry(*m_device, kEntryBytes) || (numId & 0xFFFF) >= m_device->blockSize() / kEntryBytes)
        return refusal(p, Placement::Problem::Damaged, invalid);
    const std::vector<uint8_t>& block = atBlockBytes(atBlock);
    const uint32_t blockSize = m_device->blockSize();
    const size_t at = (numId & 0xFFFF) * kEntryBytes;
    p.typeCode = block[at + kEntryType];
    p.replaced.numId = numId;
    p.replaced.name = getName(block, at + kEntryName, kNameBytes);
    p.replaced.size = getU32(block, at + kEntrySize);
    p.replaced.type = p.typeCode;
    p.firstBlock = getU32(block, at + kEntryFirstBlock);
    p.blocks = getU32(block, at + kEntryBlocks);
    p.roomBytes = p.blocks * blockSize;
    p.replaced.capacity = static_cast<uint32_t>(p.roomBytes);
    if (p.roomBytes < length) {
        logMessage(LOG_WARNING, "SFS: File won't fit (%llu/%llu)", static_cast<unsigned long long>(length),
                   static_cast<unsigned long long>(p.roomBytes));
        return refusal(p, Placement::Problem::NoRoom, "SFS: File won't fit");
    }
    // The run this write touches, and the whole reservation the entry keeps, must lie after the AT
    // and on the medium: a replacement keeps the reservation, so a damaged one would stay.
    const uint64_t touched = std::min<uint64_t>(p.blocks, length / blockSize + 1);
    // An entry with 0 blocks skips this test, as `touched` is capped by p.blocks. The end is
    // exclusive: on a medium of 100 blocks, 5 blocks from 95 are accepted and 6 are refused.
    if ((touched > 0 || p.blocks > 0) &&
        (p.firstBlock <= lastAtBlock() || p.firstBlock + p.blocks > m_device->blockCount())) {
        logMessage(LOG_WARNING, "SFS: Entry %08x describes blocks %llu to %llu", numId,
                   static_cast<unsigned long long>(p.firstBlock),
                   static_cast<unsigned long long>(p.firstBlock + p.blocks - 1));
        return refusal(p, Placement::Problem::Damaged, "SFS: Filesystem is inconsitent");
    }
    return p;
}

// Both write() and assume() use this, so a planned table and a written one change in the same way.
// A removal clears the type byte and leaves the rest, and a replacement leaves the type and the
// run alone. Works on the caller's block and stores nothing.
void SetupFileSystem::fillEntry(std::vector<uint8_t>& block, const Placement& placement) {
    const size_t at = (placement.numId & 0xFFFF) * kEntryBytes;
    if (placement.action == Placement::Action::Remove) {
        block[at + kEntryType] = 0;
        return;
    }
    if (placement.action == Placement::Action::Add) {
        block[at + kEntryType] = static_cast<uint8_t>(placement.typeCode);
        putU32(block, at + kEntryFirstBlock, static_cast<uint32_t>(placement.firstBlock));
        putU32(block, at + kEntryBlocks, static_cast<uint32_t>(placement.blocks));
    }
    putName(block, at + kEntryName, kNameBytes, placement.storedName);
    putU32(block, at + kEntrySize, static_cast<uint32_t>(placement.sizeBytes));
}

// Enters a planned change into the cached table without touching the device, so that the next
// placement is planned around it. After a new file at entry 1 with blocks 6 to 9, a free entry 2
// would be offered from block 10. Action None has to be turned away, because fillEntry() would
// treat it as a replacement. A table block not yet in m_table is left out.
void SetupFileSystem::assume(const Placement& placement) {
    if (!placement.writable() || placement.action == Placement::Action::None)
        return;
    auto block = m_table.find(placement.numId >> 16);
    if (block != m_table.end())
        fillEntry(block->second, placement);
}

// Carries out a placement after planning it again against the current table. All checks come
// before the first device write.
void SetupFileSystem::write(const Placement& placement, std::istream& stream) {
    refuseUnwritable(placement);
    if (placement.action == Placement::Action::Remove) {
        const Placement now = placeRemoval(placement.replaced);
        if (!now.writable())
            throw FilesystemException("SFS: " + m_device->mediumLabel() +
                                      " changed since the placement was made");
        // Edits a copy, so the cached block changes only once storeAtBlock() has got the bytes
        // onto the device.
        std::vector<uint8_t> block = atBlockBytes(placement.numId >> 16);
        fillEntry(block, placement);
        storeAtBlock(placement.numId >> 16, block);
        return;
    }
    // The placement must still be what this view gives: a table changed since would be overwritten.
    const Placement now = placement.action == Placement::Action::Add
                              ? placeNew(placement.typeCode, placement.storedName, placement.sizeBytes)
                              : placeOverId(placement.numId, placement.storedName, placement.sizeBytes);
    // The stream is measured again too: the size goes into the entry, so it has to match what the
    // stream will deliver.
    if (!now.writable() || now.numId != placement.numId || now.firstBlock != placement.firstBlock ||
        now.blocks != placement.blocks || streamLength(stream) != placement.sizeBytes)
        throw FilesystemException("SFS: " + m_device->mediumLabel() +
                                  " changed since the placement was made");
    std::vector<uint8_t> block = atBlockBytes(placement.numId >> 16);
    fillEntry(block, placement);
    const uint64_t end = placement.firstBlock + placement.blocks;
    // The order decides what remains if a block write throws partway. A new file is then already
    // listed with its full size, while a replaced one still has its old name and size over partly
    // new blocks.
    if (placement.action == Placement::Action::Add) {
        storeAtBlock(placement.numId >> 16, block);
        writeStream(placement.firstBlock, end, stream, placement.sizeBytes);
    } else {
        writeStream(placement.firstBlock, end, stream, placement.sizeBytes);
        storeAtBlock(placement.numId >> 16, block);
    }
}

std::unique_ptr<Filesystem> SetupFileSystem::planningCopy() {
    // The copy starts from the table this object has, read now if it has none.
    if (!m_headerUnreadable && usableGeometry(*m_device, kEntryBytes))
        for (uint64_t atBlock = firstAtBlock(); atBlock <= lastAtBlock() && atBlockUsable(atBlock); ++atBlock)
            atBlockBytes(static_cast<uint32_t>(atBlock));
    // The copy gets its own m_table but shares the device. assume() on the copy therefore leaves
    // this object's table alone, whereas write() on it would reach the same medium.
    auto copy = std::make_unique<SetupFileSystem>(*this);
    // The listener belongs to this object's writes, so the copy does not report to it.
    copy->m_listener = nullptr;
    return copy;
}

// Returns a copy, which deleteFile() relies on: it can change the bytes before they are stored
// without altering m_table.
std::vector<uint8_t> SetupFileSystem::readEntryBlock(uint32_t numId, const std::string& invalidText) {
    const uint32_t atBlock = numId >> 16;
    const uint32_t index = numId & 0xFFFF;
    const int32_t a = static_cast<int32_t>(atBlock);
    if (a < static_cast<int32_t>(firstAtBlock()) || a > static_cast<int32_t>(lastAtBlock()) ||
        !atBlockUsable(atBlock) || !usableGeometry(*m_device, kEntryBytes) ||
        index >= m_device->blockSize() / kEntryBytes)
        throw FilesystemException(invalidText);
    return atBlockBytes(atBlock);
}

// If the read throws, nothing is inserted, so the next call tries the device again. The reference
// survives later insertions, since std::map does not move its elements, but not the clear() in
// format().
const std::vector<uint8_t>& SetupFileSystem::atBlockBytes(uint32_t atBlock) {
    auto known = m_table.find(atBlock);
    if (known == m_table.end())
        known = m_table.emplace(atBlock, readConfirmedBlockOrThrow(*m_device, atBlock, kPrefix)).first;
    return known->second;
}

// The device comes first: if its write throws, m_table still holds the former bytes.
void SetupFileSystem::storeAtBlock(uint32_t atBlock, const std::vector<uint8_t>& bytes) {
    writeBlockOrThrow(*m_device, atBlock, bytes, kPrefix);
    m_table[atBlock] = bytes;
}

void SetupFileSystem::replaceFile(uint32_t numId, const std::string& name, std::istream& stream) {
    write(placeOverId(numId, name, streamLength(stream)), stream);
}

// Goes by the number alone and does not compare type or name, unlike placeRemoval(). Callers must
// pass a numId from a current listing.
void SetupFileSystem::deleteFile(uint32_t numId) {
    std::vector<uint8_t> block = readEntryBlock(numId, "SFS: Invalid numId requested to delete: " +
                                                           std::to_string(static_cast<int32_t>(numId)));
    block[(numId & 0xFFFF) * kEntryBytes + kEntryType] = 0;
    storeAtBlock(numId >> 16, block);
}

// Adds checks on the entry's run to what the base class found. Damage the base already reports is
// kept, and a file that is not present has no run to check. For example, 4 blocks of 512 bytes
// hold 2048, so a size of 3000 is damage.
StoredFile SetupFileSystem::readStored(const Placement& placement, ByteSink* contents) {
    StoredFile stored = Filesystem::readStored(placement, contents);
    if (!stored.present || !stored.damage.empty())
        return stored;
    const std::vector<uint8_t> block = readEntryBlock(placement.numId, "SFS: Invalid numId requested");
    const size_t at = (placement.numId & 0xFFFF) * kEntryBytes;
    const uint64_t first = getU32(block, at + kEntryFirstBlock);
    const uint64_t blocks = getU32(block, at + kEntryBlocks);
    if (first <= lastAtBlock() || first + blocks > m_device->blockCount())
        stored.damage = "the SFS entry's reservation (" + std::to_string(blocks) + " blocks from block " +
                        std::to_string(first) + ") does not lie between the AT and the end of " +
                        m_device->mediumLabel();
    else if (stored.size > blocks * m_device->blockSize())
        stored.damage = "the SFS entry's size " + std::to_string(stored.size) +
                        " exceeds its reservation of " + std::to_string(blocks * m_device->blockSize()) +
                        " bytes";
    return stored;
}

std::vector<uint8_t> SetupFileSystem::readFile(uint32_t numId) {
    VectorSink kept;
    readContents(numId, false, kept);
    // The move is needed because a member of a local object would otherwise be copied on return.
    return std::move(kept.bytes);
}

void SetupFileSystem::readFileTo(uint32_t numId, ByteSink& sink) {
    readContents(numId, false, sink);
}

std::vector<uint8_t> SetupFileSystem::readFileConfirmed(uint32_t numId) {
    VectorSink kept;
    readContents(numId, true, kept);
    return std::move(kept.bytes);
}

// The result is true whenever it returns; a failed read shows as an exception.
bool SetupFileSystem::readFileConfirmedTo(uint32_t numId, ByteSink& sink) {
    readContents(numId, true, sink);
    return true;
}

// Passes the contents on block by block, so a read that throws midway leaves the sink with the
// blocks before it.
void SetupFileSystem::readContents(uint32_t numId, bool confirmed, ByteSink& sink) {
    const std::vector<uint8_t> block =
        readEntryBlock(numId, "SFS: Invalid numId requested: " + std::to_string(static_cast<int32_t>(numId)));
    const uint32_t blockSize = m_device->blockSize();
    const size_t at = (numId & 0xFFFF) * kEntryBytes;
    const uint64_t first = getU32(block, at + kEntryFirstBlock);
    const uint64_t blocks = getU32(block, at + kEntryBlocks);
    const uint32_t size = getU32(block, at + kEntrySize);

    uint64_t remaining = size != 0 ? size : blocks * blockSize; // size 0 reads the whole reservation
    if (blocks == 0 || remaining == 0)
        return;
    // Just the blocks that carry content must lie on the medium: 1000 bytes in 512-byte blocks
    // need 2, however many are reserved. Testing this before the loop means the sink gets nothing
    // from an entry that points past the end.
    const uint64_t needed = std::min<uint64_t>(blocks, (remaining + blockSize - 1) / blockSize);
    if (first + needed > m_device->blockCount())
        throw FilesystemException("SFS: Filesystem is inconsitent");
    // For 1000 bytes, the first block passes on 512 and leaves 488, which is less than a block, so
    // the second passes on 488 and ends the loop. The reservation's end stops the loop even if the
    // size claims more.
    for (uint64_t b = first; b < first + blocks && remaining != 0; ++b) {
        // A short block would shift everything after it: the file would come back damaged.
        const std::vector<uint8_t> data =
            confirmed ? readConfirmedBlockOrThrow(*m_device, static_cast<uint32_t>(b), kPrefix)
                      : readWholeBlockOrThrow(*m_device, static_cast<uint32_t>(b), kPrefix);
        if (remaining < blockSize) {
            sink.take(data.data(), static_cast<size_t>(remaining));
            break;
        }
        sink.take(data.data(), data.size());
        remaining -= blockSize;
    }
}

// Fills blocks from `first` until the stream ends or the exclusive `end` is reached; the rest of
// the reservation keeps its old bytes. A stream that ends on a block boundary stays good() until a
// read meets its end, so one more block of zeros can follow. The + 1 in placeOverId() counts that
// block.
void SetupFileSystem::writeStream(uint64_t first, uint64_t end, std::istream& stream, uint64_t totalBytes) {
    const uint32_t blockSize = m_device->blockSize();
    uint64_t written = 0;
    for (uint64_t block = first; stream.good() && block < end; ++block) {
        // A fresh zeroed buffer each time pads the last block with zeros instead of bytes of the
        // block before it.
        std::vector<uint8_t> buffer(blockSize, 0);
        written += readSome(stream, buffer, 0, blockSize);
        writeBlockOrThrow(*m_device, static_cast<uint32_t>(block), buffer, kPrefix);
        // `written` counts bytes taken from the stream, without the padding, and is reported after
        // the device took the block.
        if (m_listener)
            m_listener->onProgress(static_cast<int32_t>(written), static_cast<int32_t>(totalBytes));
    }
}
