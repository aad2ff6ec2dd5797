/*
 * Turns the state of a simulated device into bytes and back, builds the factory presets, and makes
 * and checks the trailer of kind-0 images. Encoding writes the fields in a fixed order and closes
 * with a CRC-32 over all bytes before it. Decoding checks the magic and that CRC first, then reads
 * the fields in the same order, so the two sides have to change together. Saving and loading wrap
 * this pair around the file helpers. The presets get their kind-0 image from the same function
 * whose layout the trailer check expects.
 */
#include "devsim/rpustate.h"

#include "devsim/simcrc.h"
#include "devsim/simfileio.h"
#include "devsim/simstate.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

#include <algorithm>
#include <stdexcept>

namespace devsim {

using tolvekio::ByteReader;
using tolvekio::ByteWriter;

namespace {

// Holds exactly eight characters and no closing zero, so sizeof gives the length that is written
// and compared.
const char kMagic[8] = {'T', 'V', 'K', 'R', 'P', 'U', 'S', '\n'};
// Version 2 added the request tally at the end; version 1 files read with an empty one.
constexpr uint32_t kFormatVersion = 2;
// Still accepted by decodeRpuState; encodeRpuState writes kFormatVersion.
constexpr uint32_t kFormatWithoutTally = 1;
// Stands for kRpuNoFlags in the file. Decoding takes real flags only up to 0xFF, so the two cannot
// collide.
constexpr uint32_t kNoFlagsWord = 0xFFFFFFFF;
constexpr uint32_t kMaxNameBytes = 16;
constexpr uint32_t kMaxTextBytes = 4096;
// Three firmware sets of at most a few large files each; beyond this a file is not ours.
constexpr uint64_t kMaxStateFileBytes = 1ull << 30;

// Built from the iterator range rather than from a C string, so a zero byte inside the text does
// not cut it short.
std::string readString(ByteReader& r, uint64_t limit, const char* what) {
    const std::vector<uint8_t> b = readBlob(r, limit, what);
    return std::string(b.begin(), b.end());
}

// The count goes first, then each file's fields in the order readFiles takes them. An empty list
// is just a count of 0.
void writeFiles(ByteWriter& w, const std::vector<RpuFile>& files) {
    w.writeU32(static_cast<uint32_t>(files.size()));
    for (const RpuFile& f : files) {
        writeString(w, f.name);
        w.writeU8(f.medium);
        w.writeU8(f.kind);
        w.writeU32(f.announcedSize);
        w.writeU32(f.announcedCrc);
        w.writeU32(f.crc);
        w.writeU8(static_cast<uint8_t>(f.verdict));
        w.writeU8(static_cast<uint8_t>(f.trailer));
        writeBlob(w, f.bytes);
    }
}

std::vector<RpuFile> readFiles(ByteReader& r, const char* what) {
    const uint32_t count = r.readU32();
    // Checked before the loop, so a wrong count cannot drive billions of rounds.
    if (count > kRpuSimMaxFiles)
        throw StateFileException(std::string("state file: too many ") + what + " files");
    std::vector<RpuFile> files;
    for (uint32_t i = 0; i < count; ++i) {
        RpuFile f;
        f.name = readString(r, kMaxNameBytes, "a file name");
        f.medium = r.readU8();
        f.kind = r.readU8();
        f.announcedSize = r.readU32();
        f.announcedCrc = r.readU32();
        f.crc = r.readU32();
        // Kept as raw numbers until they pass the range test, since a cast would accept a value no
        // enumerator has. The test relies on the enumerators running from 0 without gaps up to
        // Good and Bad; a new highest one has to be named here.
        const uint8_t verdict = r.readU8();
        const uint8_t trailer = r.readU8();
        if (verdict > static_cast<uint8_t>(RpuVerdict::Good) ||
            trailer > static_cast<uint8_t>(RpuTrailer::Bad))
            throw StateFileException("state file: unknown verdict of a file");
        f.verdict = static_cast<RpuVerdict>(verdict);
        f.trailer = static_cast<RpuTrailer>(trailer);
        f.bytes = readBlob(r, kRpuSimMaxFileBytes, "a file");
        files.push_back(std::move(f));
    }
    return files;
}

// Repeatable filler that depends on the seed. i * 7 repeats after 256 bytes, so i >> 8 shifts each
// following run by one: with seed 202, out[0] is 202, out[1] is 209 and out[256] is 203.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// Describes the bytes as an upload that arrived whole: size and CRC are taken from the bytes
// themselves, so the Good verdict holds by construction.
RpuFile factoryFile(const std::string& name, uint8_t medium, uint8_t kind, std::vector<uint8_t> bytes) {
    RpuFile f;
    f.name = name;
    f.medium = medium;
    f.kind = kind;
    f.bytes = std::move(bytes);
    // Reads f.bytes, because the parameter has been moved from by now.
    f.announcedSize = static_cast<uint32_t>(f.bytes.size());
    f.crc = f.announcedCrc = rpuCrc32(f.bytes);
    f.verdict = RpuVerdict::Good;
    f.trailer = kind == kRpuSimTrailerKind ? checkRpuTrailer(f.bytes) : RpuTrailer::NotChecked;
    return f;
}

// Sizes that are already a multiple of the block, 0 included, stay as they are; 3000 becomes (5 +
// 1) * 512 = 3072.
void padToBlock(std::vector<uint8_t>& bytes) {
    if (bytes.size() % kRpuSimBlock != 0)
        bytes.resize((bytes.size() / kRpuSimBlock + 1) * kRpuSimBlock, 0);
}

// Low byte first. The caller has to make sure that four bytes exist at `at`, as the index is not
// checked. Each byte is widened before its shift, since a promoted int could overflow when shifted
// by 24.
uint32_t le32(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

} // namespace

const char* verdictName(RpuVerdict verdict) {
    switch (verdict) {
    case RpuVerdict::Incomplete:
        return "incomplete";
    case RpuVerdict::CrcMismatch:
        return "CRC mismatch";
    case RpuVerdict::Good:
        return "CRC ok";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "?";
}

const char* trailerName(RpuTrailer trailer) {
    switch (trailer) {
    case RpuTrailer::NotChecked:
        return "-";
    case RpuTrailer::Good:
        return "trailer ok";
    case RpuTrailer::Bad:
        return "trailer bad";
    }
    return "?";
}

const char* bootStateName(RpuBootState state) {
    return state == RpuBootState::Pending ? "pending (new firmware on trial)" : "installed";
}

// Compares the stored CRC and both verdicts as well as the contents. A new field has to be added
// here too, or files differing in it count as equal.
bool RpuFile::operator==(const RpuFile& o) const {
    return name == o.name && medium == o.medium && kind == o.kind && announcedSize == o.announcedSize &&
           announcedCrc == o.announcedCrc && bytes == o.bytes && crc == o.crc && verdict == o.verdict &&
           trailer == o.trailer;
}

// The upper 20 bits of the word pick the series and the lower 12 are the build. 0x00CB101D gives
// build 0x1D and pads; 0x00CB101C sits on the limit and does not; 0x00CA0203 fails the series
// test.
bool RpuConfig::padsPieces() const {
    return (versionWord & 0xFFFFF000) == 0x00CB1000 && (versionWord & 0xFFF) > 0x1C;
}

bool RpuConfig::operator==(const RpuConfig& o) const {
    return model == o.model && name == o.name && firstWord == o.firstWord && systemType == o.systemType &&
           versionWord == o.versionWord && subtype == o.subtype;
}

// Covers the request tally and the boot note too, so two states running the same firmware can
// still differ.
bool RpuState::operator==(const RpuState& o) const {
    return config == o.config && installed == o.installed && pending == o.pending && previous == o.previous &&
           boot == o.boot && lastFlags == o.lastFlags && bootCount == o.bootCount && lastBoot == o.lastBoot &&
           requests == o.requests;
}

uint32_t rpuCrc32(const std::vector<uint8_t>& bytes) {
    return crc32Of(bytes);
}

// For 3000 bytes the data is padded to 3072, the 20 trailer bytes follow at 3072, and the second
// padding brings the image to 3584. Empty data gives a single unit that holds just the trailer.
std::vector<uint8_t> rpuTrailerImage(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> image = data;
    padToBlock(image);
    // Worked out before anything is appended, so both the length and the CRC cover the padded data
    // (3072, not 3000) and leave out the trailer.
    const uint32_t words[5] = {0, static_cast<uint32_t>(image.size()), 0, rpuCrc32(image), 0};
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(w >> (8 * i)));
    padToBlock(image);
    return image;
}

RpuTrailer checkRpuTrailer(const std::vector<uint8_t>& image) {
    // The trailer opens the last unit; everything after its 20 bytes is zero.
    if (image.size() < kRpuSimBlock || image.size() % kRpuSimBlock != 0)
        return RpuTrailer::Bad;
    // Cannot wrap, as the size test above ensures at least one whole unit. This offset is also the
    // data length the trailer must state, 3072 in an image of 3584 bytes.
    const size_t at = image.size() - kRpuSimBlock;
    if (le32(image, at) != 0 || le32(image, at + 4) != at || le32(image, at + 8) != 0 ||
        le32(image, at + 16) != 0)
        return RpuTrailer::Bad;
    if (!std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at + 20), image.end(),
                     [](uint8_t b) { return b == 0; }))
        return RpuTrailer::Bad;
    // Everything before the last unit, zero padding included, just as rpuTrailerImage computed its
    // CRC.
    const std::vector<uint8_t> data(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at));
    return le32(image, at + 12) == rpuCrc32(data) ? RpuTrailer::Good : RpuTrailer::Bad;
}

// Has to match the cases in makeRpuPreset: a model listed here without a case would pass
// hasRpuPreset and then throw.
std::vector<int> rpuPresetModels() {
    return {202, 203, 210, 18, 400};
}

bool hasRpuPreset(int model) {
    const std::vector<int> models = rpuPresetModels();
    return std::find(models.begin(), models.end(), model) != models.end();
}

RpuState makeRpuPreset(int model) {
    RpuState s;
    RpuConfig& c = s.config;
    c.model = model;
    // The cases set what differs between models; subtype stays 0 unless a case gives it.
    switch (model) {
    case 202:
        c.name = "TolvekS 202";
        c.systemType = 202;
        c.versionWord = 0x00CA0203;
        break;
    case 203:
        c.name = "TolvekS 203, padded pieces";
        c.systemType = 203;
        c.versionWord = 0x00CB101D;
        break;
    case 210:
        c.name = "TolvekS 210";
        c.systemType = 210;
        c.versionWord = 0x00CB101C;
        break;
    case 18:
        c.name = "TolvekQ";
        c.systemType = 18;
        c.versionWord = 0x00120105;
        c.subtype = 2;
        break;
    case 400:
        c.name = "Pelkor";
        c.systemType = 400;
        c.versionWord = 0x01900001;
        break;
    default:
        throw std::invalid_argument("no remote-programming preset for model " + std::to_string(model));
    }
    // Keeps the low byte of the model, so 400 gives 144. The second file uses the next seed, which
    // makes its contents differ from the first.
    const uint8_t seed = static_cast<uint8_t>(model);
    s.installed.push_back(factoryFile("factory.mcu", 0, 0, rpuTrailerImage(pattern(3000, seed))));
    // 2048 bytes are exactly four units. Kind 1 carries no trailer, so factoryFile marks it
    // NotChecked.
    s.installed.push_back(factoryFile("factory.rbf", 1, 1, pattern(2048, static_cast<uint8_t>(seed + 1))));
    s.lastBoot = "factory state";
    return s;
}

std::vector<uint8_t> encodeRpuState(const RpuState& s) {
    ByteWriter w(1);
    w.writeBytes(std::vector<uint8_t>(kMagic, kMagic + sizeof kMagic));
    w.writeU32(kFormatVersion);
    w.writeU32(static_cast<uint32_t>(s.config.model));
    writeString(w, s.config.name);
    w.writeU32(s.config.firstWord);
    w.writeU32(s.config.systemType);
    w.writeU32(s.config.versionWord);
    w.writeU16(s.config.subtype);
    w.writeU8(static_cast<uint8_t>(s.boot));
    w.writeU32(s.lastFlags == kRpuNoFlags ? kNoFlagsWord : static_cast<uint32_t>(s.lastFlags));
    w.writeU32(s.bootCount);
    writeString(w, s.lastBoot);
    writeFiles(w, s.installed);
    writeFiles(w, s.pending);
    writeFiles(w, s.previous);
    writeTally(w, s.requests);
    std::vector<uint8_t> bytes = w.bytes();
    // Taken before its own four bytes are added, and covers the magic and version too. It is
    // appended low byte first, as le32 reads it.
    const uint32_t crc = rpuCrc32(bytes);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return bytes;
}

RpuState decodeRpuState(const std::vector<uint8_t>& bytes) {
    // The size test comes first: with at least 12 bytes, both the magic comparison and the cut of
    // the last four stay in range.
    if (bytes.size() < sizeof kMagic + 4 || !std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin()))
        throw StateFileException("not a remote-programming state file");
    const std::vector<uint8_t> body(bytes.begin(), bytes.end() - 4);
    // Done before any field is read, so a damaged file is reported as damaged and not as an odd
    // field value.
    if (le32(bytes, bytes.size() - 4) != rpuCrc32(body))
        throw StateFileException("state file: checksum mismatch (damaged file)");
    ByteReader r(body, 1);
    try {
        // Already compared above; this just moves the reader on to the version.
        r.readBytes(sizeof kMagic);
        const uint32_t version = r.readU32();
        if (version != kFormatVersion && version != kFormatWithoutTally)
            throw StateFileException("state file: unknown format version");
        RpuState s;
        s.config.model = static_cast<int32_t>(r.readU32());
        s.config.name = readString(r, kMaxTextBytes, "the model name");
        s.config.firstWord = r.readU32();
        s.config.systemType = r.readU32();
        s.config.versionWord = r.readU32();
        s.config.subtype = r.readU16();
        const uint8_t boot = r.readU8();
        if (boot > static_cast<uint8_t>(RpuBootState::Pending))
            throw StateFileException("state file: unknown boot state");
        s.boot = static_cast<RpuBootState>(boot);
        const uint32_t flags = r.readU32();
        if (flags != kNoFlagsWord && flags > 0xFF)
            throw StateFileException("state file: flags out of range");
        s.lastFlags = flags == kNoFlagsWord ? kRpuNoFlags : static_cast<int>(flags);
        s.bootCount = r.readU32();
        s.lastBoot = readString(r, kMaxTextBytes, "the boot note");
        s.installed = readFiles(r, "installed");
        s.pending = readFiles(r, "pending");
        s.previous = readFiles(r, "previous");
        // A version 1 file ends after the previous files, so its tally keeps the default.
        if (version != kFormatWithoutTally)
            s.requests = readTally(r);
        // Leftover bytes under a matching CRC mean the writer used another layout, so they are
        // refused.
        if (!r.atEnd())
            throw StateFileException("state file: unexpected bytes at the end");
        return s;
    } catch (const tolvekio::StreamEndException&) {
        // Running out of data becomes a StateFileException, the type the other decoding checks
        // here throw.
        throw StateFileException("state file: ends too early");
    }
}

void saveRpuStateFile(const RpuState& state, const std::string& path) {
    writeStateBytes(path, encodeRpuState(state));
}

RpuState loadRpuStateFile(const std::string& path) {
    // Outside the try block, so errors from reading pass on unchanged; the path is put in front of
    // decoding errors, which do not know it.
    const std::vector<uint8_t> bytes = readStateBytes(path, kMaxStateFileBytes);
    try {
        return decodeRpuState(bytes);
    } catch (const StateFileException& e) {
        throw StateFileException(path + ": " + e.what());
    }
}

} // namespace devsim
