#pragma once
// A byte line over a serial port: raw mode, 8 data bits, no parity, two stop bits, no flow
// control, DTR and RTS inactive, 9600 bit/s after every open. A port that goes away (its USB
// adapter pulled out, the far end of a pseudo-terminal closed) is an I/O error, not silence.

#include "tolvekio/ioline.h"

#include <atomic>
#include <string>

namespace tolvekio {

constexpr uint32_t kUartDefaultSpeed = 9600;
constexpr uint32_t kUartBitsPerByte = 11;    // start bit, 8 data bits, 2 stop bits
constexpr uint32_t kUartReadPerByteMs = 50;  // total read time-out per requested byte
constexpr uint32_t kUartWritePerByteMs = 10; // total write time-out per byte
constexpr int32_t kUartMaxPort = 255;
// A rate read back within this share of the one asked for counts as that rate (the kernel's own
// measure when it names a driver's actual rate by a standard one).
constexpr uint32_t kUartRateTolerancePercent = 2;

// Whether a port that reports `actualBitsPerSecond` after being asked for `requestedBitsPerSecond`
// runs at the requested rate (within kUartRateTolerancePercent). A zero rate never matches.
bool uartRateMatches(uint32_t requestedBitsPerSecond, uint32_t actualBitsPerSecond);

class PosixUartLine : public IoLine {
public:
    PosixUartLine() = default;
    ~PosixUartLine() override;

    // Opens `devicePath` as COM port `port` (1..255) with the fixed settings. Fails for a port out
    // of range, a missing device, one already in use, or one that refuses the settings, and keeps
    // why in openFailure().
    bool open(int32_t port, const std::string& devicePath);
    // Why the last open() failed, in the operator's words ("no such port COM3: /dev/ttyS2 does not
    // exist", "no permission to open /dev/ttyS2 (COM3): it belongs to the group dialout; ..."); empty
    // after a success.
    const std::string& openFailure() const { return m_openFailure; }

    int32_t bytesAvailable() override { return -1; }
    // Writes the whole buffer within 10 ms per byte; returns the count written (less when the
    // time ran out). Throws IoLineError "Serial port COMn was removed" when the port hung up or
    // its device went away, and on every later read or write until a reopen.
    int32_t write(const uint8_t* bytes, uint32_t length) override;
    // Waits up to kLineReadWaitMs (and at most 50 ms per requested byte) for input and returns what
    // has arrived as soon as anything has, up to `capacity` bytes: the packet layer reads on until
    // its frame is complete, so waiting for a quiet gap would only delay every answer. 0 when
    // nothing came. After setTimeout() it waits up to that time for all `capacity` bytes instead.
    // Bytes that arrived before a hang-up are returned first; then it throws as write() does.
    // A cancel() ends the wait within kLineReadWaitMs with what has arrived.
    int32_t read(uint8_t* buffer, uint32_t capacity) override;
    // Closes and opens the same port again, back at 9600 bit/s. False when never opened.
    bool reopen() override;
    // Any rate the driver supports, standard or not. False when the driver refuses the rate or
    // keeps running at another one (read back after setting it). Throws as write() does when the
    // port is gone.
    bool setSpeed(uint32_t bitsPerSecond) override;
    // From now on a read waits up to `timeoutMs` in total for the requested bytes.
    void setTimeout(uint32_t timeoutMs) override;
    // From any thread: a read or write waiting on the port returns within kLineReadWaitMs, and
    // every later one at once (the packet channel above is done with the line by then).
    void cancel() override { m_cancelled = true; }
    bool readWaitsForInput() const override { return true; }
    // False once the port hung up or its device went away. Never blocks.
    bool isOpen() override;
    // The rate set by the last open (9600) or successful setSpeed.
    uint32_t bitRate() override { return m_bitRate; }

    // The bit rate the port runs at now (0 when it cannot be read).
    uint32_t speed() const;
    // Whether the driver took the last open's request for low latency (false where it offers none,
    // as a pseudo-terminal).
    bool lowLatency() const { return m_lowLatency; }
    int fd() const { return m_fd; }

private:
    void closePort();
    // Asks the driver to hand over received bytes at once (ASYNC_LOW_LATENCY): a USB-serial
    // adapter's driver otherwise holds a short answer for its latency timer, up to 16 ms, and a
    // block costs two such answers. Traces at the debug level when the driver offers no such mode.
    void requestLowLatency();
    // Remembers that the port went away or failed (`error`: the errno seen, 0 for a hang-up) and
    // returns the text of the IoLineError that this and every later call throws.
    const std::string& markLost(int error);

    int m_fd = -1;
    int32_t m_port = 0;
    std::string m_devicePath;
    std::string m_openFailure;
    // Read time-outs: whether a read waits for all requested bytes (after setTimeout) rather than
    // returning with the first that arrive, total per requested byte and total constant.
    bool m_readWaitsForAll = false;
    uint32_t m_readPerByteMs = kUartReadPerByteMs;
    uint32_t m_readConstantMs = 0;
    bool m_lowLatency = false;
    std::atomic<bool> m_cancelled{false};
    uint32_t m_bitRate = 0;
    std::string m_lostText; // the error of a port that went away; empty while it works
};

// Bit-rate helpers on an open descriptor (any rate through termios2 where needed).
bool setUartSpeed(int fd, uint32_t bitsPerSecond);
uint32_t uartSpeed(int fd);

} // namespace tolvekio
