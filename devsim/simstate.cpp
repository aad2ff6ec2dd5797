#include "devsim/simstate.h"

#include "devsim/simcrc.h"
#include "devsim/simfileio.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

#include <algorithm>
#include <utility>

namespace devsim {

using tolvekio::ByteReader;
using tolvekio::ByteWriter;

namespace {

// A list of characters rather than a string literal, so there is no terminating zero and sizeof is
// exactly 8. The size checks and block offsets below rely on that.
const char kMagic[8] = {'T', 'V', 'K', 'D', 'S', 'I', 'M', '\n'};
// Version 2 added the request tally at the end; version 1 files read with an empty one.
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kFormatWithoutTally = 1;
constexpr uint32_t kMaxInfoBytes = 0xFFFF;
constexpr uint32_t kMaxSpeeds = 255;
constexpr uint32_t kMaxMedia = 255; // media are addressed by one byte

void checkMediumShape(uint32_t blockSize, uint32_t blockCount) {
    if (blockSize == 0 && blockCount != 0)
        throw std::invalid_argument("simulated medium: block size 0");
    if (blockSize > kMaxBlockSize)
        throw std::invalid_argument("simulated medium: block size over 65535 bytes");
    if (static_cast<uint64_t>(blockSize) * blockCount > kMaxMediumBytes)
        throw std::invalid_argument("simulated medium: larger than 1 GiB");
}

// True for n == 0 as well.
bool isErased(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == kErasedByte; });
}

// A medium as its state file describes it: its stored blocks are positions in the file's bytes.
struct MediumRecord {
    uint32_t type = 0;
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    std::vector<uint8_t> info;
    // Kept in strictly ascending block order, which decodeState enforces. The offsets count from
    // the start of the whole file, magic included.
    std::vector<std::pair<uint32_t, size_t>> stored; // block number, offset of its bytes
};

} // namespace

// ---- value types ----

SimMedium SimMedium::erased(uint32_t type, uint32_t blockSize, uint32_t blockCount) {
    // Checked before the allocation, so an oversized shape throws without reserving memory.
    checkMediumShape(blockSize, blockCount);
    SimMedium m;
    m.type = type;
    m.blockSize = blockSize;
    m.blockCount = blockCount;
    m.bytes.assign(static_cast<size_t>(blockSize) * blockCount, kErasedByte);
    return m;
}

std::vector<uint8_t> SimMedium::block(uint32_t b) const {
    // Reading past the end gives an empty vector, while setBlock throws for the same block number.
    if (b >= blockCount)
        return {};
    const size_t at = static_cast<size_t>(b) * blockSize;
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + blockSize));
}

void SimMedium::setBlock(uint32_t b, const std::vector<uint8_t>& data) {
    if (b >= blockCount)
        throw std::out_of_range("simulated medium: block beyond the medium");
    const size_t at = static_cast<size_t>(b) * blockSize;
    // Data longer than a block is cut off, and shorter data leaves the rest of the block erased
    // rather than keeping its old content. With 512-byte blocks, 500 bytes of data are followed by
    // 12 erased ones.
    const size_t n = std::min<size_t>(data.size(), blockSize);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n),
              bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + n),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + blockSize), kErasedByte);
}

bool SimMedium::operator==(const SimMedium& o) const {
    return type == o.type && blockSize == o.blockSize && blockCount == o.blockCount && info == o.info &&
           bytes == o.bytes;
}

bool SecureFile::operator==(const SecureFile& o) const {
    return number == o.number && hash == o.hash && key == o.key && iv == o.iv && bytes == o.bytes &&
           blocks == o.blocks && complete == o.complete;
}

bool DeviceConfig::operator==(const DeviceConfig& o) const {
    return model == o.model && name == o.name && systemType == o.systemType && versionWord == o.versionWord &&
           subtype == o.subtype && bootloaderVersion == o.bootloaderVersion &&
           featuresKind == o.featuresKind && features == o.features && speeds == o.speeds &&
           announcedMediaCount == o.announcedMediaCount && secure == o.secure &&
           secureKeyBytes == o.secureKeyBytes && secureIvBytes == o.secureIvBytes &&
           secureHashBytes == o.secureHashBytes;
}

// Between them these comparisons cover every field encodeState writes, the request tally included.
// A field added to one of the types belongs in its comparison, in encodeState and in decodeState.
bool DeviceState::operator==(const DeviceState& o) const {
    return config == o.config && media == o.media && secureFiles == o.secureFiles && requests == o.requests;
}

// ---- encoding ----

std::vector<uint8_t> encodeState(const DeviceState& state) {
    ByteWriter w(1);
    w.writeBytes(std::vector<uint8_t>(kMagic, kMagic + sizeof kMagic));
    w.writeU32(kFormatVersion);

    const DeviceConfig& c = state.config;
    // Cast to unsigned for writing and back to int32_t when read, so a negative value survives: -1
    // travels as 0xFFFFFFFF. The announced media count is treated the same way.
    w.writeU32(static_cast<uint32_t>(c.model));
    writeString(w, c.name);
    w.writeU32(c.systemType);
    w.writeU32(c.versionWord);
    w.writeU16(c.subtype);
    w.writeU32(c.bootloaderVersion);
    w.writeU8(c.featuresKind);
    w.writeU32(c.features);
    w.writeU32(static_cast<uint32_t>(c.speeds.size()));
    for (uint32_t s : c.speeds)
        w.writeU32(s);
    w.writeU32(static_cast<uint32_t>(c.announcedMediaCount));
    w.writeU8(c.secure ? 1 : 0);
    w.writeU32(c.secureKeyBytes);
    w.writeU32(c.secureIvBytes);
    w.writeU32(c.secureHashBytes);

    w.writeU32(static_cast<uint32_t>(state.media.size()));
    for (const SimMedium& m : state.media) {
        w.writeU32(m.type);
        w.writeU32(m.blockSize);
        w.writeU32(m.blockCount);
        writeBlob(w, m.info);
        // Collected first because the count precedes the blocks. A medium of 1000 blocks of 512
        // bytes with 3 written ones takes 3 * (4 + 512) = 1548 bytes here instead of 512000. The
        // ascending order of this loop is what decodeState demands.
        std::vector<uint32_t> stored;
        for (uint32_t b = 0; b < m.blockCount; ++b) {
            // Relies on m.bytes holding exactly blockSize * blockCount bytes.
            if (!isErased(m.bytes.data() + static_cast<size_t>(b) * m.blockSize, m.blockSize))
                stored.push_back(b);
        }
        w.writeU32(static_cast<uint32_t>(stored.size()));
        for (uint32_t b : stored) {
            w.writeU32(b);
            w.writeBytes(m.block(b));
        }
    }

    w.writeU32(static_cast<uint32_t>(state.secureFiles.size()));
    for (const SecureFile& f : state.secureFiles) {
        w.writeU32(f.number);
        writeBlob(w, f.hash);
        writeBlob(w, f.key);
        writeBlob(w, f.iv);
        writeBlob(w, f.bytes);
        w.writeU32(f.blocks);
        w.writeU8(f.complete ? 1 : 0);
    }
    writeTally(w, state.requests);

    std::vector<uint8_t> out = w.bytes();
    const uint32_t crc = crc32Of(out.data(), out.size());
    // Lowest byte first: 0x11223344 is appended as 44 33 22 11. decodeState reassembles it in that
    // order.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

DeviceState decodeState(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < sizeof kMagic + 8 || !std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin()))
        throw StateFileException("state file: not a simulated device's state");
    const size_t body = bytes.size() - 4;
    const uint32_t stored = static_cast<uint32_t>(bytes[body]) | static_cast<uint32_t>(bytes[body + 1]) << 8 |
                            static_cast<uint32_t>(bytes[body + 2]) << 16 |
                            static_cast<uint32_t>(bytes[body + 3]) << 24;
    if (crc32Of(bytes.data(), body) != stored)
        throw StateFileException("state file: damaged (checksum mismatch)");

    ByteReader r(std::vector<uint8_t>(bytes.begin() + sizeof kMagic,
                                      bytes.begin() + static_cast<std::ptrdiff_t>(body)),
                 1);
    DeviceState state;
    std::vector<MediumRecord> records;
    try {
        const uint32_t version = r.readU32();
        if (version != kFormatVersion && version != kFormatWithoutTally)
            throw StateFileException("state file: unknown format version");
        DeviceConfig& c = state.config;
        c.model = static_cast<int32_t>(r.readU32());
        const std::vector<uint8_t> name = readBlob(r, 4096, "the device name");
        c.name.assign(name.begin(), name.end());
        c.systemType = r.readU32();
        c.versionWord = r.readU32();
        c.subtype = r.readU16();
        c.bootloaderVersion = r.readU32();
        c.featuresKind = r.readU8();
        c.features = r.readU32();
        const uint32_t speeds = r.readU32();
        if (speeds > kMaxSpeeds)
            throw StateFileException("state file: too many bit rates");
        for (uint32_t i = 0; i < speeds; ++i)
            c.speeds.push_back(r.readU32());
        c.announcedMediaCount = static_cast<int32_t>(r.readU32());
        c.secure = r.readU8() != 0;
        c.secureKeyBytes = r.readU32();
        c.secureIvBytes = r.readU32();
        c.secureHashBytes = r.readU32();
        if (c.secureKeyBytes > 0xFFFF || c.secureIvBytes > 0xFFFF || c.secureHashBytes > 0xFFFF)
            throw StateFileException("state file: secure field sizes out of range");

        // The media are checked whole before any is allocated: their sizes against the limits and
        // against what the file holds. Their blocks are copied in once the rest has been read too.
        const uint32_t media = r.readU32();
        if (media > kMaxMedia)
            throw StateFileException("state file: too many media");
        uint64_t declaredBytes = 0;
        for (uint32_t i = 0; i < media; ++i) {
            MediumRecord m;
            m.type = r.readU32();
            m.blockSize = r.readU32();
            m.blockCount = r.readU32();
            try {
                checkMediumShape(m.blockSize, m.blockCount);
            } catch (const std::invalid_argument& e) {
                throw StateFileException(std::string("state file: ") + e.what());
            }
            declaredBytes += static_cast<uint64_t>(m.blockSize) * m.blockCount;
            if (declaredBytes > kMaxMediaBytes)
                throw StateFileException("state file: the media are larger than 256 MiB together");
            m.info = readBlob(r, kMaxInfoBytes, "a medium's information");
            const uint32_t blocks = r.readU32();
            if (blocks > m.blockCount)
                throw StateFileException("state file: more stored blocks than the medium has");
            if (static_cast<uint64_t>(blocks) * (4 + static_cast<uint64_t>(m.blockSize)) > r.remaining())
                throw StateFileException("state file: a medium's stored blocks are longer than the file");
            for (uint32_t k = 0; k < blocks; ++k) {
                const uint32_t b = r.readU32();
                if (b >= m.blockCount)
                    throw StateFileException("state file: a stored block lies beyond its medium");
                if (!m.stored.empty() && b <= m.stored.back().first)
                    throw StateFileException(
                        "state file: a medium's stored blocks are out of order or repeated");
                m.stored.emplace_back(b, sizeof kMagic + r.position());
                r.readBytes(m.blockSize);
            }
            records.push_back(std::move(m));
        }

        const uint32_t files = r.readU32();
        for (uint32_t i = 0; i < files; ++i) {
            SecureFile f;
            f.number = r.readU32();
            f.hash = readBlob(r, 0xFFFF, "a secure file's hash");
            f.key = readBlob(r, 0xFFFF, "a secure file's key");
            f.iv = readBlob(r, 0xFFFF, "a secure file's iv");
            f.bytes = readBlob(r, kMaxMediaBytes, "a secure file");
            f.blocks = r.readU32();
            f.complete = r.readU8() != 0;
            state.secureFiles.push_back(std::move(f));
        }
        if (version != kFormatWithoutTally)
            state.requests = readTally(r);
        if (!r.atEnd())
            throw StateFileException("state file: unexpected bytes after the state");
    } catch (const tolvekio::StreamEndException&) {
        throw StateFileException("state file: ends early");
    }
    for (MediumRecord& record : records) {
        SimMedium m = SimMedium::erased(record.type, record.blockSize, record.blockCount);
        m.info = std::move(record.info);
        for (const auto& [block, at] : record.stored)
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), record.blockSize,
                        m.bytes.begin() +
                            static_cast<std::ptrdiff_t>(static_cast<size_t>(block) * record.blockSize));
        state.media.push_back(std::move(m));
    }
    return state;
}

// ---- files ----

void saveStateFile(const DeviceState& state, const std::string& path) {
    // The state is encoded completely before the write begins.
    writeStateBytes(path, encodeState(state));
}

DeviceState loadStateFile(const std::string& path) {
    const std::vector<uint8_t> bytes = readStateBytes(path, 4 * kMaxMediaBytes);
    try {
        return decodeState(bytes);
    } catch (const StateFileException& e) {
        throw StateFileException(path + ": " + e.what());
    }
}

} // namespace devsim
