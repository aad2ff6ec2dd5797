#pragma once
// A device in bootloader mode: answers the bootloader command set (identification, media,
// speed, buffer and medium commands, the secure upload stream) the way the devices do, from a
// DeviceState held in memory. Serve it with SimServer (TCP, pseudo-terminal, in process).
//
//   auto device = devsim::BootloaderSim::preset(202);
//   devsim::SimServer server(device);
//   auto line = server.connectInProcess();             // or server.listenTcp("127.0.0.1", 0)
//   ... talk to it ...
//   device->listing(0).files;                          // what the tool left on medium 0
//
// Every public operation is thread-safe: a test may inspect the device while a server thread
// answers requests.

#include "devsim/simfiles.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "devsim/simstate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// Command bytes and sub-commands of the bootloader.
constexpr uint8_t kCmdBuffer = 0x03;
constexpr uint8_t kCmdSecure = 0x21;
constexpr uint8_t kCmdSpeed = 0x3C;
constexpr uint8_t kCmdInfo = 0x3F;

constexpr uint8_t kInfoFeatures = 0x01;
constexpr uint8_t kInfoMediaList = 0x02;
constexpr uint8_t kInfoMedium = 0x03;
constexpr uint8_t kInfoIdentification = 0x04;
constexpr uint8_t kSpeedList = 0x01;
constexpr uint8_t kSpeedSet = 0x02;
constexpr uint8_t kBufferWrite = 0x01;
constexpr uint8_t kBufferRead = 0x02;
constexpr uint8_t kBufferStore = 0x03;
constexpr uint8_t kBufferLoad = 0x04;
constexpr uint8_t kMediumErase = 0x05;
constexpr uint8_t kSecureStart = 0x02;
constexpr uint8_t kSecureBlock = 0x03;
constexpr uint8_t kSecureEnd = 0x04;

// A refusal answers with refusalCommandFor(the request's command) (simframing.h), and one payload
// byte saying why.
enum RefusalReason : uint8_t {
    kRefusedUnknownRequest = 1, // command or sub-command the device does not know
    kRefusedMalformed = 2,      // payload shorter than its fields
    kRefusedNoMedium = 3,       // medium index beyond the media list
    kRefusedOutOfRange = 4,     // block, offset or count beyond the medium or its buffer
    kRefusedState = 5,          // a secure block or end without a started file
    kRefusedSpeed = 6,          // a bit rate the device does not offer
    kRefusedInjected = 7,       // a fault refused it
};

class BootloaderSim : public PacketHandler {
public:
    explicit BootloaderSim(DeviceState state);

    // A device laid out like a real unit of `model` (see simpresets.h). Throws std::invalid_argument
    // for a model without a preset.
    static std::shared_ptr<BootloaderSim> preset(int model, const PresetOptions& options = PresetOptions());
    // Throws StateFileException.
    static std::shared_ptr<BootloaderSim> fromStateFile(const std::string& path);
    void saveStateFile(const std::string& path) const;

    // PacketHandler
    std::vector<SimPacket> handle(const SimPacket& request, Session& session) override;
    SimPacket refusal(const SimPacket& request) const override;
    // Buffer and medium commands carry the medium first and their sub-command second.
    int subCommandOf(const SimPacket& request) const override;
    // features, media-list, medium-info, identify, speed-list, speed-set, buffer-write,
    // buffer-read, store, load, erase, secure-start, secure-block, secure-end.
    const std::vector<RequestKind>& requestKinds() const override { return kinds(); }
    // flip-stored.
    const std::vector<FaultMode>& ownFaults() const override { return playedFaults(); }
    // The same, for help texts written before a device exists.
    static const std::vector<RequestKind>& kinds();
    static const std::vector<FaultMode>& playedFaults();
    std::vector<SimPacket> handleFaulty(const SimPacket& request, Session& session,
                                        const Fault& fault) override;
    // Recorded in requests() and counted in the state's tally.
    void received(const SimPacket& request, const RequestKind* kind) override;

    // ---- inspection (copies) ----
    DeviceState state() const;
    DeviceConfig config() const;
    size_t mediumCount() const;
    SimMedium medium(size_t index) const;                            // throws std::out_of_range
    std::vector<uint8_t> block(size_t medium, uint32_t block) const; // empty when out of range
    std::vector<uint8_t> buffer(size_t medium) const;                // the medium's one-block buffer
    SimListing listing(size_t medium) const;                         // decoded file system of the medium
    // The contents of the first file named `name` on `medium`, if it is there and readable.
    std::optional<std::vector<uint8_t>> readFile(size_t medium, const std::string& name) const;
    // The first SFS file named "invariants" of type 2 on any medium, decoded; nullopt when none.
    std::optional<SimInvariants> invariants() const;
    std::vector<SecureFile> secureFiles() const;
    // Every request received, in order, those a fault refused or dropped included. Not saved.
    std::vector<SimPacket> requests() const;
    void clearRequests();
    // Requests received since the state was made, by kind (saved with the state).
    RequestTally tally() const;
    // Grows with every change of the saved state (media, secure files, tally); a cheap "is it dirty".
    uint64_t generation() const;
    // The bit rate last agreed through the speed commands (0 before any).
    uint32_t agreedBitRate() const;

    // ---- changes (tests set devices up with these) ----
    void setConfig(const DeviceConfig& config);
    // Applies `change` to the state under the device's lock; the buffers follow the media's sizes.
    void modify(const std::function<void(DeviceState&)>& change);

    // A readable report: identity, media with their decoded files and invariants, secure files
    // (key material shown by its length only) and, if asked, the requests received.
    std::string dump(bool withRequests = false) const;

private:
    SimPacket refuse(const SimPacket& request, RefusalReason reason) const;
    SimPacket answerInfo(const SimPacket& request);
    SimPacket answerSpeed(const SimPacket& request, Session& session);
    SimPacket answerBuffer(const SimPacket& request);
    SimPacket answerSecure(const SimPacket& request);
    void fitBuffers();

    mutable std::mutex m_lock;
    DeviceState m_state;
    std::vector<std::vector<uint8_t>> m_buffers; // one block of RAM per medium
    bool m_fileOpen = false;                     // a secure file was started and not ended
    std::vector<SimPacket> m_requests;
    uint64_t m_generation = 0;
    uint32_t m_agreedBitRate = 0;
};

} // namespace devsim
