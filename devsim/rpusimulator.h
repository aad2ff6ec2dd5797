#pragma once
// The remote-programming service of a simulated running device: identification, file upload in
// pieces with size and CRC-32 checks, flags, reboot into new firmware, commit and roll-back.
// Serve it with SimServer (simserver.h):
//
//   auto device = devsim::RpuSimulator::preset(202);
//   device->setRebootMs(0);                                   // come back at once after a reboot
//   devsim::SimServer server(device);
//   uint16_t port = server.listenTcp("127.0.0.1", 0);         // tlmx://127.0.0.1:<port>
//   ... upload, set flags 1, reboot ...
//   device->waitForReboot(1, 10000);                          // the reboot happened, link closed
//   ... reconnect, set flags 0 ...
//   device->installed();                                      // files with their CRC verdicts
//
// Every public operation is thread-safe: a test may inspect the device while the server's thread
// answers requests.
//
// Protocol as the service answers it (all integers little-endian):
//   0x3F [04]                        -> 0x3F: u32 first word, u32 system type, u32 version word, u16 subtype
//   0x11 [01]                        -> 0x11 [01 00]
//   0x11 [02 medium kind 00 u32 size u32 crc name16]      create file  -> 0x11 [02 00]
//   0x11 [03 00 u16 0 u32 offset u32 length bytes]        write data   -> 0x11 [03 00]
//   0x11 [04 flags]                                       set flags    -> 0x11 [04 00]
//   0x3E [01], or 0x02 [02 u16 4 u32 0xFFFFFD00 u32 0xA500000D]        reboot, no answer
// A reboot closes the connection that asked for it and refuses new ones for the reboot time. With
// the reboot-late fault the device runs on first and then resets its connections as it goes down;
// with reboot-fast it is back within 300 ms and, like a unit that restarts without a word, leaves
// its old connection silent until something reaches it, which it then answers with a reset.
// A refusal answers the request's command with its top bit flipped (0x7F for 0x80) and
// [sub-command, reason].

#include "devsim/rpustate.h"
#include "devsim/simserver.h"

#include "tolvekio/ioline.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

constexpr uint8_t kRpuSimCmdIdentify = 0x3F;
constexpr uint8_t kRpuSimCmdFiles = 0x11;
constexpr uint8_t kRpuSimCmdReboot = 0x3E;
constexpr uint8_t kRpuSimCmdMemoryWrite = 0x02;

constexpr uint8_t kRpuSimIdentify = 0x04;
constexpr uint8_t kRpuSimSession = 0x01;
constexpr uint8_t kRpuSimCreateFile = 0x02;
constexpr uint8_t kRpuSimWriteData = 0x03;
constexpr uint8_t kRpuSimSetFlags = 0x04;
constexpr uint8_t kRpuSimRebootRequest = 0x01;

// Flag values the service acts on.
constexpr uint8_t kRpuFlagCommit = 0;
constexpr uint8_t kRpuFlagBootNew = 1;
constexpr uint8_t kRpuFlagRollBack = 3;

// Default time the service stays away after a reboot.
constexpr uint32_t kRpuDefaultRebootMs = 5000;

enum RpuRefusal : uint8_t {
    kRpuRefusedUnknown = 1,   // command or sub-command the service does not know
    kRpuRefusedMalformed = 2, // payload shorter than its fields, or a length field that disagrees
    kRpuRefusedNoFile = 3,    // data without a created file
    kRpuRefusedOrder = 4,     // a piece not at the next offset, or of the wrong length
    kRpuRefusedTooLarge = 5,  // beyond the announced size, or an announcement over the limit
    kRpuRefusedState = 6,     // flags 1 while an uploaded file is incomplete or failed its CRC
    kRpuRefusedInjected = 7,  // a fault refused it
};

class RpuSimulator : public PacketHandler {
public:
    explicit RpuSimulator(RpuState state);

    // A device of `model` (rpustate.h). Throws std::invalid_argument for a model without a preset.
    static std::shared_ptr<RpuSimulator> preset(int model);
    // Throws StateFileException.
    static std::shared_ptr<RpuSimulator> fromStateFile(const std::string& path);
    // The installed, pending and previous firmware with the identity; atomically replaced.
    // Throws StateFileException.
    void saveStateFile(const std::string& path) const;

    // ---- behaviour ----
    // Time the service stays away after a reboot (Session::kNever: never back). Default 5 s.
    void setRebootMs(uint32_t ms);
    void setConfig(const RpuConfig& config);

    // A line to `server`, in process, whose reopen() also obeys the refuse-reconnect fault.
    // `server` must serve this simulator and outlive the line.
    std::unique_ptr<tolvekio::IoLine> connectInProcess(SimServer& server);

    // ---- PacketHandler ----
    std::vector<SimPacket> handle(const SimPacket& request, Session& session) override;
    SimPacket refusal(const SimPacket& request) const override;
    // identify, session, create-file, write-data, set-flags, reboot (both forms).
    const std::vector<RequestKind>& requestKinds() const override { return kinds(); }
    // never-return, refuse-reconnect, reboot-late, reboot-fast.
    const std::vector<FaultMode>& ownFaults() const override { return playedFaults(); }
    // The same, for help texts written before a device exists.
    static const std::vector<RequestKind>& kinds();
    static const std::vector<FaultMode>& playedFaults();
    std::vector<SimPacket> handleFaulty(const SimPacket& request, Session& session,
                                        const Fault& fault) override;
    // Recorded in requests() and counted in the state's tally.
    void received(const SimPacket& request, const RequestKind* kind) override;
    void connectionClosed() override;
    // Carries out a reboot put off by reboot-late once its time has come.
    void tick(Session& session) override;

    // ---- inspection (copies) ----
    RpuState state() const;
    RpuConfig config() const;
    RpuBootState bootState() const;
    std::vector<RpuFile> installed() const;
    std::vector<RpuFile> pending() const;
    std::vector<RpuFile> previous() const;
    std::vector<RpuFile> running() const;
    // Files uploaded since the last boot, waiting for it (the one in progress excluded).
    std::vector<RpuFile> staged() const;
    // Every file announced since this object was made, in order, with its verdict; the one in
    // progress last. Survives reboots; not saved in the state file.
    std::vector<RpuFile> uploads() const;
    // The last flags value set, kRpuNoFlags before any.
    int lastFlags() const;
    // Reboot requests handled by this object.
    uint32_t rebootCount() const;
    // Waits until `count` reboots were handled and, over TCP, the connection that carried the last
    // one was closed (so a reconnection now meets the rebooted device). False if `limitMs` passed
    // first; the limit is only a safety net against a broken test.
    bool waitForReboot(uint32_t count, uint32_t limitMs) const;
    // Every request received, in order (those a fault refused or dropped included). Not saved.
    std::vector<SimPacket> requests() const;
    void clearRequests();
    // Requests received since the state was made, by kind (saved with the state).
    RequestTally tally() const;
    // Grows with every change of the saved state; a cheap "is it dirty".
    uint64_t generation() const;

    // A readable report: identity, boot state, flags, the three firmware sets and the uploads with
    // their CRC verdicts and, if asked, the requests received.
    std::string dump(bool withRequests = false) const;

private:
    class RefusingLine;
    friend class RefusingLine;

    SimPacket refuse(const SimPacket& request, RpuRefusal reason) const;
    SimPacket answerFiles(const SimPacket& request);
    SimPacket createFile(const SimPacket& request);
    SimPacket writeData(const SimPacket& request);
    SimPacket setFlags(const SimPacket& request);
    // How a reboot request is carried out.
    struct RebootPlan {
        bool comesBack = true;          // false: the service stays away for good
        uint32_t refusedReconnects = 0; // reopen() calls of in-process lines that fail first
        uint32_t afterMs = 0;           // the device runs on this long before it goes down
        // How the connection that carried the request ends: closed, reset, or kept open and
        // forgotten (reset once anything reaches it).
        enum class Ends { Close, Reset, Forget } ends = Ends::Close;
        bool fast = false; // away for kRebootFastMs at most, not the reboot time
    };
    std::vector<SimPacket> answer(const SimPacket& request, Session& session, const RebootPlan& plan);
    // Goes down now, or schedules it for tick() when the plan says to run on first.
    void reboot(Session& session, const RebootPlan& plan);
    void restart(Session& session, const RebootPlan& plan);
    void boot();
    void finishCurrent();
    void completeFile(RpuFile& file);
    std::vector<RpuFile> stagedFirmware() const;
    bool takeRefusedReconnect();

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    RpuState m_state;
    uint32_t m_rebootMs = kRpuDefaultRebootMs;

    // Volatile: what a running service holds in RAM.
    std::vector<RpuFile> m_staged;
    std::optional<RpuFile> m_current; // the file being received
    uint32_t m_nextWireOffset = 0;    // offset the next piece must carry
    std::vector<RpuFile> m_uploads;   // finished uploads, for inspection
    std::optional<uint8_t> m_flagsSinceBoot;
    std::vector<SimPacket> m_requests;
    uint32_t m_reboots = 0;
    bool m_closePending = false; // a reboot's connection is not closed yet
    // A reboot the device has taken but not yet carried out (reboot-late), and when it will.
    std::optional<RebootPlan> m_lateReboot;
    std::chrono::steady_clock::time_point m_lateRebootAt{};
    uint32_t m_refusalsLeft = 0;
    uint64_t m_generation = 0;
};

} // namespace devsim
