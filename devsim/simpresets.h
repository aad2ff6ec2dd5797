#pragma once
// Devices laid out like real units of each model, and the pieces to build others: the invariants
// chunk stream and the medium information record.
//
// Models:
//   202, 203, 210  TolvekS: SFS (invariants with "fpga_filename" and a 6-byte "ethernet/mac",
//                  an mcu file), CodeA (an application image), Onefile (a configuration file).
//                  203 reports a version word of the 0x00CB1xxx series with subtype 0.
//   18             TolvekQ: SFS (invariants with "device_id" and "ethernet/mac", an mcu file),
//                  CodeA (an application image).
//   400            Pelkor: SFS (invariants with "device_id", "fpga_filename" and "lines_number",
//                  an fpga file), Onefile (a configuration file).
//   160            a secure bootloader (system type 0xA0): one empty SFS; it records the files
//                  sent through the secure stream.

#include "devsim/simstate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct PresetOptions {
    bool invariants = true;           // the SFS holds an "invariants" file
    bool mac = true;                  // ... with an "ethernet/mac" chunk, for models that keep one
    std::optional<uint32_t> deviceId; // "device_id" for models that keep one (default per model)
    std::vector<uint8_t> macAddress;  // default derived from the device id: 00 66 <id bytes>
    std::string fpgaFilename;         // default per model
    std::vector<uint32_t> speeds;     // default kDefaultSpeeds
};

// The default speed list; the last entry is the one a tool takes.
extern const std::vector<uint32_t> kDefaultSpeeds;

constexpr int kSecureModel = 160;
constexpr uint32_t kSecureSystemType = 0xA0;

std::vector<int> presetModels();
bool hasPreset(int model);
// Throws std::invalid_argument for a model without a preset.
DeviceState makePreset(int model, const PresetOptions& options = PresetOptions());

// The medium information a device reports: u32 type, block size, block count, first data block,
// header block, then a zero word. CodeA readers take the header block at bytes 16-19 and the first
// data block at bytes 12-15.
std::vector<uint8_t> mediumInfo(const SimMedium& medium, uint32_t firstDataBlock = 0,
                                uint32_t headerBlock = 0);

// Builds an invariants chunk stream. Starts with the version chunk.
class InvariantsBuilder {
public:
    InvariantsBuilder();
    // A chunk with any payload; `checksum` replaces the right one (to build damaged streams).
    InvariantsBuilder& chunk(uint32_t tag, uint8_t version, const std::vector<uint8_t>& payload,
                             std::optional<uint8_t> checksum = std::nullopt);
    InvariantsBuilder& deviceId(uint32_t id);                    // "ID  ", version 1
    InvariantsBuilder& fpgaFilename(const std::string& name);    // "FPGA", version 1, zero-padded to 4
    InvariantsBuilder& linesNumber(uint32_t lines);              // "LINN", version 1
    InvariantsBuilder& channelsNumber(uint32_t channels);        // "CHNN", version 1
    InvariantsBuilder& mac(const std::vector<uint8_t>& address); // "EMAC", version 0, padded to 8
    // The stream; `terminate` appends a zero tag (four zero bytes).
    std::vector<uint8_t> bytes(bool terminate = false) const;

private:
    std::vector<uint8_t> m_bytes;
};

} // namespace devsim
