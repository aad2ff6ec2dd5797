#pragma once
// What the remote-programming service of a simulated running device remembers: who it is, the
// firmware it runs (installed), the firmware on trial after an update (pending) and the firmware
// before the last commit (previous). Kept in a state file between runs when asked to.

#include "devsim/requesttally.h"

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// Upload units of the service: pieces of 512 bytes; with the padded-piece firmware each full
// piece travels with 16 trailing bytes that are not part of the file.
constexpr uint32_t kRpuSimBlock = 512;
constexpr uint32_t kRpuSimPiecePadding = 16;
// File kind whose image ends with the length-and-CRC trailer.
constexpr uint8_t kRpuSimTrailerKind = 0;
// Largest file the service takes, so an announcement cannot make it allocate without end.
constexpr uint32_t kRpuSimMaxFileBytes = 64u << 20;
// Most files one firmware (or one batch of uploads) may hold.
constexpr uint32_t kRpuSimMaxFiles = 256;

// How a received file compares with its announcement.
enum class RpuVerdict : uint8_t {
    Incomplete = 0,  // fewer bytes arrived than announced (interrupted or replaced)
    CrcMismatch = 1, // all bytes arrived, CRC-32 differs from the announced one
    Good = 2,        // size and CRC-32 as announced
};
const char* verdictName(RpuVerdict verdict);

// The trailer a kind-0 image ends with: u32 0, data length, 0, CRC-32 of the data, 0 in the
// last 512-byte unit. Other kinds are not checked.
enum class RpuTrailer : uint8_t { NotChecked = 0, Good = 1, Bad = 2 };
const char* trailerName(RpuTrailer trailer);

struct RpuFile {
    std::string name;   // the name field up to its first zero byte (UTF-8 as sent)
    uint8_t medium = 0; // as announced
    uint8_t kind = 0;
    uint32_t announcedSize = 0;
    uint32_t announcedCrc = 0;
    std::vector<uint8_t> bytes; // what arrived (the padding of padded pieces removed)
    uint32_t crc = 0;           // CRC-32 of `bytes` once complete
    RpuVerdict verdict = RpuVerdict::Incomplete;
    RpuTrailer trailer = RpuTrailer::NotChecked;

    bool good() const { return verdict == RpuVerdict::Good; }
    bool operator==(const RpuFile& other) const;
};

// Which firmware the device runs.
enum class RpuBootState : uint8_t {
    Installed = 0, // the committed firmware
    Pending = 1,   // the updated firmware on trial, until flags 0 commit it
};
const char* bootStateName(RpuBootState state);

// Identity answered to the identification request.
struct RpuConfig {
    int32_t model = 0;
    std::string name;
    uint32_t firstWord = 0x00010000; // the leading word of the answer, which the tool does not use
    uint32_t systemType = 0;
    uint32_t versionWord = 0;
    uint16_t subtype = 0;

    // Firmware of the 0x00CB1xxx series above build 0x1C takes every full piece padded to 528 bytes.
    bool padsPieces() const;
    bool operator==(const RpuConfig& other) const;
};

constexpr int kRpuNoFlags = -1;

struct RpuState {
    RpuConfig config;
    std::vector<RpuFile> installed;
    std::vector<RpuFile> pending; // empty unless boot == Pending
    std::vector<RpuFile> previous;
    RpuBootState boot = RpuBootState::Installed;
    int lastFlags = kRpuNoFlags; // the last flags value set, kRpuNoFlags before any
    uint32_t bootCount = 0;      // boots since the state was made
    std::string lastBoot;        // what the last boot did, for people reading a dump
    RequestTally requests;       // what the service received since this state was made

    // The files the device runs now.
    const std::vector<RpuFile>& running() const {
        return boot == RpuBootState::Pending ? pending : installed;
    }
    bool operator==(const RpuState& other) const;
};

// Models with a preset (202 is the default of the command line).
//   202  TolvekS, version word 0x00CA0203
//   203  TolvekS, version word 0x00CB101D: reports subtype 0, takes padded pieces
//   210  TolvekS, version word 0x00CB101C: reports subtype 0, pieces unpadded
//   18   TolvekQ, subtype 2
//   400  Pelkor
// Each runs a factory firmware: "factory.mcu" (kind 0, with its trailer) and "factory.rbf" (kind 1).
std::vector<int> rpuPresetModels();
bool hasRpuPreset(int model);
// Throws std::invalid_argument for a model without a preset.
RpuState makeRpuPreset(int model);

// A kind-0 image as the service expects it: the data zero-padded to 512-byte units, the trailer,
// zero-padded again. The service's own construction, used for factory firmware and in checks.
std::vector<uint8_t> rpuTrailerImage(const std::vector<uint8_t>& data);
// Checks the trailer of a complete kind-0 image.
RpuTrailer checkRpuTrailer(const std::vector<uint8_t>& image);
uint32_t rpuCrc32(const std::vector<uint8_t>& bytes);

// State as bytes and back; decodeRpuState checks every count and length against what is left and
// the limits above, and the closing CRC-32. Throws StateFileException (simstate.h).
std::vector<uint8_t> encodeRpuState(const RpuState& state);
RpuState decodeRpuState(const std::vector<uint8_t>& bytes);
// Written to a temporary file beside `path`, flushed and renamed over it. Throws StateFileException.
void saveRpuStateFile(const RpuState& state, const std::string& path);
RpuState loadRpuStateFile(const std::string& path);

} // namespace devsim
