/*
 * Builds the simulated devices for the supported model numbers. makePreset picks a builder, which
 * fills the configuration through identity and then, for each medium, starts from an erased one,
 * lays it out, records its information and moves it into the device state. File contents come from
 * fixed generators, so equal options give equal devices. InvariantsBuilder produces the chunk
 * stream that the builders store as the SFS file of type 2.
 */
#include "devsim/simpresets.h"

#include "devsim/simfiles.h"
#include "devsim/simlayout.h"

#include "tolvekio/bytewriter.h"

#include <stdexcept>

namespace devsim {

using tolvekio::ByteWriter;

const std::vector<uint32_t> kDefaultSpeeds = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

namespace {

// Type words carry flag bits besides the file-system bit, as the devices' do.
constexpr uint32_t kSfsType = kMediumSfs | 0x0002;
constexpr uint32_t kCodeAType = kMediumCodeA | 0x0001;
constexpr uint32_t kOnefileType = kMediumOnefile | 0x0003;

// Firmware-like contents: a fixed pseudo-random sequence, so presets are the same every run.
std::vector<uint8_t> imageBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // The product wraps modulo 2^32. The + 1 lets seed 0 start from 1, because the xorshift steps
    // below would keep a state of 0 at 0 forever.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return out;
}

std::vector<uint8_t> textBytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// 00 66 and the id's four bytes, most significant first: the shape the tool gives a MAC it makes up.
std::vector<uint8_t> macFor(uint32_t id) {
    return {0x00,
            0x66,
            static_cast<uint8_t>(id >> 24),
            static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id)};
}

DeviceConfig identity(int model, const char* name, uint32_t systemType, uint32_t versionWord,
                      const PresetOptions& options) {
    DeviceConfig c;
    c.model = model;
    c.name = name;
    c.systemType = systemType;
    c.versionWord = versionWord;
    c.subtype = 0;
    c.speeds = options.speeds.empty() ? kDefaultSpeeds : options.speeds;
    return c;
}

// TolvekS family: SFS (invariants), CodeA (the mcu image, header in block 1, data from block 2),
// Onefile (a configuration file).
DeviceState tolvekS(int model, uint32_t systemType, uint32_t versionWord, const PresetOptions& o) {
    DeviceState s;
    s.config = identity(model, "TolvekS", systemType, versionWord, o);

    SimMedium sfs = SimMedium::erased(kSfsType, 512, 8192);
    std::vector<LayoutFile> files;
    if (o.invariants) {
        InvariantsBuilder inv;
        inv.fpgaFilename(o.fpgaFilename.empty() ? "top.rbf" : o.fpgaFilename);
        // The id only serves to derive a MAC here; no device id chunk is written. A given
        // macAddress wins over it, and with neither option set all TolvekS models get the same
        // address, 00 66 00 CA 00 01.
        if (o.mac)
            inv.mac(o.macAddress.empty() ? macFor(o.deviceId.value_or(0x00CA0001)) : o.macAddress);
        files.push_back({"02.invariants", inv.bytes()});
    }
    layoutSfs(sfs, files);
    sfs.info = mediumInfo(sfs);

    SimMedium codeA = SimMedium::erased(kCodeAType, 1024, 2048);
    // 49452 bytes fill 48 blocks of 1024 and 300 bytes of a 49th, so the image ends in a partly
    // used block. The model number is the seed.
    layoutCodeA(codeA, 1, 2, "mcu.bin", imageBytes(48 * 1024 + 300, static_cast<uint32_t>(model)));
    // The argument order is the reverse of layoutCodeA's: first data block 2, then header block 1.
    // Both calls must name the same blocks, or a reader would look for the header in the wrong
    // place.
    codeA.info = mediumInfo(codeA, 2, 1);

    SimMedium onefile = SimMedium::erased(kOnefileType, 256, 512);
    layoutOnefile(onefile, "config.ini",
                  textBytes("[network]\ndhcp=1\nport=5513\n[display]\nbrightness=80\n"));
    onefile.info = mediumInfo(onefile);

    s.media = {std::move(sfs), std::move(codeA), std::move(onefile)};
    return s;
}

// TolvekQ: SFS (invariants with device id and MAC), CodeA (the mcu image right at block 0).
DeviceState tolvekQ(const PresetOptions& o) {
    DeviceState s;
    s.config = identity(18, "TolvekQ", 18, 0x00120207, o);
    // One id serves both the device id chunk and the default MAC, so the two agree: 0x00123456
    // gives 00 66 00 12 34 56.
    const uint32_t id = o.deviceId.value_or(0x00123456);

    SimMedium sfs = SimMedium::erased(kSfsType, 512, 4096);
    std::vector<LayoutFile> files;
    if (o.invariants) {
        InvariantsBuilder inv;
        inv.deviceId(id);
        if (o.mac)
            inv.mac(o.macAddress.empty() ? macFor(id) : o.macAddress);
        files.push_back({"02.invariants", inv.bytes()});
    }
    layoutSfs(sfs, files);
    sfs.info = mediumInfo(sfs);

    SimMedium codeA = SimMedium::erased(kCodeAType, 512, 4096);
    // The header goes into block 0 and the data starts at block 1.
    layoutCodeA(codeA, 0, 1, "q-mcu.bin", imageBytes(20000, 18));
    codeA.info = mediumInfo(codeA, 1, 0);

    s.media = {std::move(sfs), std::move(codeA)};
    return s;
}

// Pelkor: SFS (invariants, the FPGA image), Onefile (a configuration file).
DeviceState pelkor(const PresetOptions& o) {
    DeviceState s;
    s.config = identity(400, "Pelkor", 400, 0x01900103, o);
    // The same name goes into the invariants and onto the SFS file, so the two still match when
    // fpgaFilename is set.
    const std::string fpga = o.fpgaFilename.empty() ? "pelkor.rbf" : o.fpgaFilename;

    SimMedium sfs = SimMedium::erased(kSfsType, 1024, 4096);
    std::vector<LayoutFile> files;
    if (o.invariants) {
        InvariantsBuilder inv;
        inv.deviceId(o.deviceId.value_or(0x00400123)).fpgaFilename(fpga).linesNumber(4);
        files.push_back({"02.invariants", inv.bytes()});
    }
    files.push_back({"01." + fpga, imageBytes(150 * 1024, 400)});
    layoutSfs(sfs, files);
    sfs.info = mediumInfo(sfs);

    SimMedium onefile = SimMedium::erased(kOnefileType, 512, 256);
    layoutOnefile(onefile, "lines.cfg", textBytes("lines=4\nmode=auto\n"));
    onefile.info = mediumInfo(onefile);

    s.media = {std::move(sfs), std::move(onefile)};
    return s;
}

// A secure bootloader: it takes images only through the secure stream; its one medium is an empty SFS.
DeviceState secure(const PresetOptions& o) {
    DeviceState s;
    s.config = identity(kSecureModel, "secure bootloader", kSecureSystemType, 0x00A00100, o);
    s.config.secure = true;
    SimMedium sfs = SimMedium::erased(kSfsType, 512, 1024);
    layoutSfs(sfs, {});
    sfs.info = mediumInfo(sfs);
    s.media = {std::move(sfs)};
    return s;
}

} // namespace

// Must list the same models as the switch in makePreset: hasPreset answers from this list, while
// makePreset throws for a model its switch lacks.
std::vector<int> presetModels() {
    return {202, 203, 210, 18, 400, kSecureModel};
}

bool hasPreset(int model) {
    for (int m : presetModels())
        if (m == model)
            return true;
    return false;
}

// In every preset the upper half of the version word is the model number: 0x00CA is 202, 0x0190 is
// 400.
DeviceState makePreset(int model, const PresetOptions& options) {
    switch (model) {
    case 202:
        return tolvekS(202, 202, 0x00CA0305, options);
    case 203:
        // The 0x00CB1xxx firmware series reports subtype 0; the tool reads it as subtype 1.
        return tolvekS(203, 203, 0x00CB1004, options);
    case 210:
        return tolvekS(210, 210, 0x00D20101, options);
    case 18:
        return tolvekQ(options);
    case 400:
        return pelkor(options);
    case kSecureModel:
        return secure(options);
    default:
        throw std::invalid_argument("simulated device: no preset for model " + std::to_string(model));
    }
}

std::vector<uint8_t> mediumInfo(const SimMedium& m, uint32_t firstDataBlock, uint32_t headerBlock) {
    ByteWriter w(1);
    w.writeU32(m.type);
    w.writeU32(m.blockSize);
    w.writeU32(m.blockCount);
    w.writeU32(firstDataBlock);
    w.writeU32(headerBlock);
    w.writeU32(0);
    return w.bytes();
}

// ---- invariants ----

InvariantsBuilder::InvariantsBuilder() {
    ByteWriter w(1);
    w.writeU32(1);
    chunk(kTagVersion, 1, w.bytes());
}

InvariantsBuilder& InvariantsBuilder::chunk(uint32_t tag, uint8_t version,
                                            const std::vector<uint8_t>& payload,
                                            std::optional<uint8_t> checksum) {
    // The checksum is the payload's byte sum modulo 256: the id 0x00123456 gives 0x12 + 0x34 +
    // 0x56 = 0x9C. Tag, length and version are not covered.
    unsigned sum = 0;
    for (uint8_t b : payload)
        sum += b;
    ByteWriter w(1);
    // Earlier chunks are written first, then the new one: a 12-byte header and the payload, so a
    // four-byte value makes a 16-byte chunk. Chunks therefore stand in the order of the calls.
    w.writeBytes(m_bytes);
    w.writeU32(tag);
    w.writeU32(static_cast<uint32_t>(payload.size()));
    w.writeU8(checksum.value_or(static_cast<uint8_t>(sum)));
    w.writeU8(version);
    w.writeU16(0);
    w.writeBytes(payload);
    m_bytes = w.bytes();
    return *this;
}

InvariantsBuilder& InvariantsBuilder::deviceId(uint32_t id) {
    ByteWriter w(1);
    w.writeU32(id);
    return chunk(kTagDeviceId, 1, w.bytes());
}

InvariantsBuilder& InvariantsBuilder::fpgaFilename(const std::string& name) {
    std::vector<uint8_t> p(name.begin(), name.end());
    // "top.rbf" grows from 7 to 8 bytes, while a name of exactly 8 gets no zero at all. The
    // padding counts in the chunk's length.
    while (p.size() % 4 != 0)
        p.push_back(0);
    return chunk(kTagFpga, 1, p);
}

InvariantsBuilder& InvariantsBuilder::linesNumber(uint32_t lines) {
    ByteWriter w(1);
    w.writeU32(lines);
    return chunk(kTagLines, 1, w.bytes());
}

InvariantsBuilder& InvariantsBuilder::channelsNumber(uint32_t channels) {
    ByteWriter w(1);
    w.writeU32(channels);
    return chunk(kTagChannels, 1, w.bytes());
}

InvariantsBuilder& InvariantsBuilder::mac(const std::vector<uint8_t>& address) {
    std::vector<uint8_t> p = address;
    // A 6-byte address gets two zeros; one longer than 8 bytes is kept whole, not cut.
    while (p.size() < 8)
        p.push_back(0);
    return chunk(kTagMac, 0, p);
}

// Works on a copy, so more chunks can be added after a terminated stream was taken.
std::vector<uint8_t> InvariantsBuilder::bytes(bool terminate) const {
    std::vector<uint8_t> out = m_bytes;
    if (terminate)
        out.insert(out.end(), 4, 0);
    return out;
}

} // namespace devsim
