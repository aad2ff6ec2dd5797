#pragma once
// A byte line over a serial port: raw mode, 8 data bits, no parity, two stop bits, no flow
// control, DTR and RTS inactive, 9600 bit/s after every open.

#include "tolvekio/ioline.h"

#include <atomic>
#include <string>

namespace tolvekio {

constexpr uint32_t kUartDefaultSpeed = 9600;
constexpr uint32_t kUartReadGapMs = 50;           // a read ends this long after the last byte
constexpr uint32_t kUartReadPerByteMs = 50;       // total read time-out per requested byte
constexpr uint32_t kUartWritePerByteMs = 10;      // total write time-out per byte
constexpr int32_t kUartMaxPort = 255;

class PosixUartLine : public IoLine {
public:
    PosixUartLine() = default;
    ~PosixUartLine() override;

    // Opens `devicePath` as COM port `port` (1..255) with the fixed settings. Fails for a port out
    // of range, a missing device, one already in use, or one that refuses the settings.
    bool open(int32_t port, const std::string& devicePath);

    int32_t bytesAvailable() override { return -1; }
    // Writes the whole buffer within 10 ms per byte; returns the count written (0 on failure).
    int32_t write(const uint8_t* bytes, uint32_t length) override;
    // Returns as soon as `capacity` bytes are there, 50 ms after the last byte, or when nothing
    // arrives, after 50 ms per requested byte; 0 on time-out or failure. Never throws.
    // A cancel() ends the wait within kLineReadWaitMs with what has arrived.
    int32_t read(uint8_t* buffer, uint32_t capacity) override;
    // Closes and opens the same port again, back at 9600 bit/s. False when never opened.
    bool reopen() override;
    // Any rate the kernel supports, standard or not.
    bool setSpeed(uint32_t bitsPerSecond) override;
    // From now on a read waits up to `timeoutMs` in total for the requested bytes.
    void setTimeout(uint32_t timeoutMs) override;
    // From any thread: a read or write waiting on the port returns within kLineReadWaitMs, and
    // every later one at once (the packet channel above is done with the line by then). Without
    // it a read that gets nothing would hold its caller for 50 ms per requested byte.
    void cancel() override { m_cancelled = true; }

    // The bit rate the port runs at now (0 when it cannot be read).
    uint32_t speed() const;
    int fd() const { return m_fd; }

private:
    void closePort();

    int m_fd = -1;
    int32_t m_port = 0;
    std::string m_devicePath;
    // Windows-style read time-outs: gap between bytes, total per byte and total constant.
    uint32_t m_readGapMs = kUartReadGapMs;
    uint32_t m_readPerByteMs = kUartReadPerByteMs;
    uint32_t m_readConstantMs = 0;
    std::atomic<bool> m_cancelled{false};
};

// Bit-rate helpers on an open descriptor (any rate through termios2 where needed).
bool setUartSpeed(int fd, uint32_t bitsPerSecond);
uint32_t uartSpeed(int fd);

} // namespace tolvekio
