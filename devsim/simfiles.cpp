/*
 * Turns the raw bytes of a simulated medium into a list of files, and a settings stream into
 * chunks and named texts. listMedium picks one of three format readers from the medium's type, and
 * that reader fills a SimListing with files and problems. readSimFile then needs the same medium
 * and listing to cut out a file's contents. decodeInvariants stands apart from the media and works
 * on a plain byte vector. Multi-byte numbers are little-endian throughout and go through u32At.
 */
#include "devsim/simfiles.h"

#include "devsim/simcrc.h"

#include <algorithm>
#include <cstdio>

namespace devsim {

namespace {

constexpr uint8_t kSfsSignature = 0x55;
constexpr uint8_t kSfsVersion = 1;
constexpr uint32_t kSfsEntryBytes = 32;
constexpr uint32_t kAtBlockLimit = 0x10000; // AT block numbers live in the upper 16 bits of an id
constexpr uint32_t kCodeAHeaderBytes = 52;
// A size field of all ones means that no file is stored; CodeA and Onefile share this mark.
constexpr uint32_t kNoImage = 0xFFFFFFFF;
constexpr uint32_t kOnefileHeaderBytes = 32;

// Little-endian word: 78 56 34 12 gives 0x12345678. Past the end it gives 0 instead of failing, so
// callers check the length first wherever 0 would be taken for a real value.
uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size())
        return 0;
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Bytes [at, at + n) up to the first zero byte, as text.
std::string nameAt(const std::vector<uint8_t>& b, size_t at, size_t n) {
    std::string out;
    for (size_t i = at; i < at + n && i < b.size() && b[i] != 0; ++i)
        out.push_back(static_cast<char>(b[i]));
    return out;
}

// Rounds up: 1000 bytes in blocks of 512 give 1511 / 512 = 2. The block size must not be 0, which
// both callers rule out with their header size checks.
uint64_t blocksFor(uint64_t bytes, uint32_t blockSize) {
    return (bytes + blockSize - 1) / blockSize;
}

void addProblem(SimListing& l, const std::string& text) {
    if (!l.problem.empty())
        l.problem += "; ";
    l.problem += text;
}

void listSfs(const SimMedium& m, SimListing& l) {
    const std::vector<uint8_t> head = m.block(0);
    if (head.size() < 16) {
        l.problem = "medium too small for an SFS header";
        return;
    }
    // Stored before the checks below, so a listing refused for its signature or version still
    // shows the boundaries it read.
    l.firstAtBlock = u32At(head, 8);
    l.lastAtBlock = u32At(head, 12);
    if (head[0] != kSfsSignature) {
        l.problem = "invalid signature";
        return;
    }
    if (head[1] != kSfsVersion) {
        l.problem = "invalid version";
        return;
    }
    // Block 0 holds the header, so the table cannot start there. The upper limit keeps a << 16
    // within the 32 bits of a file id.
    if (l.firstAtBlock > l.lastAtBlock || l.firstAtBlock == 0 || l.lastAtBlock >= m.blockCount ||
        l.lastAtBlock >= kAtBlockLimit) {
        l.problem = "inconsistent AT boundaries";
        return;
    }
    l.valid = true;
    // 512-byte blocks hold 512 / 32 = 16 entries.
    const uint32_t perBlock = m.blockSize / kSfsEntryBytes;
    for (uint32_t a = l.firstAtBlock; a <= l.lastAtBlock; ++a) {
        const std::vector<uint8_t> at = m.block(a);
        for (uint32_t i = 0; i < perBlock; ++i) {
            const size_t e = static_cast<size_t>(i) * kSfsEntryBytes;
            const uint8_t type = at[e];
            // These two type bytes mark a slot without a file. The slot still counts in i, so the
            // ids of later entries do not shift.
            if (type == 0x00 || type == 0xFF)
                continue;
            SimFile f;
            // Entry 3 of AT block 1 becomes 0x00010003.
            f.id = a << 16 | i;
            f.type = type;
            f.name = nameAt(at, e + 1, 15);
            f.firstBlock = u32At(at, e + 16);
            f.blocks = u32At(at, e + 20);
            f.size = u32At(at, e + 24);
            f.capacity = static_cast<uint64_t>(f.blocks) * m.blockSize;
            // Summed in 64 bits, as a damaged entry with a start near the 32-bit limit would
            // otherwise wrap round and seem to fit.
            const uint64_t end = static_cast<uint64_t>(f.firstBlock) + f.blocks;
            if (f.blocks != 0 && (f.firstBlock <= l.lastAtBlock || end > m.blockCount)) {
                f.consistent = false;
                addProblem(l, "\"" + f.name + "\" lies outside the data area");
            }
            // An entry with no blocks has capacity 0, so any size above 0 is reported here
            // although the range check above skips it.
            if (f.size > f.capacity) {
                f.consistent = false;
                addProblem(l, "\"" + f.name + "\" is larger than its reservation");
            }
            // Inconsistent files are listed too; the flag and the problem text carry the verdict,
            // and the listing stays valid.
            l.files.push_back(f);
        }
    }
    // Reservations must not share blocks: a file written into another's run destroys it.
    for (size_t x = 0; x < l.files.size(); ++x) {
        for (size_t y = x + 1; y < l.files.size(); ++y) {
            SimFile& a = l.files[x];
            SimFile& b = l.files[y];
            if (a.blocks == 0 || b.blocks == 0)
                continue;
            const uint64_t aEnd = static_cast<uint64_t>(a.firstBlock) + a.blocks;
            const uint64_t bEnd = static_cast<uint64_t>(b.firstBlock) + b.blocks;
            // The ends are exclusive, so neighbours may touch: blocks 10 to 13 and a run starting
            // at 14 do not overlap, since 14 < 14 is false.
            if (a.firstBlock < bEnd && b.firstBlock < aEnd) {
                a.consistent = b.consistent = false;
                addProblem(l, "\"" + a.name + "\" and \"" + b.name + "\" overlap");
            }
        }
    }
}

void listCodeA(const SimMedium& m, SimListing& l) {
    if (m.info.size() < 20) {
        l.problem = "no medium information giving the header block";
        return;
    }
    l.headerBlock = u32At(m.info, 16);
    const uint32_t first = u32At(m.info, 12);
    // The block size check guarantees that the last header field read, the time at offset 48, lies
    // whole within the block.
    if (l.headerBlock >= m.blockCount || first >= m.blockCount || m.blockSize < kCodeAHeaderBytes) {
        l.problem = "header or data block beyond the medium";
        return;
    }
    // Set before the image is looked at: a medium without an image is a valid, empty listing, and
    // a bad image marks the file and not the medium.
    l.valid = true;
    const std::vector<uint8_t> head = m.block(l.headerBlock);
    const uint32_t size = u32At(head, 4);
    if (size == kNoImage)
        return;
    SimFile f;
    f.name = nameAt(head, 16, 32);
    f.size = size;
    f.crc = u32At(head, 12);
    f.time = u32At(head, 48);
    f.firstBlock = first;
    f.blocks = static_cast<uint32_t>(blocksFor(size, m.blockSize));
    f.capacity = static_cast<uint64_t>(m.blockCount - first) * m.blockSize;
    // The size test has to come first, because crc32Of walks a raw pointer and knows no bound of
    // its own.
    if (size > f.capacity) {
        f.consistent = false;
        addProblem(l, "image runs past the medium");
    } else if (crc32Of(m.bytes.data() + static_cast<size_t>(first) * m.blockSize, size) != f.crc) {
        f.consistent = false;
        addProblem(l, "image does not match its CRC-32");
    }
    // With first = 2 and 3 blocks the image covers blocks 2 to 4, so a header block of 4 is
    // reported and one of 5 is not.
    if (l.headerBlock >= first && l.headerBlock < first + static_cast<uint64_t>(f.blocks)) {
        f.consistent = false;
        addProblem(l, "image overlaps its header block");
    }
    l.files.push_back(f);
}

void listOnefile(const SimMedium& m, SimListing& l) {
    if (m.blockCount == 0 || m.blockSize < kOnefileHeaderBytes) {
        l.problem = "medium too small for a Onefile header";
        return;
    }
    const std::vector<uint8_t> head = m.block(0);
    unsigned sum = 0;
    for (uint32_t i = 0; i < kOnefileHeaderBytes; ++i)
        sum += head[i];
    // The 32 header bytes, checksum included, must sum to 0 modulo 256. A header of all 0xFF sums
    // to 0x1FE0 and fails here, so such a medium is reported as invalid and not as empty.
    if ((sum & 0xFF) != 0) {
        l.problem = "header checksum";
        return;
    }
    l.valid = true;
    const uint32_t size = u32At(head, 16);
    if (size == 0 || size == kNoImage)
        return;
    SimFile f;
    f.name = nameAt(head, 1, 15);
    f.size = size;
    f.capacity = u32At(head, 20);
    f.firstBlock = 0;
    // The header shares the first block with the contents and counts towards the blocks: a
    // 500-byte file needs 532 bytes, hence two blocks of 512.
    f.blocks = static_cast<uint32_t>(
        std::min<uint64_t>(blocksFor(size + uint64_t{kOnefileHeaderBytes}, m.blockSize), UINT32_MAX));
    if (static_cast<uint64_t>(size) + kOnefileHeaderBytes > m.bytes.size()) {
        f.consistent = false;
        addProblem(l, "file runs past the medium");
    }
    l.files.push_back(f);
}

} // namespace

const char* fsKindName(SimFsKind kind) {
    switch (kind) {
    case SimFsKind::CodeA:
        return "CodeA";
    case SimFsKind::Sfs:
        return "SFS";
    case SimFsKind::Onefile:
        return "Onefile";
    case SimFsKind::None:
        break;
    }
    return "none";
}

SimFsKind fsKindOf(uint32_t type) {
    if (type & kMediumCodeA)
        return SimFsKind::CodeA;
    if (type & kMediumSfs)
        return SimFsKind::Sfs;
    if (type & kMediumOnefile)
        return SimFsKind::Onefile;
    return SimFsKind::None;
}

// A type with no known file system leaves valid false and problem empty, while a valid listing can
// carry a problem about one of its files. Callers must therefore test valid and not judge by
// problem.
SimListing listMedium(const SimMedium& medium) {
    SimListing l;
    l.kind = fsKindOf(medium.type);
    switch (l.kind) {
    case SimFsKind::CodeA:
        listCodeA(medium, l);
        break;
    case SimFsKind::Sfs:
        listSfs(medium, l);
        break;
    case SimFsKind::Onefile:
        listOnefile(medium, l);
        break;
    case SimFsKind::None:
        break;
    }
    return l;
}

// Takes just the kind from the listing and checks the range against the medium's bytes again. The
// consistent flag is not consulted, so a file with a wrong CRC-32 or an overlap can still be read.
std::optional<std::vector<uint8_t>> readSimFile(const SimMedium& m, const SimListing& l, const SimFile& f) {
    const size_t bs = m.blockSize;
    switch (l.kind) {
    case SimFsKind::Sfs:
    case SimFsKind::CodeA: {
        const uint64_t start = static_cast<uint64_t>(f.firstBlock) * bs;
        if (start + f.size > m.bytes.size())
            return std::nullopt;
        return std::vector<uint8_t>(m.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                    m.bytes.begin() + static_cast<std::ptrdiff_t>(start + f.size));
    }
    case SimFsKind::Onefile: {
        // The contents start behind the header and run on through the following blocks.
        if (static_cast<uint64_t>(f.size) + kOnefileHeaderBytes > m.bytes.size())
            return std::nullopt;
        return std::vector<uint8_t>(m.bytes.begin() + kOnefileHeaderBytes,
                                    m.bytes.begin() + kOnefileHeaderBytes +
                                        static_cast<std::ptrdiff_t>(f.size));
    }
    case SimFsKind::None:
        break;
    }
    return std::nullopt;
}

// ---- invariants ----

std::string SimInvariants::value(const std::string& key) const {
    std::string out;
    for (const auto& kv : values)
        if (kv.first == key)
            out = kv.second;
    return out;
}

// Tells an absent key from an empty text, which value() cannot: an FPGA chunk without payload
// stores an empty fpga_filename.
bool SimInvariants::has(const std::string& key) const {
    return std::any_of(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<SimChunk> SimInvariants::chunksWithTag(uint32_t tag) const {
    std::vector<SimChunk> out;
    for (const SimChunk& c : chunks)
        if (c.tag == tag)
            out.push_back(c);
    return out;
}

std::string tagText(uint32_t tag) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, so 0x20535047 reads "GPS ". Bytes from 0x80 up fail the test below
        // whether char is signed or not.
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        out.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return out;
}

std::string hexBytes(const std::vector<uint8_t>& bytes, size_t max, char separator) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        if (i != 0 && separator != '\0')
            out.push_back(separator);
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    // Marks a cut: three bytes with max 2 end in " ...".
    if (bytes.size() > max)
        out += " ...";
    return out;
}

// Stops at the first fault and leaves valid false, but keeps the chunks and values decoded up to
// there, so a caller can show how far the stream made sense.
SimInvariants decodeInvariants(const std::vector<uint8_t>& s) {
    SimInvariants inv;
    size_t at = 0;
    char buf[32];
    while (at < s.size()) {
        // Four bytes suffice at this point, because a terminating tag may end the stream without
        // the rest of a header. The full 12 bytes are demanded once the tag is known not to be
        // zero.
        if (s.size() - at < 4) {
            inv.problem = "stream ends inside a chunk header";
            return inv;
        }
        SimChunk c;
        c.tag = u32At(s, at);
        if (c.tag == 0)
            break; // a terminating zero tag
        if (s.size() - at < 12) {
            inv.problem = "stream ends inside a chunk header";
            return inv;
        }
        c.length = u32At(s, at + 4);
        c.checksum = s[at + 8];
        c.version = s[at + 9];
        at += 12;
        // A length of 0, or one with its top bit set, carries no payload.
        if (static_cast<int32_t>(c.length) > 0) {
            // Compared with what is left instead of adding to at, so a huge length cannot overflow
            // the sum.
            if (c.length > s.size() - at) {
                inv.problem = "stream ends inside the payload of " + tagText(c.tag);
                return inv;
            }
            c.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(at),
                             s.begin() + static_cast<std::ptrdiff_t>(at + c.length));
            at += c.length;
            unsigned sum = 0;
            for (uint8_t b : c.payload)
                sum += b;
            // The low byte of the payload's sum: 01 02 needs checksum 03. Without a payload this
            // is skipped, checksumOk stays true and the checksum byte is not compared.
            c.checksumOk = (sum & 0xFF) == c.checksum;
        }
        // Tested before the chunk is stored, so a stream refused here has no chunks.
        if (inv.chunks.empty() && c.tag != kTagVersion) {
            inv.problem = "first chunk is " + tagText(c.tag) + ", not VERS";
            return inv;
        }
        // The faulty chunk is kept for inspection, but returning before the switch keeps its
        // payload out of values.
        if (!c.checksumOk) {
            inv.problem = "checksum of " + tagText(c.tag) + " is wrong";
            inv.chunks.push_back(c);
            return inv;
        }
        const std::vector<uint8_t>& p = c.payload;
        switch (c.tag) {
        case kTagDeviceId:
            // A payload too short for its value adds no value and is no fault; the chunk itself is
            // still stored.
            if (p.size() >= 4) {
                std::snprintf(buf, sizeof buf, "0x%08x", u32At(p, 0));
                inv.values.emplace_back("device_id", buf);
            }
            break;
        case kTagLines:
        case kTagChannels:
            if (p.size() >= 4)
                inv.values.emplace_back(c.tag == kTagLines ? "lines_number" : "channels_number",
                                        std::to_string(u32At(p, 0)));
            break;
        case kTagFpga:
            inv.values.emplace_back("fpga_filename", nameAt(p, 0, p.size()));
            break;
        case kTagMac:
            if (p.size() >= 6)
                inv.values.emplace_back(
                    "ethernet/mac", hexBytes(std::vector<uint8_t>(p.begin(), p.begin() + 6), SIZE_MAX, ':'));
            break;
        case kTagGps:
            // Signed, so FF FF FF FF becomes "-1".
            if (p.size() >= 4)
                inv.values.emplace_back("gps/source", std::to_string(static_cast<int32_t>(u32At(p, 0))));
            break;
        default:
            break;
        }
        // The move must come after the switch, since p refers to this chunk's payload.
        inv.chunks.push_back(std::move(c));
    }
    // Also reached when the stream opens with the terminating tag.
    if (inv.chunks.empty()) {
        inv.problem = "empty stream";
        return inv;
    }
    inv.valid = true;
    return inv;
}

} // namespace devsim
