#pragma once
// A packet channel to a device: one-byte command plus up to 65535 payload bytes per packet.
// One thread drives it at a time; only cancel() may be called from another thread.

#include <cstdint>
#include <vector>

namespace tolvekio {

class Tlmx {
public:
    virtual ~Tlmx() = default;

    // The line's bytesAvailable(). Never blocks.
    virtual int32_t bytesAvailable() = 0;

    // Waits for the next complete, undamaged packet with a non-zero command and returns its
    // command (1..255); its payload replaces *payload (left as it was for an empty payload).
    // Returns 0 when cancelled or when the line can deliver nothing more.
    // Throws TimeoutException when no packet arrives within the receive limit (50 s);
    // IoLineError from the line passes through.
    virtual uint32_t receivePacket(std::vector<uint8_t>* payload) = 0;

    // Frames and writes one packet; `payload` null sends a header only. With a payload
    // alignment above 1 the caller's payload is zero-padded in place. Does not wait for an answer.
    // Throws PacketConstraintsException for a payload over 65535 bytes; IoLineError passes through.
    virtual void sendPacket(uint8_t command, std::vector<uint8_t>* payload) = 0;

    // Size of one line read (at least 1024 is used).
    virtual void setReadSize(int32_t bytes) = 0;

    // Outgoing payloads are padded to a multiple of this when it is above 1.
    virtual void setPayloadAlignment(int32_t bytes) = 0;

    // Ends the current and every later receivePacket after at most one line read.
    virtual void cancel() = 0;

    // The line's reopen(), setSpeed() and setTimeout().
    virtual bool reopen() = 0;
    virtual bool setSpeed(uint32_t bitsPerSecond) = 0;
    virtual void setTimeout(uint32_t timeoutMs) = 0;

    // The line's isOpen(): whether a request can still reach the device. Never blocks.
    virtual bool isOpen() { return true; }

    // receivePacket with a receive limit of `limitMs` for this one call (for a short look for an
    // answer that may not come). Channels without a limit of their own wait as receivePacket does.
    virtual uint32_t receivePacketWithin(std::vector<uint8_t>* payload, uint32_t limitMs) {
        (void)limitMs;
        return receivePacket(payload);
    }

    // Frames dropped for a failed checksum since the channel was made (a damaged answer, or noise
    // that looked like a frame's start). Never blocks.
    virtual uint64_t droppedFrames() const { return 0; }

    // receivePacketWithin that also ends as soon as a damaged frame is dropped: it then returns 0
    // with `damaged` set, and the bytes after that frame stay for the next call. Otherwise as
    // receivePacketWithin (0 with `damaged` clear: cancelled, or the line delivers nothing more;
    // TimeoutException after `limitMs`). For a caller that sends a request again rather than
    // waiting out an answer that can no longer come.
    virtual uint32_t receiveAnswer(std::vector<uint8_t>* payload, uint32_t limitMs, bool& damaged) {
        damaged = false;
        return receivePacketWithin(payload, limitMs);
    }

    // Forgets the bytes received but not yet parsed and any frame collected in part, so the next
    // receive starts at the next start mark on the line. Never blocks.
    virtual void discardInput() {}

    // The bit rate of the line's UART, so a caller can tell how long bytes take on the wire; 0 when
    // no UART rate governs the line (TCP, raw USB) or it is not known. Never blocks.
    virtual uint32_t bitRate() { return 0; }

    // The usual receive limit of receivePacket, in milliseconds.
    virtual uint32_t receiveLimitMs() const { return 50000; }
};

} // namespace tolvekio
