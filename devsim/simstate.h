#pragma once
// Everything a simulated bootloader remembers: who it is, its media and the secure files it was
// sent. Kept in memory while it runs and, on request, in a state file between runs.

#include "devsim/requesttally.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace devsim {

// Medium type bits that name the file system a medium carries.
constexpr uint32_t kMediumCodeA = 0x20000000;
constexpr uint32_t kMediumSfs = 0x10000000;
constexpr uint32_t kMediumOnefile = 0x04000000;

// Bytes of an erased flash cell: what a fresh or erased medium reads as.
constexpr uint8_t kErasedByte = 0xFF;

// Buffer commands carry 16-bit byte counts, so a block must fit in one of them.
constexpr uint32_t kMaxBlockSize = 0xFFFF;
// Upper bound on one medium's bytes, so a state file cannot make the simulator allocate without end;
// room for a 256 MiB image and its replacement, as the memory benchmark writes them.
constexpr uint64_t kMaxMediumBytes = 1ull << 30;
// Upper bound on the bytes of all media a state file declares together (the presets' devices hold
// a few MiB).
constexpr uint64_t kMaxMediaBytes = 256ull << 20;

// Sentinel of DeviceConfig::announcedMediaCount: announce as many media as there are.
constexpr int32_t kAnnounceActualCount = INT32_MIN;

struct SimMedium {
    uint32_t type = 0;
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    std::vector<uint8_t> info;  // the answer to the medium information request, sent unchanged
    std::vector<uint8_t> bytes; // blockSize * blockCount bytes

    // A medium of erased blocks. Throws std::invalid_argument for sizes out of range.
    static SimMedium erased(uint32_t type, uint32_t blockSize, uint32_t blockCount);

    // Block `b` (a copy); empty when `b` is beyond the medium.
    std::vector<uint8_t> block(uint32_t b) const;
    // Overwrites block `b` with `data`, which is cut or filled with erased bytes to one block.
    // Throws std::out_of_range for a block beyond the medium.
    void setBlock(uint32_t b, const std::vector<uint8_t>& data);
    bool operator==(const SimMedium& other) const;
};

// One file received through the secure upload stream, as the device saw it.
struct SecureFile {
    uint32_t number = 0; // the file number byte of the announcement
    std::vector<uint8_t> hash;
    std::vector<uint8_t> key;
    std::vector<uint8_t> iv;
    std::vector<uint8_t> bytes; // the blocks, concatenated
    uint32_t blocks = 0;        // number of upload blocks received
    bool complete = false;      // closed by an end-of-file request
    bool operator==(const SecureFile& other) const;
};

// The identity and the protocol behaviour of a device.
struct DeviceConfig {
    int32_t model = 0; // the preset model number it was made from (informational)
    std::string name;  // a short description for listings
    uint32_t systemType = 0;
    uint32_t versionWord = 0;
    uint16_t subtype = 0;
    uint32_t bootloaderVersion = 0x00010400; // the first, unlooked-at word of the information answers

    uint8_t featuresKind = 1;
    uint32_t features = 0x40;

    // Bit rates offered by the speed list, in the order sent. Only these are accepted.
    std::vector<uint32_t> speeds;

    // The count field of the media list. kAnnounceActualCount sends the number of media; a larger
    // count makes a short list (only the media that exist follow), a smaller one cuts the list.
    int32_t announcedMediaCount = kAnnounceActualCount;

    // A secure bootloader accepts the secure upload stream (command 0x21); others refuse it.
    bool secure = false;
    // Sizes of the three unprefixed fields of the secure announcement, in the order they come.
    uint32_t secureKeyBytes = 32;
    uint32_t secureIvBytes = 16;
    uint32_t secureHashBytes = 32;

    bool operator==(const DeviceConfig& other) const;
};

struct DeviceState {
    DeviceConfig config;
    std::vector<SimMedium> media;
    std::vector<SecureFile> secureFiles;
    RequestTally requests; // what the device received since this state was made
    bool operator==(const DeviceState& other) const;
};

// A state file that cannot be read or holds something out of range.
class StateFileException : public std::runtime_error {
public:
    explicit StateFileException(const std::string& what) : std::runtime_error(what) {}
};

// The state as bytes, and back. Erased blocks are not stored. decodeState checks every count and
// size against what is left and against the limits above, that each medium's stored blocks come
// in ascending order, and the closing CRC-32; it allocates the media only once the whole file has
// passed.
std::vector<uint8_t> encodeState(const DeviceState& state);
DeviceState decodeState(const std::vector<uint8_t>& bytes);

// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`, so the
// old state stays whole until the new one is. The file is readable by its owner only: it may hold
// the key material of secure files. Throws StateFileException.
void saveStateFile(const DeviceState& state, const std::string& path);
// Throws StateFileException when the file cannot be read or decoded.
DeviceState loadStateFile(const std::string& path);

} // namespace devsim
