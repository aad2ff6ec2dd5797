#pragma once
// The simulated device's faults, by name, the way a ground station's mock link names its failure
// modes: each says what goes wrong, which request it hits and after how many of them. Tests loop
// over tables of them; tolvek-devsim takes them as
//
//   --fault MODE[@REQUEST][:N[+]][=VALUE]
//
//   MODE     one of the names of faultModes() below
//   REQUEST  a request kind of the device ("store", "write-data", "reboot", ...; see the
//            devices' requestKinds()), "any" (the default), or a command byte with an optional
//            sub-command, "CMD" or "CMD.SUB", in decimal or 0x hex (0x03.3 is the store)
//   N        the Nth request that REQUEST matches, counted from 1 since the plan was set
//            (default 1); "N+" hits the Nth and every later one
//   VALUE    the mode's parameter: milliseconds or "never" for delay, bytes for short-answer,
//            N for noise and noise-in (every Nth byte sent or received), a command byte for
//            stale, a byte offset in the block for flip-stored and in the answer's payload for
//            checksum-blind,
//            refused attempts for refuse-reconnect, milliseconds for reboot-late
//
// Examples: refuse@store:2   drop@0x11.3:5   delay@any:1+=never   flip-stored:3=100
//           reboot-refused   noise=9   short-answer@identify=13   reboot-late:2=3000
//           noise-in=2000   lose@store:100   stale@features

#include "devsim/requesttally.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace devsim {

enum class FaultMode : uint8_t {
    // Played by the server, for every device:
    Drop,        // the connection ends at the request, which is neither acted on nor answered
                 // (TCP: closed; a serial line falls silent for good; in process: reads as closed)
    Reset,       // as Drop, a TCP connection ends with a reset
    DropAfter,   // the request is acted on and answered, then the connection ends as with Drop
    Refuse,      // answered with a refusal, not acted on
    Corrupt,     // acted on; its answer's frame fails its checksum, so a receiver drops it
    Delay,       // acted on; answered VALUE ms late (an in-process line's write waits that long), or
                 // never (Fault::kNever)
    ShortAnswer, // acted on; the answer's payload is cut to VALUE bytes
    Noise,       // every VALUEth byte the device sends is inverted; hits no request in particular
    NoiseIn,     // every VALUEth byte the device receives is damaged; a request with such a byte is
                 // dropped by the device's framing: neither acted on nor answered
    Lose,        // the request never arrives: not acted on, not answered, the connection stays
    Stale,       // acted on; its answer is preceded by an answer with command VALUE (default 3, a
                 // buffer request's acknowledgement) that an interrupted session left on the line
    // Remote programming: the reboot request (command 0x3E, or the reset-controller write).
    RebootRefused,   // answered with a refusal; the old firmware keeps running
    RebootLost,      // never arrives: no answer, no reboot, the connection stays and answers on
    RebootDropped,   // the connection ends at the request, without a reboot
    NeverReturn,     // the device reboots and never accepts a connection again
    RefuseReconnect, // the device reboots, then refuses VALUE reopen() calls of a line made by
                     // RpuSimulator::connectInProcess (over TCP the count cannot be kept)
    RebootLate,      // the device runs on for VALUE ms (finishing its flash writes), answering as
                     // before, then restarts: it resets every connection and refuses new ones for
                     // its reboot time
    RebootFast,      // the device restarts at once and is back within 300 ms (kRebootFastMs),
                     // whatever its reboot time; it refuses new connections till then and, as a
                     // unit that restarts without a word, answers anything that reaches its old
                     // connection with a reset
    // Bootloader: the block store request.
    FlipStored, // the block is stored with its byte at offset VALUE (modulo the block size) inverted,
                // and the store is acknowledged as fine
    // Played by the server, for every device: its answer's payload gets +1 in byte VALUE and -1 in the
    // byte after it (modulo the payload); the frame's byte sum still checks, so the packet layer
    // cannot see it, as some line errors are not seen.
    ChecksumBlind,
};

// What a mode is, for parsing, checking and help texts.
struct FaultModeInfo {
    FaultMode mode;
    const char* name;
    // The request kind the mode always hits ("reboot", "store"); null when REQUEST is free, ""
    // when the mode hits no request (noise).
    const char* fixedRequest;
    enum class Value { None, Optional, Required } value;
    const char* valueName; // for help texts
    bool playedByDevice;   // the device acts it out (PacketHandler::ownFaults); else the server does
    const char* help;
};
const std::vector<FaultModeInfo>& faultModes();
const FaultModeInfo& faultModeInfo(FaultMode mode);
// Whether `mode` can hit a device that tells apart `kinds` of request and plays `ownFaults`.
bool faultApplies(FaultMode mode, const std::vector<RequestKind>& kinds,
                  const std::vector<FaultMode>& ownFaults);

constexpr const char* kAnyRequest = "any";

// How long a device playing reboot-fast stays away.
constexpr uint32_t kRebootFastMs = 300;

struct Fault {
    FaultMode mode = FaultMode::Drop;
    std::string request = kAnyRequest; // a kind name, "any", or "CMD" / "CMD.SUB"
    uint32_t nth = 1;                  // the Nth matching request, from 1
    bool onward = false;               // and every matching request after it
    uint32_t value = 0;                // the mode's parameter

    static constexpr uint32_t kNever = UINT32_MAX; // Delay: the answer never comes

    // Reads the syntax above. Throws std::invalid_argument naming what is wrong; whether the
    // request kind exists is the device's to say (SimServer checks a plan against its device).
    static Fault parse(const std::string& text);
    // Back to the syntax, in its shortest form.
    std::string text() const;
    // The request the fault hits: its fixed kind when the mode has one, else `request`.
    std::string target() const;
};

// The faults a server plays, with the line's pace (not a fault, but set the same way).
struct FaultPlan {
    FaultPlan() = default;
    FaultPlan(std::initializer_list<Fault> list) : faults(list) {}
    // Each text in the --fault syntax. Throws std::invalid_argument.
    static FaultPlan parse(const std::vector<std::string>& texts);

    std::vector<Fault> faults;
    uint32_t paceBitRate = 0; // a UART at this rate both ways (8N2: 11 bits a byte)
};

// Throws std::invalid_argument for a fault of `plan` that cannot hit a device that tells apart
// `kinds` of request and plays `ownFaults`: a mode of the other side, or a request it does not know.
void checkFaults(const FaultPlan& plan, const std::vector<RequestKind>& kinds,
                 const std::vector<FaultMode>& ownFaults);

// "CMD" or "CMD.SUB" in decimal or 0x hex, each up to 255; sub -1 when not given.
bool parseRequestNumbers(const std::string& text, int& command, int& sub);

} // namespace devsim
