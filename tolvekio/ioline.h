#pragma once
// A raw byte line to a device: serial port, TCP socket, FTDI adapter or raw USB device.
// A line is created open by its type manager and closed by its destructor. One thread uses it
// at a time; only cancel() may be called from another thread.

#include <cstdint>

namespace tolvekio {

// The longest a waiting read may block before it returns 0, so a cancel is seen within one pass.
constexpr uint32_t kLineReadWaitMs = 50;

class IoLine {
public:
    virtual ~IoLine() = default;

    // Bytes that can be read at once without waiting, or -1 when the line cannot tell. Never blocks.
    virtual int32_t bytesAvailable() = 0;

    // Writes up to `length` bytes; blocks for at most the line's write time-out.
    // Returns the count accepted. Throws IoLineError when the transport fails.
    virtual int32_t write(const uint8_t* bytes, uint32_t length) = 0;

    // Reads up to `capacity` bytes; blocks for at most the line's read time-out.
    // Returns the count stored, 0 when nothing arrived in time, negative when the line can
    // deliver nothing more. Throws IoLineError when the transport fails.
    virtual int32_t read(uint8_t* buffer, uint32_t capacity) = 0;

    // Closes and opens the same device again (after the device restarted). Blocks for the open.
    // Returns whether the line is open again.
    virtual bool reopen() = 0;

    // Sets the bit rate in bits per second; only meaningful for the serial line. Returns success.
    virtual bool setSpeed(uint32_t bitsPerSecond) = 0;

    // Sets the read time-out in milliseconds.
    virtual void setTimeout(uint32_t timeoutMs) = 0;

    // Called from another thread while a read waits. The lines here need no action: the packet
    // layer's own flag ends the wait.
    virtual void cancel() = 0;

    // Whether read() itself waits for input (a bounded time, at most kLineReadWaitMs, returning as
    // soon as bytes arrive), so the packet layer reads again at once after an empty read instead of
    // pausing. Lines that return at once when nothing is there keep the default.
    virtual bool readWaitsForInput() const { return false; }

    // Whether the line can still carry bytes both ways: false once the device or the network closed
    // or reset the connection, or a failed read closed the line. Never blocks and consumes nothing.
    // Lines that cannot tell (serial ports) say true.
    virtual bool isOpen() { return true; }

    // The bit rate the line's UART runs at now; 0 when no UART rate governs the line (TCP, raw
    // USB) or the line cannot tell (an FTDI adapter keeps its own settings). Never blocks.
    virtual uint32_t bitRate() { return 0; }
};

} // namespace tolvekio
