#pragma once
// The simulator's own readers of the on-device formats (SFS, CodeA, Onefile, the invariants
// chunk stream). They are written apart from the tool's storage and settings code on purpose, so a
// test that checks what the tool wrote is not fooled by a fault mirrored on both sides. Every
// reader takes the medium as untrusted: it never reads past it and reports what it cannot make
// sense of in `problem`.

#include "devsim/simstate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

enum class SimFsKind { None, CodeA, Sfs, Onefile };

const char* fsKindName(SimFsKind kind);
// The file system a medium type selects (CodeA before SFS before Onefile), or None.
SimFsKind fsKindOf(uint32_t mediumType);

struct SimFile {
    uint32_t id = 0; // SFS: (AT block << 16) | entry; 0 for the one file of CodeA and Onefile
    std::string name;
    uint32_t size = 0;
    uint64_t capacity = 0;   // bytes reserved
    int32_t type = 0;        // SFS type byte; 0 for CodeA and Onefile
    uint32_t firstBlock = 0; // where the contents start
    uint32_t blocks = 0;     // SFS: blocks reserved
    uint32_t crc = 0;        // CodeA: the CRC-32 field
    uint32_t time = 0;       // CodeA: the time field
    bool consistent = true;  // the contents lie within the medium (and, for CodeA, match the CRC-32)
};

struct SimListing {
    SimFsKind kind = SimFsKind::None;
    bool valid = false;        // the medium carries a readable file system of that kind
    std::string problem;       // why not, or what is wrong with a file
    uint32_t firstAtBlock = 0; // SFS
    uint32_t lastAtBlock = 0;  // SFS
    uint32_t headerBlock = 0;  // CodeA
    std::vector<SimFile> files;
};

SimListing listMedium(const SimMedium& medium);

// The contents of `file` of a listing of `medium`; empty when its blocks are not all on the medium.
std::optional<std::vector<uint8_t>> readSimFile(const SimMedium& medium, const SimListing& listing,
                                                const SimFile& file);

// ---- invariants ----

struct SimChunk {
    uint32_t tag = 0;
    uint32_t length = 0;
    uint8_t checksum = 0;
    uint8_t version = 0;
    std::vector<uint8_t> payload;
    bool checksumOk = true;
};

struct SimInvariants {
    bool valid = false; // a version chunk first, every chunk whole and its checksum right
    std::string problem;
    std::vector<SimChunk> chunks;
    // Values of the chunks this system knows, as texts ("device_id" -> "0x00123456",
    // "ethernet/mac" -> "00:66:00:12:34:56", "fpga_filename" -> "top.rbf"), in stream order.
    std::vector<std::pair<std::string, std::string>> values;

    // The value text of `key`, the last one when it occurs twice; empty when absent.
    std::string value(const std::string& key) const;
    bool has(const std::string& key) const;
    // The chunks with `tag`, in stream order.
    std::vector<SimChunk> chunksWithTag(uint32_t tag) const;
};

SimInvariants decodeInvariants(const std::vector<uint8_t>& stream);

// Chunk tags this system knows (the four letters in stream order, as a little-endian word).
constexpr uint32_t kTagVersion = 0x53524556;  // "VERS"
constexpr uint32_t kTagDeviceId = 0x20204449; // "ID  "
constexpr uint32_t kTagFpga = 0x41475046;     // "FPGA"
constexpr uint32_t kTagLines = 0x4E4E494C;    // "LINN"
constexpr uint32_t kTagChannels = 0x4E4E4843; // "CHNN"
constexpr uint32_t kTagMac = 0x43414D45;      // "EMAC"
constexpr uint32_t kTagGps = 0x20535047;      // "GPS "

// "56 45 52 53" as "VERS"; unprintable bytes as '.'.
std::string tagText(uint32_t tag);
std::string hexBytes(const std::vector<uint8_t>& bytes, size_t max = SIZE_MAX, char separator = ' ');

} // namespace devsim
