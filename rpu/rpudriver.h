#pragma once
// The remote-programming command set of a running device: identification, file upload with
// CRC-32, flags and reboot. Talks through a packet channel it shares with its owner.
//
// Every operation blocks on the packet channel (up to its receive limit per answer). A refusal
// by the device is a false result plus a warning in the log; transport errors and time-outs
// propagate as tolvekio exceptions, except in setFlags, which turns a time-out into false.
//
// Threads: one thread uses a driver at a time, and nothing in it is locked. The connecting thread
// calls initialize(); the remote upgrade's thread then uses every operation while it runs; once that
// thread has finished, the thread that answers the commit question uses setFlags() and what a
// roll-back needs (reboot, watchConnection, openConnection, reconnect, requestId). A hand-over goes
// through a point that orders the two threads (the task's start, waiting for its end). The values
// requestId() stored (systemType(), paddingMode()) are read by the thread that uses the driver. The
// only call another thread may make is cancel() on the shared packet channel (Tlmx::cancel), which
// its owner keeps: the request in progress, and every later one, then gets no answer (the channel
// gives command 0), which each operation reports as it reports a wrong answer. The static helpers
// (prepareImage, crc32, nameField) touch no driver and may be called from any thread.

#include "device/systemtype.h"
#include "tolvekio/tlmx.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// Command bytes of the service.
constexpr uint8_t kRpuCmdIdentify = 0x3F;
constexpr uint8_t kRpuCmdFiles = 0x11;
constexpr uint8_t kRpuCmdReboot = 0x3E;
constexpr uint8_t kRpuCmdMemoryWrite = 0x02;

// First payload byte of the requests.
constexpr uint8_t kRpuIdentifyRequest = 0x04;
constexpr uint8_t kRpuSubCommandOne = 0x01;
constexpr uint8_t RPU_CREATE_FILE = 0x02;
constexpr uint8_t RPU_WRITE_DATA = 0x03;
constexpr uint8_t RPU_SET_FLAGS = 0x04;
constexpr uint8_t kRpuRebootRequest = 0x01;

// Version words 0x00CB1xxx always mean subtype 1; above 0x00CB101C they also want padded pieces.
constexpr uint32_t kRpuVersionSeries = 0x00CB1000;
constexpr uint32_t kRpuVersionSeriesMask = 0xFFFFF000;
constexpr uint32_t kRpuPaddingAboveBuild = 0x1C;

// Devices of this system type ignore the reboot command; they are reset through a memory write.
constexpr uint32_t kRpuRebootWorkaroundSystemType = 202;
constexpr uint32_t kRpuResetRegister = 0xFFFFFD00;
constexpr uint32_t kRpuResetValue = 0xA500000D;

// A refused connection attempt fails within a round trip; one that nobody answers fails only at
// the line's connect time-out (5 s over TCP). A failure slower than this was not a refusal.
constexpr uint32_t kRpuRefusedWithinMs = 1000;

constexpr uint32_t kRpuBlockSize = 512;
constexpr uint32_t kRpuPiecePadding = 16;
constexpr size_t kRpuNameBytes = 16;

class RpuDriver {
public:
    // Stores the channel; sends nothing.
    explicit RpuDriver(std::shared_ptr<tolvekio::Tlmx> tlmx);
    virtual ~RpuDriver();

    // requestId(), then sub-command 1. False when either answer has the wrong command.
    // Throws StreamEndException for a short identification answer; channel errors propagate.
    bool initialize();

    // Asks the device who it is; stores system type, subtype and the padding mode.
    // False (and a warning) for a wrong answer command. Throws StreamEndException for a short answer.
    bool requestId();

    // The pair found by requestId(); (0, 0) before. No device traffic.
    SystemType systemType() const;
    // The version word of the running firmware found by requestId(); 0 before. No device traffic.
    uint32_t versionWord() const { return m_versionWord; }

    // Whether data pieces travel with 16 trailing zero bytes (set by requestId()).
    bool paddingMode() const { return m_paddingMode; }

    // Sends RPU_SET_FLAGS. True when the device acknowledged; false for a wrong answer (logged)
    // or when no answer came in time (not logged). Other channel errors propagate.
    bool setFlags(uint8_t flags);

    // Whether the connection can still carry a request: false once the device or the network
    // closed or reset it. Sends nothing and never blocks. A reboot request on a closed connection
    // would go nowhere, so ask before sending one.
    bool connectionOpen();

    // Sends the reboot command (or, for system type 202, the reset register write) and waits for
    // nothing: a restarting device does not answer. False, and an error in the log, when a line
    // error kept the request from going out; never throws one. Whether the device restarted is
    // RestartCheck's to find out.
    bool reboot();

    // What watchConnection() saw.
    enum class LineEvent {
        Packet, // a packet came (its command in *command)
        Closed, // the device closed or reset the connection, or it was closed already
        Silent, // nothing within the wait
    };
    // After a reboot request: one look at the current connection. Sends the identification request
    // first when `probe` and the connection is open (*probeSent tells whether it went out), then
    // waits up to `waitMs` for a packet or for the connection to end. Sends nothing on a closed
    // connection. Never throws a line error or a time-out.
    LineEvent watchConnection(bool probe, uint32_t waitMs, uint32_t* command, bool* probeSent);

    // What openConnection() met.
    enum class ConnectResult {
        Opened,   // a new connection is open
        Refused,  // the attempt failed within kRpuRefusedWithinMs: the device refused it
        NoAnswer, // it failed later: nobody answered until the line gave up
    };
    // Replaces the channel's connection with a new one (reopen), telling a refusal from an attempt
    // nobody answered by how long it took. Never throws a line error.
    ConnectResult openConnection();

    // Reopens the channel's line (a new TCP connection). Returns whether it is open again.
    bool reconnect();

    // Prepares the image (prepareImage), announces it with createFile and sends it with
    // writeContents. False when the device refused the creation or a piece.
    bool writeFile(uint8_t medium, uint8_t kind, const QString& name, const std::vector<uint8_t>& bytes);

    // Announces a file of `size` bytes with the CRC-32 of all of them. `name` is sent as 16 bytes
    // of UTF-8, cut or zero-padded. False (and a warning) when the device refuses.
    bool createFile(uint8_t medium, uint8_t kind, const QString& name, uint32_t crc, uint32_t size);

    // Sends one piece at `offset`. False (and a warning) when the device refuses.
    bool writeData(uint32_t offset, const std::vector<uint8_t>& bytes);

    // Sends `image` in 512-byte pieces (528 with the padding mode on). Stops at the first piece
    // the device refuses and returns false; true when every piece was acknowledged.
    bool writeContents(const std::vector<uint8_t>& image);

    // The image as uploaded: padded with zeros to 512-byte units; for kind 0 followed by the
    // 20-byte trailer (0, padded length, 0, CRC-32 of the padded bytes, 0) and padded again.
    static std::vector<uint8_t> prepareImage(uint8_t kind, const std::vector<uint8_t>& bytes);

    // The standard (zlib) CRC-32.
    static uint32_t crc32(const std::vector<uint8_t>& bytes);

    // The 16-byte name field.
    static std::vector<uint8_t> nameField(const QString& name);

private:
    // Sends a 0x11 request and reports whether the answer carried 0x11.
    bool filesRequest(std::vector<uint8_t> payload);

    std::shared_ptr<tolvekio::Tlmx> m_tlmx;
    uint32_t m_systemType = 0;
    uint32_t m_subtype = 0;
    uint32_t m_versionWord = 0;
    bool m_paddingMode = false;
};
